/*
 * Drives the macroblock decoder with bit streams the tests write themselves and checks the pixels,
 * the running DC values and the number of bits read. The first three tests feed hand-made blocks
 * to the reference decoder, decompress_dct, and compare cells with samples worked out by hand. The
 * last part runs the reference and the fast decoders side by side over one random stream, so the
 * fast path is only as well covered as the reference it is held to. A single set of Huffman tables
 * is shared by the suite. Readers, DC predictors and coefficient buffers carry state between
 * macroblocks, so macroblocks must be decoded in stream order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bitwriter.hpp"
#include "canvas.hpp"
#include "color.hpp"
#include "frame_walk.hpp"
#include "huffman.hpp"
#include "idct.hpp"
#include "macroblock.hpp"
#include "quant.hpp"
#include "built_tables.hpp"

namespace {

using orvik5::BitReader;
using orvik5::QuantTable;
using orvik5_test::BitWriter;
using orvik5_test::Canvas;
using orvik5_test::Code;
using orvik5_test::dc_block;
using orvik5_test::ref_rgb;
using orvik5_test::Rgb;
using Bytes = std::vector<std::uint8_t>;

class Dct : public ::testing::Test {
protected:
    // GoogleTest runs this once before the first Dct object is constructed, so the pointer is
    // already set when the huffman member of that object dereferences it.
    static void SetUpTestSuite() {
        huffman_ = new orvik5::HuffmanTables;  // 512 KiB: on the heap
        orvik5::build_huffman_tables(*huffman_);
    }
    static void TearDownTestSuite() {
        delete huffman_;
        huffman_ = nullptr;
    }

    const orvik5::RangeLimit range_limit = orvik5_test::built_range_limit();
    const orvik5::ColorLuts luts = orvik5_test::built_color_luts();
    const orvik5::HuffmanTables& huffman = *huffman_;
    // The order matters: the pair argument, 0 or 2, is the index of the luma table, and the chroma
    // table is the entry after it. At scale 16 each step equals its base value.
    const std::array<QuantTable, 4> quant_422 = {
        orvik5::build_quant_table(orvik5::QUANT_LUMA_422, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA, 16),
        orvik5::build_quant_table(orvik5::QUANT_LUMA_LOW, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA_LOW, 16),
    };

    static orvik5::HuffmanTables* huffman_;
};
orvik5::HuffmanTables* Dct::huffman_ = nullptr;

// The DC differences accumulate from one luma block to the next, while Cb and Cr have predictors
// of their own. Starting from non-zero predictors also shows that values from an earlier
// macroblock are carried in, not reset.
TEST_F(Dct, LumaPredictionRunsThroughTheFourBlocks) {
    BitWriter w;
    for (std::int32_t d : {8, 8, -16, 0}) dc_block(w, true, d);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    // A marker right behind the macroblock. If the decoder stops at the correct bit, these four
    // bits head the reader's window and read as 9.
    w.put("1001");
    const Bytes data = w.bytes(2);
    BitReader r = BitReader::make(data, 0);
    orvik5::DcPredictors dc{2, 3, -3};
    Canvas pic(16, 16);
    orvik5::decompress_dct(r, pic.cell(0, 0, 16), quant_422, 0, huffman, dc, true, luts, range_limit);
    EXPECT_EQ(r.window >> 28, 9u);
    EXPECT_EQ(dc.y, 2);
    EXPECT_EQ(dc.cb, 3);
    EXPECT_EQ(dc.cr, -3);
    // Luma DCs 10, 18, 2, 2 dequantise (x 9) to 90, 162, 18, 18 and give
    // samples 139, 148, 130, 130; Cb 3 x 3 gives 129, Cr -3 x 3 gives 126.
    const std::uint8_t quarter_y[4] = {139, 148, 130, 130};
    for (unsigned y = 0; y < 16; ++y) {
        for (unsigned x = 0; x < 16; ++x) {
            // Quarters are numbered in decoding order: 0 top left, 1 top right, 2 bottom left, 3
            // bottom right. Pixel (9, 3) is in quarter 1 and so expects the second luma sample,
            // 148.
            const unsigned q = (x >= 8 ? 1u : 0u) + (y >= 8 ? 2u : 0u);
            ASSERT_EQ(pic.at(x, y), ref_rgb(quarter_y[q], 129, 126)) << x << "," << y;
        }
    }
}

// Each table gets a distinct uniform multiplier, so that a DC of 1 comes
// out as 128 + (table number + 1) and shows which table dequantised it.
TEST_F(Dct, PairSelectsTheQuantTables) {
    std::array<QuantTable, 4> marked;
    // The factor 65536 is the fixed-point scale of the tables and the 8 cancels the inverse
    // transform's division of a lone DC. For table 2, a DC of 1 becomes 24, then 3, and the sample
    // is 131.
    for (unsigned i = 0; i < 4; ++i) marked[i].fill(std::int64_t{8} * (i + 1) * 65536);
    struct Case {
        unsigned pair;
        std::uint8_t y, c;
    };
    // Pair 0 must use tables 0 and 1, pair 2 tables 2 and 3. A decoder that ignored the pair, or
    // used one table for both luma and chroma, would miss at least one of these samples.
    for (const Case c : {Case{0, 129, 130}, Case{2, 131, 132}}) {
        BitWriter w;
        dc_block(w, true, 1);
        dc_block(w, false, 1);
        dc_block(w, false, 1);
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        orvik5::DcPredictors dc;
        Canvas pic(8, 8);
        orvik5::decompress_dct(r, pic.cell(0, 0, 8), marked, c.pair, huffman, dc, false, luts, range_limit);
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), w.size());
        for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(pic.at(x, y), ref_rgb(c.y, c.c, c.c)) << "pair " << c.pair;
        }
    }
}

// Both macroblocks go through the same reader and predictors. The first codes DC differences of 0,
// so the predictors are still 0 for the second, and anything but flat grey there has to come from
// leftover coefficients.
TEST_F(Dct, CoefficientsDoNotLeakIntoTheNextMacroblock) {
    BitWriter w;
    // First block: DC 0 with strong AC coefficients in every component.
    for (bool luma : {true, false, false}) {
        const Code dcc = luma ? Code::dc_luma : Code::dc_chroma;
        const Code acc = luma ? Code::ac_luma : Code::ac_chroma;
        w.dc(dcc, 0).ac(acc, 0, 40).ac(acc, 3, -25).ac(acc, 10, 31).eob(acc);
    }
    // Second block: nothing but zero DC differences.
    for (bool luma : {true, false, false}) dc_block(w, luma, 0);
    const Bytes data = w.bytes(2);
    BitReader r = BitReader::make(data, 0);
    orvik5::DcPredictors dc;
    Canvas pic(16, 8);
    orvik5::decompress_dct(r, pic.cell(0, 0, 8), quant_422, 0, huffman, dc, false, luts, range_limit);
    orvik5::decompress_dct(r, pic.cell(1, 0, 8), quant_422, 0, huffman, dc, false, luts, range_limit);
    EXPECT_EQ(orvik5_test::consumed_bits(r, 0), w.size());
    // Guards the test itself: the AC coefficients must have left a visible pattern in the first
    // cell, otherwise the check of the second cell would prove nothing.
    EXPECT_NE(pic.at(0, 0), pic.at(7, 7));
    for (unsigned y = 0; y < 8; ++y) {
        // With no coefficients the samples are all 128, which the colour conversion turns into 130
        // in each channel.
        for (unsigned x = 8; x < 16; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{130, 130, 130})) << x << "," << y;
    }
}

// The fast macroblock decoder against the reference, on a stream of random
// macroblocks (some DC only, painted as flat cells) in both modes, with
// both quantiser pairs and each SIMD set: the same pixels, the same running
// DC values and the same bits consumed after every macroblock. Without
// chroma (for grey pictures), the same bits and DC values and the same luma
// samples. The stream ends two words after the last macroblock, so the last
// macroblocks take the decoder's checked path near the end of the data.
template <typename Isa>
void compare_fast_macroblocks(const orvik5::HuffmanTables& huffman, const orvik5::ColorLuts& luts,
                              const orvik5::RangeLimit& range_limit) {
    auto macroblock = std::make_unique<orvik5::EntropyLookups>();
    auto scratch = std::make_unique<orvik5::PairBuildScratch>();
    orvik5::build_entropy_lookups(*macroblock, huffman, *scratch);
    // The fixed seed makes a failure repeatable. The generator runs on from the first mode into
    // the second, so changing the number of draws in one changes the stream of the other.
    std::mt19937 rng(23u);
    for (bool is_422 : {false, true}) {
        const std::array<QuantTable, 4> quant = {
            orvik5::build_quant_table(is_422 ? orvik5::QUANT_LUMA_422 : orvik5::QUANT_LUMA_444, 16),
            orvik5::build_quant_table(orvik5::QUANT_CHROMA, 16),
            orvik5::build_quant_table(orvik5::QUANT_LUMA_LOW, 16),
            orvik5::build_quant_table(orvik5::QUANT_CHROMA_LOW, 16),
        };
        // The fast decoder takes its multipliers in zig-zag order, the reference in natural order.
        // Both sets come from the same tables, so a pixel mismatch is not due to different
        // quantisers.
        orvik5::QuantSet zigzag;
        for (std::size_t i = 0; i < 4; ++i) zigzag[i] = orvik5::zigzag_quant(quant[i]);
        constexpr unsigned MACROBLOCKS = 60;
        BitWriter w;
        std::vector<unsigned> pairs;
        for (unsigned m = 0; m < MACROBLOCKS; ++m) {
            const bool dc_only = rng() % 3 == 0;
            // A 4:2:2 macroblock holds six blocks, four luma and then two chroma; the other mode
            // holds one luma and two chroma.
            for (unsigned b = 0; b < (is_422 ? 6u : 3u); ++b) {
                orvik5_test::random_block(w, rng, b < (is_422 ? 4u : 1u), dc_only);
            }
            pairs.push_back(rng() % 2 ? 2 : 0);
        }
        const Bytes data = w.bytes(2);
        BitReader ref = BitReader::make(data, 0);
        orvik5::WideBitReader fast = orvik5::WideBitReader::make(data, 0);
        orvik5::WideBitReader luma_only = orvik5::WideBitReader::make(data, 0);
        orvik5::DcPredictors ref_dc, fast_dc, luma_dc;
        // Zeroed once, outside the macroblock loop: the decoder has to hand the buffers back
        // cleared, which is asserted after each macroblock. The alignment of 32 bytes is the width
        // of an AVX2 register.
        alignas(32) orvik5::CoefBlock coefs{}, luma_coefs{};
        alignas(32) orvik5::YuvTile tile{}, luma_tile{};
        orvik5::PixelMemo memo;  // kept from one flat cell to the next, as the walk does
        const unsigned s = is_422 ? 16 : 8;
        for (unsigned m = 0; m < MACROBLOCKS; ++m) {
            SCOPED_TRACE(::testing::Message() << (is_422 ? "422" : "444") << " macroblock " << m);
            Canvas want(s, s), got(s, s);
            orvik5::decompress_dct(ref, want.cell(0, 0, s), quant, pairs[m], huffman, ref_dc, is_422, luts,
                                   range_limit);
            const bool flat = Isa::template macroblock<true>(fast, *macroblock, zigzag, pairs[m], is_422, fast_dc,
                                                             coefs, tile, range_limit);
            // The run without chroma has its own reader, predictors and buffers, so it cannot
            // borrow results from the full run. It still has to step over the chroma blocks to
            // reach the next macroblock.
            const bool luma_flat = Isa::template macroblock<false>(luma_only, *macroblock, zigzag, pairs[m], is_422,
                                                                   luma_dc, luma_coefs, luma_tile, range_limit);
            const std::size_t luma_bytes = is_422 ? 256 : 64;
            ASSERT_TRUE(
                std::equal(tile.begin(), tile.begin() + static_cast<std::ptrdiff_t>(luma_bytes), luma_tile.begin()));
            // One direction only: a macroblock that is flat with chroma must be flat without it,
            // but flat luma may go with chroma that is not flat.
            ASSERT_TRUE(!flat || luma_flat);
            ASSERT_EQ(luma_only.next, fast.next);
            ASSERT_EQ(luma_only.count, fast.count);
            ASSERT_EQ(luma_dc.cb, fast_dc.cb);
            ASSERT_EQ(luma_dc.cr, fast_dc.cr);
            ASSERT_TRUE(std::all_of(luma_coefs.begin(), luma_coefs.end(), [](std::int32_t c) { return c == 0; }));
            // A flat result is painted by paint_flat and not by yuv_to_rgb, so the comparison
            // below covers the decoder's flat verdict and the shortcut painter together.
            if (flat && is_422) {
                orvik5::paint_flat<orvik5::RgbFormat, 16>(tile, got.cell(0, 0, s), memo, luts, range_limit);
            } else if (flat) {
                orvik5::paint_flat<orvik5::RgbFormat, 8>(tile, got.cell(0, 0, s), memo, luts, range_limit);
            } else {
                orvik5::yuv_to_rgb(tile, got.cell(0, 0, s), is_422, luts, range_limit);
            }
            ASSERT_EQ(got.buf, want.buf);
            ASSERT_EQ(fast_dc.y, ref_dc.y);
            ASSERT_EQ(fast_dc.cb, ref_dc.cb);
            ASSERT_EQ(fast_dc.cr, ref_dc.cr);
            // Bits consumed are the bits loaded so far minus those still buffered. With next 12
            // bytes into the data and count at 20, that is 96 - 20 = 76.
            ASSERT_EQ(8 * static_cast<std::size_t>(fast.next - data.data()) - fast.count,
                      orvik5_test::consumed_bits(ref, 0));
            ASSERT_TRUE(std::all_of(coefs.begin(), coefs.end(), [](std::int32_t c) { return c == 0; }));
        }
    }
}

TEST_F(Dct, FastPortableMacroblocksMatchTheReference) {
    compare_fast_macroblocks<orvik5::PortableIsa>(huffman, luts, range_limit);
}

#if ORVIK5_AVX2
TEST_F(Dct, FastAvx2MacroblocksMatchTheReference) {
    // The build may include AVX2 code that the machine running the test cannot execute, so the CPU
    // is asked before the first such call.
    if (!orvik5::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    compare_fast_macroblocks<orvik5::Avx2Isa>(huffman, luts, range_limit);
}
#endif

}  // namespace
