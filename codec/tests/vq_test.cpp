/*
 * Checks VQ blocks from header to pixels, on bit streams written entry by entry or drawn from a
 * seeded generator. A block goes through read_vq_entries first, which sets the slots and colours
 * in a VqState, and then through a painter that takes the indices from the same reader, since they
 * start where the header ends. The reference vq_decompress is held against expected colours, the
 * portable paint_vq against that reference, and the AVX2 painter against paint_vq. Bits written
 * after a block show up a reader that stops early or late.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "bitwriter.hpp"
#include "canvas.hpp"
#include "color.hpp"
#include "frame_walk.hpp"
#include "idct.hpp"
#include "vq.hpp"
#include "built_tables.hpp"

namespace {

using orvik5::BitReader;
using orvik5::VqState;
using orvik5::WideBitReader;
using orvik5_test::BitWriter;
using orvik5_test::Canvas;
using orvik5_test::ref_rgb;
using orvik5_test::Rgb;
using orvik5_test::SENTINEL;
using orvik5_test::vq_cached;
using orvik5_test::vq_new;
using Bytes = std::vector<std::uint8_t>;

// Holds the conversion tables that the painters take as arguments. The tests of the starting state
// and of header parsing convert no colours, so they do without this fixture.
class Vq : public ::testing::Test {
protected:
    const orvik5::RangeLimit range_limit = orvik5_test::built_range_limit();
    const orvik5::ColorLuts luts = orvik5_test::built_color_luts();
};

// Bits consumed by a wide reader made at byte 0 of `data`.
std::size_t consumed_bits(const WideBitReader& r, const Bytes& data) {
    // The reader has loaded the bytes up to `next` and still holds `count` unread bits of them.
    // With 8 bytes loaded and 37 bits left, 64 - 37 = 27 bits are consumed, one new entry.
    return 8 * static_cast<std::size_t>(r.next - data.data()) - r.count;
}

TEST(VqState, StartingContents) {
    const VqState vq = VqState::initial();
    // A cached entry can name a slot that no earlier block has set, so these values are part of
    // the format's behaviour and not just a neutral fill.
    EXPECT_EQ(vq.color_cache, (std::array<std::uint32_t, 4>{0x008080, 0xFF8000, 0x808080, 0xC08000}));
}

// Both readers, which the reference and the fast walk read headers with.
TEST(VqHeader, Parsing) {
    struct Case {
        const char* name;
        unsigned count;
        BitWriter header;
        // The expected slot of each header entry. It has `count` elements, and entry_slot beyond
        // them is not compared.
        std::vector<std::uint64_t> slots;
        std::array<std::uint32_t, 4> cache;
        std::uint32_t index_bits;
    };
    const auto initial = VqState::initial().color_cache;
    // The starting cache with the listed slots replaced; `initial` itself is copied and stays as
    // it was for the other cases.
    auto with = [&](std::initializer_list<std::pair<unsigned, std::uint32_t>> changes) {
        auto c = initial;
        for (const auto& [slot, colour] : changes) c[slot] = colour;
        return c;
    };
    std::vector<Case> cases;
    {
        BitWriter w;
        vq_new(w, 2, 0x4C55FF);
        cases.push_back({"one new colour", 1, w, {2}, with({{2, 0x4C55FF}}), 0});
    }
    {
        BitWriter w;
        vq_cached(w, 3);
        cases.push_back({"one cached slot", 1, w, {3}, initial, 0});
    }
    {
        BitWriter w;
        vq_new(w, 0, 0x102030);
        vq_cached(w, 1);
        cases.push_back({"new and cached", 2, w, {0, 1}, with({{0, 0x102030}}), 1});
    }
    {
        BitWriter w;
        vq_new(w, 1, 0x111111);
        vq_new(w, 1, 0x222222);
        // Entries hold slots, not colours: both name slot 1, so both end up with 0x222222, and the
        // first entry's own colour is gone before any pixel is painted.
        cases.push_back({"two new colours into one slot", 2, w, {1, 1}, with({{1, 0x222222}}), 1});
    }
    {
        BitWriter w;
        vq_new(w, 3, 0xABCDEF);
        vq_cached(w, 3);
        cases.push_back({"new then cached, same slot", 2, w, {3, 3}, with({{3, 0xABCDEF}}), 1});
    }
    {
        BitWriter w;
        for (unsigned s : {3u, 2u, 1u, 0u}) vq_cached(w, s);
        cases.push_back({"four cached", 4, w, {3, 2, 1, 0}, initial, 2});
    }
    {
        BitWriter w;
        // Each colour follows from its slot, 0x010101 * (slot + 1), so the expected cache reads in
        // slot order although the header writes slots 1, 0, 3, 2. Four new entries take 4 * 27 =
        // 108 bits, more than one 32-bit read gives.
        for (unsigned s : {1u, 0u, 3u, 2u}) vq_new(w, s, 0x010101u * (s + 1));
        cases.push_back({"four new", 4, w, {1, 0, 3, 2}, {0x010101, 0x020202, 0x030303, 0x040404}, 2});
    }
    auto expect_state = [](const Case& c, const VqState& vq, const char* reader) {
        EXPECT_EQ(vq.index_bits, c.index_bits) << c.name << " " << reader;
        for (std::size_t i = 0; i < c.slots.size(); ++i) {
            EXPECT_EQ(vq.entry_slot[i], c.slots[i]) << c.name << " " << reader << " entry " << i;
        }
        EXPECT_EQ(vq.color_cache, c.cache) << c.name << " " << reader;
    };
    for (const auto& c : cases) {
        BitWriter w = c.header;
        // Four bits that follow the header. The size expected below comes from c.header, which
        // does not have them.
        w.put("1101");
        const Bytes data = w.bytes(2);
        {
            BitReader r = BitReader::make(data, 0);
            VqState vq = VqState::initial();
            orvik5::read_vq_entries(r, vq, c.count);
            EXPECT_EQ(orvik5_test::consumed_bits(r, 0), c.header.size()) << c.name;
            // The next unread bit is the window's top one, so these four bits must be the marker.
            EXPECT_EQ(r.window >> 28, 0b1101u) << c.name;
            expect_state(c, vq, "BitReader");
        }
        {
            WideBitReader r = WideBitReader::make(data, 0);
            // A new state, so that nothing the first reader stored can make this one pass.
            VqState vq = VqState::initial();
            orvik5::read_vq_entries(r, vq, c.count);
            EXPECT_EQ(consumed_bits(r, data), c.header.size()) << c.name;
            EXPECT_EQ(r.next_32() >> 28, 0b1101u) << c.name;
            expect_state(c, vq, "WideBitReader");
        }
    }
}

// VQ4 in both modes: in MODE_444 index p paints pixel (p mod 8, p div 8);
// in MODE_422 it paints the 2 x 2 square at column 2 (p mod 8), row 2 (p div 8).
TEST_F(Vq, DecompressPaintsTheCellFromItsIndices) {
    const std::array<std::uint32_t, 4> colours = {0x4C55FF, 0x913622, 0x29F06E, 0xEB8080};
    // Mixes column and row so that neighbouring pixels and rows differ: row 0 starts 0, 1, 3, 1, 2
    // and row 1 starts 2, 0.
    auto index_of = [](unsigned p) { return (p + p / 8 + (p * 5) / 7) % 4; };
    for (bool is_422 : {false, true}) {
        BitWriter w;
        // Entry e goes to slot 3 - e, so an index used directly as a slot would paint the wrong
        // colour: index 0 must lead through slot 3 to 0x4C55FF.
        for (unsigned e = 0; e < 4; ++e) vq_new(w, 3 - e, colours[e]);
        const std::size_t header_bits = w.size();
        for (unsigned p = 0; p < 64; ++p) w.put(index_of(p), 2);
        w.put("0110");
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        VqState vq = VqState::initial();
        orvik5::read_vq_entries(r, vq, 4);

        const unsigned s = is_422 ? 16 : 8;
        // The cell is the middle one of the lower row, with untouched cells to its left, its right
        // and above, where a stray write would replace the sentinel.
        Canvas pic(3 * s, 2 * s);
        orvik5::vq_decompress(r, vq, pic.cell(1, 1, s), is_422, luts, range_limit);
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), header_bits + 128);
        EXPECT_EQ(r.window >> 28, 0b0110u);
        for (unsigned y = 0; y < 2 * s; ++y) {
            for (unsigned x = 0; x < 3 * s; ++x) {
                if (x < s || x >= 2 * s || y < s) {
                    ASSERT_EQ(pic.at(x, y), (Rgb{SENTINEL, SENTINEL, SENTINEL})) << x << "," << y;
                    continue;
                }
                const unsigned cx = x - s, cy = y - s;
                // Goes back from a pixel to its index. Pixel (5, 2) of the cell has index 8 * 2 +
                // 5 = 21 in MODE_444 and 8 * 1 + 2 = 10 in MODE_422.
                const unsigned p = is_422 ? 8 * (cy / 2) + cx / 2 : 8 * cy + cx;
                ASSERT_EQ(pic.at(x, y), ref_rgb(colours[index_of(p)])) << (is_422 ? "422 " : "444 ") << x << "," << y;
            }
        }
    }
}

TEST_F(Vq, Vq1PaintsTheWholeCellInBothModes) {
    for (bool is_422 : {false, true}) {
        BitWriter w;
        vq_new(w, 0, 0x913622);
        w.put("1");
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        VqState vq = VqState::initial();
        orvik5::read_vq_entries(r, vq, 1);
        const unsigned s = is_422 ? 16 : 8;
        Canvas pic(s, s);
        orvik5::vq_decompress(r, vq, pic.cell(0, 0, s), is_422, luts, range_limit);
        // One new entry is 1 + 2 + 24 bits, and a block of one colour has no indices, so the bit
        // written after the header must stay unread.
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), 27u);
        for (unsigned y = 0; y < s; ++y) {
            // Y 145, Cb 54, Cr 34 as a literal green, which keeps this check independent of
            // ref_rgb.
            for (unsigned x = 0; x < s; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{0, 255, 1})) << is_422;
        }
    }
}

// A block of `count` header entries, new or cached at random, and random
// indices, followed by 1011.
Bytes random_vq_block(std::mt19937& rng, unsigned count) {
    BitWriter w;
    for (unsigned e = 0; e < count; ++e) {
        if (rng() % 2) {
            vq_new(w, rng() % 4, rng() & 0xFFFFFF);
        } else {
            vq_cached(w, rng() % 4);
        }
    }
    // A single colour needs no indices, so the loop then writes nothing; otherwise the 64 indices
    // take 64 or 128 bits.
    for (unsigned p = 0; p < 64 && count > 1; ++p) w.put(rng(), count == 2 ? 1u : 2u);
    w.put("1011");
    return w.bytes(2);
}

// The fast painter against the reference: the same pixels and the same bits
// consumed, for each header size, in both modes, for whole cells and cells
// clipped at the right and bottom edges. The blocks follow one another as
// in a frame, so the colour cache, and the fast painter's converted pixels
// of it, carry over from block to block.
TEST_F(Vq, FastPainterMatchesTheReference) {
    std::mt19937 rng(17u);
    for (bool is_422 : {false, true}) {
        const unsigned s = is_422 ? 16 : 8;
        // These live across the trials of one mode: a cached entry may draw on a colour that a
        // much earlier block set, and both sides must have seen the same blocks to agree on it.
        VqState ref_vq = VqState::initial();
        VqState fast_vq = VqState::initial();
        orvik5::VqPixelMemo memo;
        for (int trial = 0; trial < 60; ++trial) {
            // Sizes 1, 2 and 4 in turn. As the clipping alternates with period 2, six trials cover
            // each size both whole and clipped.
            const unsigned count = 1u << (trial % 3);
            const Bytes data = random_vq_block(rng, count);
            // Cell (1, 1) of a picture 1.5 cells wide and high on odd
            // trials: the cell is clipped on both sides.
            const std::uint64_t width = trial % 2 ? s + s / 2 + 1 : 2 * s;
            // On odd trials 3 rows of the cell remain, and 5 columns for s = 8 or 9 for s = 16. In
            // MODE_422 both edges thus cut through the 2 x 2 square of an index.
            const std::uint64_t height = trial % 2 ? s + 3 : 2 * s;

            BitReader ref_reader = BitReader::make(data, 0);
            orvik5::read_vq_entries(ref_reader, ref_vq, count);
            Canvas want(width, height);
            orvik5::vq_decompress(ref_reader, ref_vq, want.cell(1, 1, s), is_422, luts, range_limit);

            WideBitReader fast_reader = WideBitReader::make(data, 0);
            orvik5::read_vq_entries(fast_reader, fast_vq, count);
            Canvas got(width, height);
            if (is_422) {
                orvik5::paint_vq<orvik5::RgbFormat, 16>(fast_reader, fast_vq, count, got.cell(1, 1, s), memo, luts,
                                                        range_limit);
            } else {
                orvik5::paint_vq<orvik5::RgbFormat, 8>(fast_reader, fast_vq, count, got.cell(1, 1, s), memo, luts,
                                                       range_limit);
            }
            SCOPED_TRACE(::testing::Message() << (is_422 ? "422" : "444") << " VQ" << count << " trial " << trial);
            // Compares the whole buffers, so a write outside the clipped cell fails too.
            ASSERT_EQ(got.buf, want.buf);
            EXPECT_EQ(consumed_bits(fast_reader, data), orvik5_test::consumed_bits(ref_reader, 0));
            // Holds for clipped cells as well: the indices of hidden pixels must still be
            // consumed, or the next block would start at the wrong bit.
            EXPECT_EQ(fast_reader.next_32() >> 28, 0b1011u);
        }
    }
}

#if ORVIK5_AVX2
// The AVX2 painter of 8 x 8 cells against the portable one, in every pixel
// format: the same bytes, inside the cell and out, and the same bits
// consumed, for each header size, whole cells and cells cut at the right
// and bottom edges, block after block as in a frame.
TEST_F(Vq, Avx2PainterMatchesThePortableOne) {
    // The build having the AVX2 code does not mean that the processor running the test can execute
    // it.
    if (!orvik5::cpu_has_avx2()) GTEST_SKIP() << "the processor has no AVX2";
    std::mt19937 rng(29u);
    using orvik5::Layout;
    // put_vq_row stores pixels of 4, 3 and 1 bytes in different ways, so the layouts are all run.
    for (Layout layout : {Layout::rgb, Layout::bgr, Layout::rgba, Layout::bgra, Layout::l}) {
        orvik5::with_format(layout, [&]<typename Format>(Format) {
            // Each painter has its own state, memo and picture, made anew for each format: a memo
            // keeps pixels already packed for one format and converts again only when the colour
            // changes.
            struct Painter {
                VqState vq = VqState::initial();
                orvik5::VqPixelMemo memo;
                std::vector<std::uint8_t> pixels;
            } portable, avx2;
            for (int trial = 0; trial < 48; ++trial) {
                const unsigned count = 1u << (trial % 3);
                const Bytes data = random_vq_block(rng, count);
                // The cell starts at (8, 8), so odd trials leave 5 columns and 3 rows, which go
                // through the painter's `cut` buffer; even trials store rows straight into the
                // picture.
                const std::uint64_t width = trial % 2 ? 13 : 16, height = trial % 2 ? 11 : 16;
                auto paint = [&](Painter& p) {
                    // The 64 bytes past the picture keep the sentinel unless a wide store runs
                    // over its end. The view below is made after this, as assign may move the
                    // bytes.
                    p.pixels.assign(width * height * Format::SIZE + 64, SENTINEL);
                    const orvik5::CellRect cell =
                        orvik5::clip_cell(orvik5::PictureView(p.pixels.data(), width, height, layout), 1, 1, 8);
                    WideBitReader r = WideBitReader::make(data, 0);
                    orvik5::read_vq_entries(r, p.vq, count);
                    // The address tells which painter's turn it is. The AVX2 form takes the entry
                    // count as a template argument, hence a branch for each size.
                    if (&p == &avx2) {
                        if (count == 1) {
                            orvik5::Avx2Isa::paint_vq_8<Format, 1>(r, p.vq, cell, p.memo, luts, range_limit);
                        } else if (count == 2) {
                            orvik5::Avx2Isa::paint_vq_8<Format, 2>(r, p.vq, cell, p.memo, luts, range_limit);
                        } else {
                            orvik5::Avx2Isa::paint_vq_8<Format, 4>(r, p.vq, cell, p.memo, luts, range_limit);
                        }
                    } else {
                        orvik5::paint_vq<Format, 8>(r, p.vq, count, cell, p.memo, luts, range_limit);
                    }
                    return consumed_bits(r, data);
                };
                const std::size_t want_bits = paint(portable);
                const std::size_t got_bits = paint(avx2);
                SCOPED_TRACE(::testing::Message()
                             << "layout " << static_cast<int>(layout) << " VQ" << count << " trial " << trial);
                // A mismatch returns from the lambda only: it ends the trials of this layout, and
                // the next layout still runs.
                ASSERT_EQ(avx2.pixels, portable.pixels);
                EXPECT_EQ(got_bits, want_bits);
            }
        });
    }
}
#endif

}  // namespace
