/*
 * Tests a picture decoder from the bottom up: lookup tables, the painting of one YCbCr cell, VQ
 * and DCT blocks read from a bit stream, and finally whole frames with their failures. The lower
 * tests write bits with BitWriter, decode them through a BitReader and compare the painted pixels
 * with ref_rgb, a separate conversion that is itself checked against literal colours. The reader,
 * the VQ colour cache and the DC predictors carry state from one call to the next, so blocks must
 * be decoded in the order they were written. Cells measure 8 x 8 pixels in MODE_444 and 16 x 16 in
 * MODE_422, and cell positions count in those units.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitwriter.hpp"
#include "lib.hpp"

namespace {

using orvik5::BitReader;
using orvik5::ColorLuts;
using orvik5::DecodeResult;
using orvik5::FailureKind;
using orvik5::PictureView;
using orvik5::RangeLimit;
using orvik5::VqState;
using orvik5::YuvTile;
using orvik5_test::BitWriter;
using orvik5_test::Code;
using Bytes = std::vector<std::uint8_t>;

// The comparison lets the gtest macros test whole pixels at once, and a failed check prints both
// colours through the stream operator below.
struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The casts to int matter: a std::uint8_t streams as a character, so without them a failure would
// print raw bytes instead of numbers.
std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

// Reference conversion of one pixel: each contribution rounded on its own
// in 16.16 fixed point (floor after adding one half), the sums clamped.
Rgb ref_rgb(int y, int cb, int cr) {
    // The right shift of a negative sum rounds down, not towards zero. For y = 0 the product is
    // -16 * 76284 = -1220544; with the half added it is -1187776, about -18.1 after division by
    // 65536, and the result is -19.
    auto fix = [](std::int32_t v, std::int32_t k) { return (v * k + 32768) >> 16; };
    const int luma = fix(y - 16, 76284);
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    // Clamping comes last, on the sum. For (0, 0, 0) the luma part is -19 and green is -19 + 50 +
    // 104 = 135, while red is -19 - 204 = -223 and becomes 0. Clamping the luma to 0 first would
    // turn green into 154.
    return {clamp(luma + fix(cr - 128, 104704)),
            clamp(luma + fix(cb - 128, -25600) + fix(cr - 128, -53248)),
            clamp(luma + fix(cb - 128, 132096))};
}

// Takes a colour packed as in the VQ cache: Y in bits 16 to 23, Cb in bits 8 to 15, Cr in bits 0
// to 7. 0x913622 is therefore Y 145, Cb 54, Cr 34.
Rgb ref_rgb(std::uint32_t packed) { return ref_rgb(packed >> 16 & 0xFF, packed >> 8 & 0xFF, packed & 0xFF); }

// A picture buffer with guard bytes behind it and every byte preset, so
// that writes outside the cell or past the end show.
constexpr std::uint8_t SENTINEL = 0xA5;
constexpr std::size_t GUARD = 256;

// The buffer is longer than the length given to the decoder, so a write past the end lands in the
// guard and changes a byte instead of corrupting the heap. Tests that compare the whole of buf
// check the guard with it.
struct Canvas {
    std::uint64_t width, height;
    Bytes buf;
    Canvas(std::uint64_t w, std::uint64_t h) : width(w), height(h), buf(w * h * 3 + GUARD, SENTINEL) {}
    std::size_t len() const { return width * height * 3; }
    // Passes len(), not buf.size(), so the guard lies outside the picture as the decoder sees it.
    // The view points into buf and is usable only while this Canvas lives.
    PictureView view() { return {buf.data(), len(), width, height}; }
    Rgb at(std::uint64_t x, std::uint64_t y) const {
        // Rows are stored top to bottom without padding, three bytes per pixel in the order red,
        // green, blue. In a picture 16 wide, pixel (1, 2) starts at byte (2 * 16 + 1) * 3 = 99.
        const std::size_t p = (y * width + x) * 3;
        return {buf[p], buf[p + 1], buf[p + 2]};
    }
    bool guard_intact() const {
        return std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(len()), buf.end(),
                           [](std::uint8_t b) { return b == SENTINEL; });
    }
};

// Googletest creates a new fixture object for each test, so both tables are built afresh every
// time and no test can pass a changed table on to another.
class Lib : public ::testing::Test {
protected:
    const RangeLimit range_limit = orvik5::build_range_limit();
    const ColorLuts luts = orvik5::build_color_luts();
};

// ---------------------------------------------------------------------------
// Tables

TEST_F(Lib, ColorLutReferenceValues) {
    using Field = std::array<std::int32_t, 256> ColorLuts::*;
    struct Case {
        const char* name;
        Field field;
        unsigned index;
        std::int32_t value;
    };
    // The entries around the neutral value 128 pin down the rounding. cr_to_r gives -2 at 127 but
    // 2 at 129, since -1.6 and 1.6 plus one half are rounded down; cr_to_g gives 1 and -1. The
    // luma entries also show that the table is not clamped: it runs from -19 to 278, so a sum can
    // still be brought back into range by a chroma part.
    const Case cases[] = {
        {"cr_to_r", &ColorLuts::cr_to_r, 0, -204},  {"cr_to_r", &ColorLuts::cr_to_r, 127, -2},
        {"cr_to_r", &ColorLuts::cr_to_r, 128, 0},   {"cr_to_r", &ColorLuts::cr_to_r, 129, 2},
        {"cr_to_r", &ColorLuts::cr_to_r, 255, 203}, {"cb_to_b", &ColorLuts::cb_to_b, 0, -258},
        {"cb_to_b", &ColorLuts::cb_to_b, 127, -2},  {"cb_to_b", &ColorLuts::cb_to_b, 255, 256},
        {"cr_to_g", &ColorLuts::cr_to_g, 0, 104},   {"cr_to_g", &ColorLuts::cr_to_g, 127, 1},
        {"cr_to_g", &ColorLuts::cr_to_g, 129, -1},  {"cr_to_g", &ColorLuts::cr_to_g, 255, -103},
        {"cb_to_g", &ColorLuts::cb_to_g, 0, 50},    {"cb_to_g", &ColorLuts::cb_to_g, 127, 0},
        {"cb_to_g", &ColorLuts::cb_to_g, 129, 0},   {"cb_to_g", &ColorLuts::cb_to_g, 255, -50},
        {"luma", &ColorLuts::luma, 0, -19},         {"luma", &ColorLuts::luma, 15, -1},
        {"luma", &ColorLuts::luma, 16, 0},          {"luma", &ColorLuts::luma, 17, 1},
        {"luma", &ColorLuts::luma, 235, 255},       {"luma", &ColorLuts::luma, 255, 278},
    };
    for (const auto& c : cases) EXPECT_EQ((luts.*c.field)[c.index], c.value) << c.name << "[" << c.index << "]";
}

TEST_F(Lib, RangeLimitEntries) {
    // Up to index 895 the samples fit entry 256 + v holding v clamped to 0..255: 300 gives 44, 255
    // gives 0 and 512 gives 255. From 896 the values drop to 0, and from 1280 they climb again as
    // index - 1280, so 1300 gives 20. The pairs sit on both sides of these borders, where an
    // off-by-one would show.
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},     {255, 0},   {256, 0},   {300, 44},  {511, 255},  {512, 255},  {895, 255},
        {896, 0},   {1279, 0},  {1280, 0},  {1300, 20}, {1407, 127},
    };
    for (const auto& [index, value] : cases) EXPECT_EQ(range_limit[index], value) << "entry " << index;
}

// ---------------------------------------------------------------------------
// Colour conversion and placement

YuvTile uniform_tile(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, bool is_422) {
    // Value initialisation matters for MODE_444, which fills only the first 192 samples; the rest
    // of the tile stays zero.
    YuvTile t{};
    // In MODE_422 four luma blocks of 64 samples come first, then 64 Cb samples from 256 and 64 Cr
    // samples from 320. In MODE_444 there is a single luma block, so Cb starts at 64 and Cr at
    // 128.
    if (is_422) {
        std::fill_n(t.begin(), 256, y);
        std::fill_n(t.begin() + 256, 64, cb);
        std::fill_n(t.begin() + 320, 64, cr);
    } else {
        std::fill_n(t.begin(), 64, y);
        std::fill_n(t.begin() + 64, 64, cb);
        std::fill_n(t.begin() + 128, 64, cr);
    }
    return t;
}

TEST_F(Lib, ColourExamples) {
    struct Case {
        std::uint8_t y, cb, cr;
        Rgb rgb;
    };
    // Several rows depend on clamping or rounding. For (81, 90, 240) the luma part is 76: red is
    // 76 + 179 = 255, and blue is 76 - 77 = -1, clamped to 0. For (145, 54, 34) blue is 150 - 149
    // = 1, which is why that green is not quite pure.
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}},     {235, 128, 128, {255, 255, 255}}, {128, 128, 128, {130, 130, 130}},
        {0, 0, 0, {0, 135, 0}},        {255, 255, 255, {255, 125, 255}}, {81, 90, 240, {255, 0, 0}},
        {145, 54, 34, {0, 255, 1}},    {41, 240, 110, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        // The reference is held to the literal colours before the decoder is, because later tests
        // take their expected pixels from ref_rgb alone.
        EXPECT_EQ(ref_rgb(c.y, c.cb, c.cr), c.rgb) << "reference";
        Canvas pic(8, 8);
        orvik5::yuv_to_rgb(uniform_tile(c.y, c.cb, c.cr, false), 0, 0, pic.view(), false, luts, range_limit);
        for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 8; ++x) {
                ASSERT_EQ(pic.at(x, y), c.rgb) << "YCbCr " << int{c.y} << "," << int{c.cb} << "," << int{c.cr};
            }
        }
    }
}

TEST_F(Lib, AllZeroTileGivesGreenInBothModes) {
    for (bool is_422 : {false, true}) {
        const unsigned s = is_422 ? 16 : 8;
        Canvas pic(s, s);
        orvik5::yuv_to_rgb(YuvTile{}, 0, 0, pic.view(), is_422, luts, range_limit);
        for (unsigned y = 0; y < s; ++y) {
            for (unsigned x = 0; x < s; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{0, 135, 0})) << is_422;
        }
    }
}

TEST_F(Lib, Mode444BlocksWriteTheirByteRanges) {
    // The picture is two cells wide and two rows taller than a cell, so a write into the
    // neighbouring cell, into rows 8 and 9 or into the guard would meet a sentinel byte.
    Canvas pic(16, 10);
    orvik5::yuv_to_rgb(YuvTile{}, 0, 0, pic.view(), false, luts, range_limit);
    // A row is 16 * 3 = 48 bytes and a cell covers 24 of them, starting at byte 0 for column 0 and
    // at byte 24 for column 1. The bound 8 * 48 limits the match to the eight rows of the cell.
    auto written = [](std::size_t i, std::size_t first) {
        return i < 8 * 48 && i % 48 >= first && i % 48 < first + 24;
    };
    for (std::size_t i = 0; i < pic.buf.size(); ++i) {
        const std::uint8_t want = written(i, 0) ? (i % 3 == 1 ? 135 : 0) : SENTINEL;
        ASSERT_EQ(pic.buf[i], want) << "block (0, 0), byte " << i;
    }
    // Paints on the same canvas on purpose: the green of block (0, 0) has to survive next to the
    // white of block (1, 0), so the expected bytes combine both calls.
    orvik5::yuv_to_rgb(uniform_tile(235, 128, 128, false), 1, 0, pic.view(), false, luts, range_limit);
    for (std::size_t i = 0; i < pic.buf.size(); ++i) {
        const std::uint8_t want = written(i, 24) ? 255 : written(i, 0) ? (i % 3 == 1 ? 135 : 0) : SENTINEL;
        ASSERT_EQ(pic.buf[i], want) << "block (1, 0), byte " << i;
    }
}

// Where each tile sample lands, for cells inside, across the right and
// bottom edges and wholly outside the picture. Pixels whose column is at or
// beyond the width, or whose row is at or beyond the height, are dropped;
// nothing wraps into the next row.
TEST_F(Lib, PlacementDropsPixelsOutsideThePicture) {
    struct Case {
        bool is_422;
        std::uint64_t width, height, bx, by;
    };
    // Each mode gets cells that fit, cells cut at the right or bottom edge, and cells wholly
    // outside. With width 13, cell column 1 covers x = 8 to 15 and keeps only 8 to 12; with width
    // 16, cell column 2 starts at x = 16 and paints nothing.
    const Case cases[] = {
        {false, 8, 8, 0, 0},    {false, 16, 16, 1, 1},  {false, 13, 8, 1, 0},   {false, 8, 12, 0, 1},
        {false, 13, 12, 1, 1},  {false, 5, 8, 0, 0},    {false, 5, 3, 0, 0},    {false, 16, 8, 2, 0},
        {false, 8, 16, 0, 2},   {true, 16, 16, 0, 0},   {true, 40, 16, 1, 0},   {true, 24, 16, 1, 0},
        {true, 24, 20, 1, 1},   {true, 5, 5, 0, 0},     {true, 20, 32, 1, 1},   {true, 32, 16, 2, 0},
        {true, 1, 1, 0, 0},
    };
    // The fixed seed makes the tiles the same in every run, so a failure can be repeated. Random
    // samples make nearly every pixel differ from its neighbours, which exposes a swapped or
    // shifted sample.
    std::mt19937 rng(99u);
    for (const auto& c : cases) {
        YuvTile tile;
        for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
        Canvas pic(c.width, c.height);
        orvik5::yuv_to_rgb(tile, c.bx, c.by, pic.view(), c.is_422, luts, range_limit);

        Canvas want(c.width, c.height);
        const unsigned s = c.is_422 ? 16 : 8;
        for (unsigned r = 0; r < s; ++r) {
            for (unsigned col = 0; col < s; ++col) {
                const std::uint64_t x = s * c.bx + col, y = s * c.by + r;
                if (x >= c.width || y >= c.height) continue;
                Rgb px;
                if (c.is_422) {
                    // q picks one of four luma blocks, ordered left to right and then top to
                    // bottom, while ci halves both coordinates so that a 2 x 2 square of pixels
                    // shares one chroma sample. For r = 9, col = 3, q is 2, the luma index is 128
                    // + 8 + 3 = 139 and ci is 8 * 4 + 1 = 33.
                    const unsigned q = (col >= 8 ? 1 : 0) + (r >= 8 ? 2 : 0);
                    const unsigned ci = 8 * (r / 2) + col / 2;
                    px = ref_rgb(tile[64 * q + 8 * (r % 8) + col % 8], tile[256 + ci], tile[320 + ci]);
                } else {
                    px = ref_rgb(tile[8 * r + col], tile[64 + 8 * r + col], tile[128 + 8 * r + col]);
                }
                const std::size_t p = (y * c.width + x) * 3;
                want.buf[p] = px.r;
                want.buf[p + 1] = px.g;
                want.buf[p + 2] = px.b;
            }
        }
        // Compares the complete buffers, so pixels outside the cell and the guard bytes must still
        // hold the sentinel, in addition to the painted pixels being right.
        EXPECT_EQ(pic.buf, want.buf) << (c.is_422 ? "422 " : "444 ") << c.width << "x" << c.height << " cell ("
                                     << c.bx << ", " << c.by << ")";
    }
}

// A picture of length 0 has no storage: any write through the null pointer
// would crash.
TEST_F(Lib, EmptyPictureReceivesNoWrites) {
    for (bool is_422 : {false, true}) {
        // Only the width is zero here and only the height in the view below. Rows 0 to 15 are
        // inside this picture, so a check on rows alone would not stop the write; the second view
        // does the same for columns.
        const PictureView empty{nullptr, 0, 0, 16};
        orvik5::yuv_to_rgb(YuvTile{}, 0, 0, empty, is_422, luts, range_limit);
        const PictureView flat{nullptr, 0, 16, 0};
        orvik5::yuv_to_rgb(YuvTile{}, 0, 0, flat, is_422, luts, range_limit);
    }
}

// ---------------------------------------------------------------------------
// VQ blocks

BitWriter& vq_new(BitWriter& w, unsigned slot, std::uint32_t ycbcr) { return w.put(1, 1).put(slot, 2).put(ycbcr, 24); }
// A cached entry takes three bits, a zero bit and the slot, and leaves the cache as it is.
BitWriter& vq_cached(BitWriter& w, unsigned slot) { return w.put(0, 1).put(slot, 2); }

TEST(VqState, StartingContents) {
    // Later tests count on these colours without setting them, above all on slot 2, the mid grey
    // that converts to (130, 130, 130), and on slot 1, 0xFF8000.
    const VqState vq = VqState::initial();
    EXPECT_EQ(vq.color_cache, (std::array<std::uint32_t, 4>{0x008080, 0xFF8000, 0x808080, 0xC08000}));
}

TEST(VqHeader, Parsing) {
    struct Case {
        const char* name;
        unsigned count;
        BitWriter header;
        std::vector<std::uint64_t> slots;
        std::array<std::uint32_t, 4> cache;
        // The width of one pixel index, log2 of the entry count: 0, 1 or 2 bits for 1, 2 or 4
        // entries.
        std::uint32_t index_bits;
    };
    const auto initial = VqState::initial().color_cache;
    // Builds the expected cache from a copy of the starting one, so each case names only the slots
    // it changes and the others are checked to be untouched.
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
        // Both entries name slot 1 and the second colour replaces the first. Entries record slots,
        // not colours, so after the header both stand for 0x222222.
        BitWriter w;
        vq_new(w, 1, 0x111111);
        vq_new(w, 1, 0x222222);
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
        // The colour depends on the slot, not on the order of writing: slot s gets 0x010101 * (s +
        // 1). The expected cache is therefore ascending although the slots are filled in the order
        // 1, 0, 3, 2.
        for (unsigned s : {1u, 0u, 3u, 2u}) vq_new(w, s, 0x010101u * (s + 1));
        cases.push_back({"four new", 4, w, {1, 0, 3, 2}, {0x010101, 0x020202, 0x030303, 0x040404}, 2});
    }
    for (const auto& c : cases) {
        // Works on a copy because the marker bits are appended to it, while c.header must keep its
        // own length for the check of the consumed bits.
        BitWriter w = c.header;
        w.put("1101");
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        VqState vq = VqState::initial();
        orvik5::read_vq_header(r, vq, c.count);
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), c.header.size()) << c.name;
        // The marker has to be at the top of the window once the header is read. Together with the
        // bit count this shows that the reader stopped exactly at the end of the header and that
        // the next bits are still intact.
        EXPECT_EQ(r.window >> 28, 0b1101u) << c.name;
        EXPECT_EQ(vq.index_bits, c.index_bits) << c.name;
        for (std::size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(vq.entry_slot[i], c.slots[i]) << c.name << " entry " << i;
        EXPECT_EQ(vq.color_cache, c.cache) << c.name;
    }
}

// VQ4 in both modes: in MODE_444 index p paints pixel (p mod 8, p div 8);
// in MODE_422 it paints the 2 x 2 square at column 2 (p mod 8), row 2 (p div 8).
TEST_F(Lib, VqDecompressPaintsTheCellFromItsIndices) {
    const std::array<std::uint32_t, 4> colours = {0x4C55FF, 0x913622, 0x29F06E, 0xEB8080};
    // An irregular pattern, so that exchanged rows and columns give a different picture: p = 1 has
    // index 1, but p = 8 has (8 + 1 + 5) mod 4 = 2.
    auto index_of = [](unsigned p) { return (p + p / 8 + (p * 5) / 7) % 4; };
    for (bool is_422 : {false, true}) {
        BitWriter w;
        // Entry e goes into slot 3 - e, so an index has to be resolved through entry_slot. Using
        // it directly as a cache slot would paint the colours in reverse order.
        for (unsigned e = 0; e < 4; ++e) vq_new(w, 3 - e, colours[e]);
        const std::size_t header_bits = w.size();
        for (unsigned p = 0; p < 64; ++p) w.put(index_of(p), 2);
        w.put("0110");
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        VqState vq = VqState::initial();
        orvik5::read_vq_header(r, vq, 4);

        const unsigned s = is_422 ? 16 : 8;
        // The target is cell (1, 1) of a 3 x 2 grid, which leaves neighbours on the left, on the
        // right and above to reveal stray writes.
        Canvas pic(3 * s, 2 * s);
        orvik5::vq_decompress(r, vq, 1, 1, pic.view(), is_422, luts, range_limit);
        // 64 indices of 2 bits make 128 bits in both modes, since MODE_422 enlarges each index to
        // a 2 x 2 square instead of reading more of them.
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), header_bits + 128);
        EXPECT_EQ(r.window >> 28, 0b0110u);
        for (unsigned y = 0; y < 2 * s; ++y) {
            for (unsigned x = 0; x < 3 * s; ++x) {
                if (x < s || x >= 2 * s || y < s) {
                    ASSERT_EQ(pic.at(x, y), (Rgb{SENTINEL, SENTINEL, SENTINEL})) << x << "," << y;
                    continue;
                }
                const unsigned cx = x - s, cy = y - s;
                // Finds the index that painted a pixel. In MODE_422, pixel (5, 3) of the cell
                // comes from p = 8 * 1 + 2 = 10.
                const unsigned p = is_422 ? 8 * (cy / 2) + cx / 2 : 8 * cy + cx;
                ASSERT_EQ(pic.at(x, y), ref_rgb(colours[index_of(p)])) << (is_422 ? "422 " : "444 ") << x << "," << y;
            }
        }
    }
}

TEST_F(Lib, Vq1PaintsTheWholeCellInBothModes) {
    for (bool is_422 : {false, true}) {
        BitWriter w;
        vq_new(w, 0, 0x913622);
        w.put("1");
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        VqState vq = VqState::initial();
        orvik5::read_vq_header(r, vq, 1);
        const unsigned s = is_422 ? 16 : 8;
        Canvas pic(s, s);
        orvik5::vq_decompress(r, vq, 0, 0, pic.view(), is_422, luts, range_limit);
        // With a single entry the indices are 0 bits wide, so painting reads nothing and the total
        // stays at the 27 bits of the header. The extra one bit written after it must be left
        // unread.
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), 27u);
        for (unsigned y = 0; y < s; ++y) {
            for (unsigned x = 0; x < s; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{0, 255, 1})) << is_422;
        }
    }
}

// ---------------------------------------------------------------------------
// DCT macroblocks

class Dct : public Lib {
protected:
    const orvik5::HuffmanTables huffman = orvik5::HuffmanTables::build();
    // The tables lie in pairs, luma and then chroma. The pair argument of decompress_dct is the
    // position of the luma table, so 0 selects the first two and 2 selects the low ones.
    std::array<orvik5::QuantTable, 4> quant_422 = {
        orvik5::build_quant_table(orvik5::QUANT_LUMA_422, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA, 16),
        orvik5::build_quant_table(orvik5::QUANT_LUMA_LOW, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA_LOW, 16),
    };
};

// A DC-only block: its code, its difference and an end-of-block.
void dc_block(BitWriter& w, bool luma, std::int32_t diff) {
    // With no AC coefficient coded, the block decodes to 64 equal samples, and a single expected
    // value covers all of it. The difference counts from the predictor of its component, not from
    // zero.
    w.dc(luma ? Code::dc_luma : Code::dc_chroma, diff).eob(luma ? Code::ac_luma : Code::ac_chroma);
}

TEST_F(Dct, LumaPredictionRunsThroughTheFourBlocks) {
    BitWriter w;
    // Each difference adds to the DC before it: starting from 2 they give 10, 18, 2 and 2. If
    // every block started from the same predictor, the second would come out as 10.
    for (std::int32_t d : {8, 8, -16, 0}) dc_block(w, true, d);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    w.put("1001");
    const Bytes data = w.bytes(2);
    BitReader r = BitReader::make(data, 0);
    // Starting values other than zero show that the predictors are taken from the caller. The
    // checks after the call then show that the last DC of each component is written back.
    orvik5::DcPredictors dc{2, 3, -3};
    Canvas pic(16, 16);
    orvik5::decompress_dct(r, 0, 0, pic.view(), quant_422, 0, huffman, dc, true, luts, range_limit);
    EXPECT_EQ(r.window >> 28, 9u);
    EXPECT_EQ(dc.y, 2);
    EXPECT_EQ(dc.cb, 3);
    EXPECT_EQ(dc.cr, -3);
    // Luma DCs 10, 18, 2, 2 dequantise (x 9) to 90, 162, 18, 18 and give
    // samples 139, 148, 130, 130; Cb 3 x 3 gives 129, Cr -3 x 3 gives 126.
    const std::uint8_t quarter_y[4] = {139, 148, 130, 130};
    for (unsigned y = 0; y < 16; ++y) {
        for (unsigned x = 0; x < 16; ++x) {
            // A sample is 128 plus an eighth of the dequantised DC, rounded down: 90 / 8 gives 11
            // and the sample 139, while -9 / 8 = -1.125 gives -2 and the Cr sample 126.
            const unsigned q = (x >= 8 ? 1 : 0) + (y >= 8 ? 2 : 0);
            ASSERT_EQ(pic.at(x, y), ref_rgb(quarter_y[q], 129, 126)) << x << "," << y;
        }
    }
}

// Each table gets a distinct uniform multiplier, so that a DC of 1 comes
// out as 128 + (table number + 1) and shows which table dequantised it.
TEST_F(Dct, PairSelectsTheQuantTables) {
    std::array<orvik5::QuantTable, 4> marked;
    for (unsigned i = 0; i < 4; ++i) marked[i].fill(std::int64_t{8} * (i + 1) * 65536);
    struct Case {
        unsigned pair;
        std::uint8_t y, c;
    };
    // Pair 0 must use tables 0 and 1, pair 2 tables 2 and 3. The multiplier of table 2 is 8 * 3 =
    // 24, so a DC of 1 adds 24 / 8 = 3 and luma becomes 131. Cb and Cr share the second table of
    // the pair.
    for (const Case c : {Case{0, 129, 130}, Case{2, 131, 132}}) {
        BitWriter w;
        dc_block(w, true, 1);
        dc_block(w, false, 1);
        dc_block(w, false, 1);
        const Bytes data = w.bytes(2);
        BitReader r = BitReader::make(data, 0);
        orvik5::DcPredictors dc;
        Canvas pic(8, 8);
        orvik5::decompress_dct(r, 0, 0, pic.view(), marked, c.pair, huffman, dc, false, luts, range_limit);
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), w.size());
        for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 8; ++x) ASSERT_EQ(pic.at(x, y), ref_rgb(c.y, c.c, c.c)) << "pair " << c.pair;
        }
    }
}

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
    orvik5::decompress_dct(r, 0, 0, pic.view(), quant_422, 0, huffman, dc, false, luts, range_limit);
    // Uses the same reader and predictors as the call before. All its DCs remain 0 and it codes no
    // AC, so anything but flat grey, sample 128 and colour 130, must stem from coefficients kept
    // from the first macroblock.
    orvik5::decompress_dct(r, 1, 0, pic.view(), quant_422, 0, huffman, dc, false, luts, range_limit);
    EXPECT_EQ(orvik5_test::consumed_bits(r, 0), w.size());
    // Makes sure that the first cell is not flat. If its coefficients had no effect, the check of
    // the second cell would prove nothing.
    EXPECT_NE(pic.at(0, 0), pic.at(7, 7));
    for (unsigned y = 0; y < 8; ++y) {
        for (unsigned x = 8; x < 16; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{130, 130, 130})) << x << "," << y;
    }
}

// ---------------------------------------------------------------------------
// Whole frames

Bytes hex(std::initializer_list<unsigned> bytes) {
    Bytes b;
    for (unsigned v : bytes) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

DecodeResult decode(const Bytes& data, std::uint64_t w, std::uint64_t h) {
    // Wraps the bytes in a span for the length of the call; data has to outlive only the decoding
    // itself.
    return orvik5::decode_frame(std::span<const std::uint8_t>(data), w, h);
}

std::string failure_of(const DecodeResult& r) { return r.ok() ? "ok" : r.failure->message; }

// Every pixel of the cell at pixel (x0, y0) of size s has the colour `want`.
void expect_cell(const DecodeResult& r, std::uint64_t width, unsigned x0, unsigned y0, unsigned s, Rgb want,
                 const char* what) {
    // Call this only after r.ok() has been asserted and with a cell that lies fully inside the
    // picture, because the index p is not checked against the size. A failed ASSERT_EQ leaves only
    // this helper, and the calling test goes on.
    const auto b = r.bytes();
    for (unsigned y = y0; y < y0 + s; ++y) {
        for (unsigned x = x0; x < x0 + s; ++x) {
            const std::size_t p = (y * width + x) * 3;
            ASSERT_EQ((Rgb{b[p], b[p + 1], b[p + 2]}), want) << what << " at " << x << "," << y;
        }
    }
}

TEST(DecodeFrame, ExampleFrames) {
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x00, 0x00, 0x00, 0x90, 0, 0, 0, 0}), 16, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        // A picture starts out zeroed, so a frame that ends before its first block is a valid
        // black picture of 16 * 8 * 3 = 384 bytes.
        EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), Bytes(384, 0)) << "FRAME_END at once";
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x00, 0x24, 0x80, 0x02, 0, 0, 0, 0}), 8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), Bytes(192, 130)) << "MODE_444 DCT";
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xA6, 0x45, 0x51, 0x14, 0x0B, 0x00, 0x00, 0x48, 0x00}), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(Bytes(r.bytes().begin(), r.bytes().end()), Bytes(768, 141)) << "MODE_422 DCT";
    }
    // The two runs differ only in the leading bytes and must give the same picture, whichever
    // values stand there.
    for (unsigned first : {0x00u, 0xFFu}) {
        // Bytes 0 and 1 are never read.
        const auto r = decode(hex({first, first, 0x01, 0xBC, 0xFF, 0xAB, 0x98, 0x5C, 0x00, 0x00, 0x00, 0x20}), 8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        ASSERT_EQ(r.bytes().size(), 192u);
        expect_cell(r, 8, 0, 0, 8, ref_rgb(0x4C55FF), "VQ1 with a new colour");
    }
    {
        // Slot 2 holds its starting colour again: the frames above stored a
        // new colour there, but the cache does not outlive a call.
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x20, 0x15, 0x30, 0xD0, 0, 0, 0, 0}), 32, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        const auto b = r.bytes();
        ASSERT_EQ(b.size(), 32u * 16 * 3);
        for (unsigned y = 0; y < 16; ++y) {
            for (unsigned x = 0; x < 32; ++x) {
                const std::size_t p = (y * 32 + x) * 3;
                // With 8-pixel cells this is cell (3, 1), painted in the starting grey of slot 2;
                // the other cells are never touched and remain black.
                const Rgb want = x >= 24 && y >= 8 ? Rgb{130, 130, 130} : Rgb{0, 0, 0};
                ASSERT_EQ((Rgb{b[p], b[p + 1], b[p + 2]}), want) << "VQ1_AT at " << x << "," << y;
            }
        }
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x60, 0x40, 0x20, 0x68, 0x55, 0x55, 0x55, 0x55, 0x55,
                                   0x55, 0x55, 0x55, 0x00, 0x00, 0x00, 0x64}),
                              8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        for (unsigned x = 0; x < 8; ++x) {
            // Even columns show the first entry and odd columns the second, whose colour 0xFF8000
            // is the one slot 1 starts with. The cell size of 1 below turns expect_cell into a
            // check of a single pixel.
            const Rgb want = x % 2 == 0 ? ref_rgb(0x102030) : ref_rgb(0xFF8000);
            for (unsigned y = 0; y < 8; ++y) expect_cell(r, 8, x, y, 1, want, "VQ2");
        }
    }
}

BitWriter& flag(BitWriter& w, unsigned f) { return w.put(f, 4); }
// An explicit block carries its cell position as two 8-bit numbers, x first, between the flag and
// the block data.
BitWriter& flag_at(BitWriter& w, unsigned f, unsigned x, unsigned y) { return w.put(f, 4).put(x, 8).put(y, 8); }

TEST(DecodeFrame, RunningAndExplicitPositions) {
    // The last colour converts to black, so seeing it in cell (0, 0) means that the fifth block
    // really replaced the first one.
    const std::uint32_t c[] = {0x4C55FF, 0x913622, 0x29F06E, 0xEB8080, 0x108080};
    {
        // Five running blocks in a 2 x 2 grid: the fifth paints (0, 0) again.
        BitWriter w;
        // All five blocks store their colour in slot 0. A cell must keep the colour it was painted
        // with when the slot is overwritten later.
        for (std::uint32_t colour : c) vq_new(flag(w, orvik5::VQ1), 0, colour);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        expect_cell(r, 16, 0, 0, 8, ref_rgb(c[4]), "cell (0, 0)");
        expect_cell(r, 16, 8, 0, 8, ref_rgb(c[1]), "cell (1, 0)");
        expect_cell(r, 16, 0, 8, 8, ref_rgb(c[2]), "cell (0, 1)");
        expect_cell(r, 16, 8, 8, 8, ref_rgb(c[3]), "cell (1, 1)");
    }
    {
        // After (0, 1) the running position is (1, 1); after (255, 255),
        // which paints nothing, it is (0, 0).
        BitWriter w;
        vq_new(flag_at(w, orvik5::VQ1_AT, 0, 1), 0, c[0]);
        vq_new(flag(w, orvik5::VQ1), 0, c[1]);
        // The cell lies far outside the picture, but its colour still has to be read. If its bits
        // were skipped, the next flag would be taken from the wrong place in the stream.
        vq_new(flag_at(w, orvik5::VQ1_AT, 255, 255), 0, c[2]);
        vq_new(flag(w, orvik5::VQ1), 0, c[3]);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        expect_cell(r, 16, 0, 0, 8, ref_rgb(c[3]), "cell (0, 0)");
        expect_cell(r, 16, 8, 0, 8, Rgb{0, 0, 0}, "cell (1, 0)");
        expect_cell(r, 16, 0, 8, 8, ref_rgb(c[0]), "cell (0, 1)");
        expect_cell(r, 16, 8, 8, 8, ref_rgb(c[1]), "cell (1, 1)");
    }
}

TEST(DecodeFrame, ExplicitPositionsUseAllEightBits) {
    // Cell column 129 of a 130-cell-wide picture, then cell row 129 of a
    // 130-cell-high one.
    for (bool along_x : {true, false}) {
        // 129 needs the top bit of its field: read as 7 bits it would be 1, and read as a signed
        // byte it would be negative. The cell starts at pixel 129 * 8 = 1032, the last one in a
        // length of 1040.
        const unsigned width = along_x ? 1040 : 8, height = along_x ? 8 : 1040;
        BitWriter w;
        vq_new(flag_at(w, orvik5::VQ1_AT, along_x ? 129 : 0, along_x ? 0 : 129), 0, 0xEB8080);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), width, height);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        const auto b = r.bytes();
        // 0xEB8080 converts to pure white and the rest of the picture is black, so counting the
        // 255 bytes proves that exactly one cell was painted, without a look at every position.
        const std::size_t white = std::count(b.begin(), b.end(), 255);
        EXPECT_EQ(white, 64u * 3);
        expect_cell(r, width, along_x ? 1032 : 0, along_x ? 0 : 1032, 8, Rgb{255, 255, 255}, "VQ1_AT");
    }
}

TEST(DecodeFrame, DcPredictorsCarryOverVqBlocksAndExplicitPositions) {
    // MODE_444, table 0 entry 0 is 2 x 65536: a luma DC of 8 gives 130, 16 gives 132.
    BitWriter w;
    flag(w, orvik5::DCT);
    dc_block(w, true, 8);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    vq_cached(flag(w, orvik5::VQ1), 2);
    // Sits behind a VQ block and a jump to cell (2, 0), neither of which may reset the predictors.
    // The luma difference of 8 adds to the earlier 8, and the DC of 16 gives 128 + 16 * 2 / 8 =
    // 132; after a reset it would be 130.
    flag_at(w, orvik5::DCT_AT, 2, 0);
    dc_block(w, true, 8);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    flag(w, orvik5::FRAME_END);
    const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 24, 8);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    expect_cell(r, 24, 0, 0, 8, ref_rgb(130, 128, 128), "first DCT");
    expect_cell(r, 24, 8, 0, 8, ref_rgb(128, 128, 128), "VQ1");
    expect_cell(r, 24, 16, 0, 8, ref_rgb(132, 128, 128), "DCT_AT");
}

TEST(DecodeFrame, LowKindsUseTablesTwoAndThree) {
    // The first block codes DC differences of 4, the later ones 0, so every
    // block has a DC of 4. Tables 0 and 1 (MODE_444) have 2 and 3 at entry 0:
    // samples 129 and 129; tables 2 and 3 have 20 and 31: samples 138 and 143.
    BitWriter w;
    for (unsigned f : {unsigned{orvik5::DCT}, unsigned{orvik5::DCT_LOW}}) {
        flag(w, f);
        // Only the DCT block codes a difference. The low kinds reach a DC of 4 solely because they
        // share the predictors with it.
        dc_block(w, true, f == orvik5::DCT ? 4 : 0);
        dc_block(w, false, f == orvik5::DCT ? 4 : 0);
        dc_block(w, false, f == orvik5::DCT ? 4 : 0);
    }
    flag_at(w, orvik5::DCT_LOW_AT, 0, 1);
    for (bool luma : {true, false, false}) dc_block(w, luma, 0);
    flag(w, orvik5::FRAME_END);
    const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    // The chroma results include rounding down: 4 * 3 / 8 = 1.5 adds 1 and gives 129, and 4 * 31 /
    // 8 = 15.5 adds 15 and gives 143.
    expect_cell(r, 16, 0, 0, 8, ref_rgb(129, 129, 129), "DCT");
    expect_cell(r, 16, 8, 0, 8, ref_rgb(138, 143, 143), "DCT_LOW");
    expect_cell(r, 16, 0, 8, 8, ref_rgb(138, 143, 143), "DCT_LOW_AT");
}

TEST(DecodeFrame, EmptyPictureStillWalksTheStream) {
    BitWriter w;
    vq_new(flag(w, orvik5::VQ1), 1, 0x123456);
    flag(w, orvik5::DCT);
    for (bool luma : {true, false, false}) dc_block(w, luma, 3);
    flag(w, orvik5::FRAME_END);
    // Tests each side at zero on its own. There are no cells to step through, yet the blocks must
    // be read in full, or FRAME_END would not be found.
    for (auto [width, height] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), width, height);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(r.bytes().size(), 0u);
    }
    // Without FRAME_END at the right place the walk fails, picture or not.
    BitWriter bad;
    vq_new(flag(bad, orvik5::VQ1), 1, 0x123456);
    // The flag 3 follows a complete VQ1 block, so seeing it in the message shows that the walk
    // consumed exactly the bits of that block first.
    flag(bad, 3);
    EXPECT_EQ(failure_of(decode(orvik5_test::make_frame(orvik5::MODE_444, bad), 0, 0)), "unknown block flag: 3");
}

TEST(DecodeFrame, Failures) {
    // 3 * 2^62 still fits into 64 unsigned bits but is above the signed 64-bit maximum, so this
    // size has to be refused although the product does not wrap. The other two sizes do wrap: 2^32
    // * 2^32 becomes 0, and 2^63 * 3 becomes 2^63.
    constexpr std::uint64_t BIG = std::uint64_t{1} << 62;
    struct Case {
        Bytes data;
        std::uint64_t width, height;
        FailureKind kind;
        std::string message;
    };
    const std::string too_short = "codec_data too short (< 4 bytes)";
    const std::string no_bitstream = "codec_data too short for bitstream init";
    // The cases also fix the order of the checks: fewer than 4 bytes, then the mode, then the
    // picture size, then the 12 bytes the bit stream needs to start. An 8-byte frame with a huge
    // width reports the capacity, not the short stream, and with a bad mode it reports the mode.
    // The mode is bytes 2 and 3, high byte first: 0xA6, 0x01 is 42497.
    std::vector<Case> cases = {
        {{}, 8, 8, FailureKind::value_error, too_short},
        {hex({0x00, 0x01, 0xBC}), 8, 8, FailureKind::value_error, too_short},
        {hex({0x00, 0x01, 0xA6}), BIG, 1, FailureKind::value_error, too_short},
        {hex({0, 0, 0x01, 0xA6}), 8, 8, FailureKind::value_error, no_bitstream},
        {hex({0, 0, 0x01, 0xBC, 0, 0, 0, 0x90, 0, 0, 0}), 8, 8, FailureKind::value_error, no_bitstream},
        {hex({0, 0, 0xA6, 0x01}), 8, 8, FailureKind::value_error, "unknown mode 42497"},
        {hex({0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), 8, 8, FailureKind::value_error, "unknown mode 0"},
        {hex({0, 0, 0x01, 0xBD, 0, 0, 0, 0}), 8, 8, FailureKind::value_error, "unknown mode 445"},
        {hex({0, 0, 0x12, 0x34}), 8, 8, FailureKind::value_error, "unknown mode 4660"},
        {hex({0, 0, 0x01, 0xBC, 0, 0, 0, 0}), BIG, 1, FailureKind::panic, "capacity overflow"},
        {hex({0, 0, 0x01, 0xBD, 0, 0, 0, 0}), BIG, 1, FailureKind::value_error, "unknown mode 445"},
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0x90, 0, 0, 0, 0}), std::uint64_t{1} << 32, std::uint64_t{1} << 32,
         FailureKind::panic, "capacity overflow"},
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0x90, 0, 0, 0, 0}), std::uint64_t{1} << 63, 1, FailureKind::panic,
         "capacity overflow"},
        // A stream of zero bits reads as DCT blocks until the limit.
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0, 0, 0, 0, 0}), 16, 16, FailureKind::value_error,
         "exceeded block limit without FRAME_END marker"},
    };
    // The flag goes into the upper half of byte 7 because the first four bits of the stream are
    // taken from there.
    for (unsigned f : {1u, 2u, 3u, 10u, 11u}) {
        cases.push_back({hex({0, 0, 0x01, 0xA6, 0, 0, 0, f << 4, 0, 0, 0, 0}), 16, 16, FailureKind::value_error,
                         "unknown block flag: " + std::to_string(f)});
    }
    for (const auto& c : cases) {
        const auto r = decode(c.data, c.width, c.height);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.failure->kind, c.kind) << c.message;
        EXPECT_EQ(r.failure->message, c.message);
        // A failed decode must not hand out a partly painted picture, including when blocks were
        // decoded before the failure.
        EXPECT_EQ(r.bytes().size(), 0u) << c.message;
    }
    // Even for an empty picture the data is checked first, so a default span without bytes is
    // reported as too short.
    const auto none = orvik5::decode_frame({}, 0, 0);
    EXPECT_EQ(failure_of(none), too_short);
}

TEST(DecodeFrame, BlockLimitValues) {
    struct Case {
        std::uint64_t width, height;
        std::uint16_t mode;
        std::uint64_t limit;
    };
    // Each value here equals the largest of 4096, the pixel count divided by 64 and rounded down,
    // and the number of cells. For 511 x 513 in MODE_444 the cells decide, 64 * 65 = 4160; in
    // MODE_422 the other two stay below 4096. For 1001 x 1001 in MODE_422 the pixels decide:
    // 1002001 / 64 gives 15656.
    const Case cases[] = {
        {8, 8, orvik5::MODE_444, 4096},          {511, 513, orvik5::MODE_422, 4096},
        {511, 513, orvik5::MODE_444, 4160},      {512, 512, orvik5::MODE_444, 4096},
        {640, 480, orvik5::MODE_444, 4800},      {1024, 768, orvik5::MODE_422, 12288},
        {1001, 1001, orvik5::MODE_444, 15876},   {1001, 1001, orvik5::MODE_422, 15656},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik5::block_limit(c.width, c.height, c.mode), c.limit) << c.width << "x" << c.height;
    }
}

// `blocks` VQ1 blocks with a cached colour, then FRAME_END.
Bytes vq1_blocks(std::size_t blocks) {
    BitWriter w;
    // Each block takes only 7 bits, a 4-bit flag and a 3-bit cached entry, which keeps frames with
    // thousands of blocks small.
    for (std::size_t i = 0; i < blocks; ++i) vq_cached(flag(w, orvik5::VQ1), 2);
    flag(w, orvik5::FRAME_END);
    return orvik5_test::make_frame(orvik5::MODE_444, w);
}

TEST(DecodeFrame, BlockLimit) {
    const std::string limit = "exceeded block limit without FRAME_END marker";
    // Up to 262,207 pixels the limit is 4096: FRAME_END may be block 4096.
    EXPECT_TRUE(decode(vq1_blocks(4096), 8, 8).ok());
    // The limit counts blocks, not painted cells: this picture has a single cell that is painted
    // again and again. One block more fails even though FRAME_END follows right after it.
    EXPECT_EQ(failure_of(decode(vq1_blocks(4097), 8, 8)), limit);

    // 1001 x 1001 in MODE_444 has 126 x 126 = 15876 cells, more than its
    // pixel count over 64 (15656); the limit lets a frame paint each once.
    const auto r = decode(vq1_blocks(15876), 1001, 1001);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    const auto b = r.bytes();
    ASSERT_EQ(b.size(), 1001u * 1001 * 3);
    // 1001 is 125 * 8 + 1, so the last cell column and row show only one pixel each. An unpainted
    // cell would stay 0, so all bytes being 130 means that the partial cells were reached too.
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 130; }));
    EXPECT_EQ(failure_of(decode(vq1_blocks(15877), 1001, 1001)), limit);
}

}  // namespace
