/*
 * Checks the YCbCr to RGB conversion in layers: single table entries, one-colour tiles, packed
 * pixels, then whole cells placed in a picture. Tiles are planar samples, luma first, then Cb,
 * then Cr, and the conversion writes them into a cell clipped from a canvas preset to a sentinel
 * byte. Expected colours come from literals or from ref_rgb, which works without the lookup
 * tables, so an error in the tables can't hide in both sides. The AVX2 converter is instead held
 * against the table-driven paint_tile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <array>
#include <cstdint>
#include <random>

#include "canvas.hpp"
#include "color.hpp"
#include "idct.hpp"
#include "built_tables.hpp"

namespace {

using orvik5::ColorLuts;
using orvik5::PictureView;
using orvik5::RangeLimit;
using orvik5::YuvTile;
using orvik5_test::Canvas;
using orvik5_test::ref_rgb;
using orvik5_test::Rgb;
using orvik5_test::SENTINEL;

// GoogleTest constructs a new fixture for each TEST_F, so the tables are built again for every
// test, and being const they can't be altered by one.
class Color : public ::testing::Test {
protected:
    const RangeLimit range_limit = orvik5_test::built_range_limit();
    const ColorLuts luts = orvik5_test::built_color_luts();
};

// The luma plane takes 256 samples in 4:2:2 mode and 64 otherwise, and the two chroma planes of 64
// follow directly. In the smaller mode 192 bytes are filled; the rest stay zero from the value
// initialisation.
YuvTile uniform_tile(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, bool is_422) {
    YuvTile t{};
    const std::ptrdiff_t luma = is_422 ? 256 : 64;
    std::fill_n(t.begin(), luma, y);
    std::fill_n(t.begin() + luma, 64, cb);
    std::fill_n(t.begin() + luma + 64, 64, cr);
    return t;
}

// The tile starts uninitialised, so the loop has to reach every byte, including those the 4:4:4
// layout leaves unused. Each sample is the low byte of one draw, which keeps tiles reproducible
// for a given seed.
YuvTile random_tile(std::mt19937& rng) {
    YuvTile tile;
    for (auto& b : tile) b = static_cast<std::uint8_t>(rng());
    return tile;
}

// Entries around the neutral 128 and at both ends pin down the rounding, which floors after adding
// one half and so isn't symmetric. For cr_to_r at 127, (-104704 + 32768) >> 16 is -2, while at 129
// (104704 + 32768) >> 16 is 2; at the ends the values are -204 and 203. Luma entries are stored
// unclamped, from -19 to 278.
TEST_F(Color, LutReferenceValues) {
    using Field = std::array<std::int32_t, 256> ColorLuts::*;
    struct Case {
        const char* name;
        Field field;
        unsigned index;
        std::int32_t value;
    };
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

TEST_F(Color, Examples) {
    struct Case {
        std::uint8_t y, cb, cr;
        Rgb rgb;
    };
    // The all-zero case shows why clamping comes after the sum: luma gives -19, so green is -19 +
    // 50 + 104 = 135, while red (-19 - 204) and blue (-19 - 258) fall below zero and become 0.
    const Case cases[] = {
        {16, 128, 128, {0, 0, 0}},  {235, 128, 128, {255, 255, 255}}, {128, 128, 128, {130, 130, 130}},
        {0, 0, 0, {0, 135, 0}},     {255, 255, 255, {255, 125, 255}}, {81, 90, 240, {255, 0, 0}},
        {145, 54, 34, {0, 255, 1}}, {41, 240, 110, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        // The reference is held to the same literals as the converter, because later tests take
        // its results as the expected ones.
        EXPECT_EQ(ref_rgb(c.y, c.cb, c.cr), c.rgb) << "reference";
        Canvas pic(8, 8);
        orvik5::yuv_to_rgb(uniform_tile(c.y, c.cb, c.cr, false), pic.cell(0, 0, 8), false, luts, range_limit);
        for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 8; ++x) {
                ASSERT_EQ(pic.at(x, y), c.rgb) << "YCbCr " << int{c.y} << "," << int{c.cb} << "," << int{c.cr};
            }
        }
    }
}

// packed_pixel, which the fast kernels paint one-colour cells and VQ
// colours with, against the reference conversion: RGB-family formats hold
// its bytes reordered (and alpha 255), L the luma's entry alone, clamped.
TEST_F(Color, PackedPixelOfEveryLumaAndSomeChroma) {
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t c : {0u, 1u, 90u, 127u, 128u, 200u, 255u}) {
            // Cr is 255 - c, so the two chroma values move in opposite directions and the list
            // reaches both extremes of each: c = 0 pairs Cb 0 with Cr 255.
            const std::uint32_t ycc = y << 16 | c << 8 | (255 - c);
            const Rgb want = ref_rgb(ycc);
            const auto byte = [](std::uint32_t v, unsigned i) { return static_cast<std::uint8_t>(v >> (8 * i)); };
            const std::uint32_t rgb = orvik5::packed_pixel<orvik5::RgbFormat>(ycc, luts, range_limit);
            // Red sits in the lowest byte and the top byte must be zero, which lets the RGBA check
            // below expect the same value with only the alpha bits added.
            ASSERT_EQ(rgb >> 24, 0u) << std::hex << ycc;
            ASSERT_EQ((Rgb{byte(rgb, 0), byte(rgb, 1), byte(rgb, 2)}), want) << std::hex << ycc;
            const std::uint32_t bgr = orvik5::packed_pixel<orvik5::BgrFormat>(ycc, luts, range_limit);
            ASSERT_EQ(bgr, std::uint32_t{want.b} | std::uint32_t{want.g} << 8 | std::uint32_t{want.r} << 16);
            const std::uint32_t rgba = orvik5::packed_pixel<orvik5::RgbaFormat>(ycc, luts, range_limit);
            ASSERT_EQ(rgba, rgb | 0xFF000000u);
            const std::uint32_t bgra = orvik5::packed_pixel<orvik5::BgraFormat>(ycc, luts, range_limit);
            ASSERT_EQ(bgra, bgr | 0xFF000000u);
            const std::uint32_t l = orvik5::packed_pixel<orvik5::LFormat>(ycc, luts, range_limit);
            // The luma term is worked out here again without the table. For y = 17 it is (76284 +
            // 32768) >> 16 = 1; for y = 0 it is -19, which clamps to 0.
            const int luma = ((static_cast<int>(y) - 16) * 76284 + 32768) >> 16;
            ASSERT_EQ(l, static_cast<std::uint32_t>(std::clamp(luma, 0, 255))) << y;
        }
        // A grey sample: L = R = G = B.
        const std::uint32_t grey = y << 16 | 0x8080u;
        // With both chroma values at 128 every chroma contribution is zero, so the three channels
        // reduce to the clamped luma.
        const Rgb rgb = ref_rgb(grey);
        ASSERT_TRUE(rgb.r == rgb.g && rgb.g == rgb.b) << y;
        ASSERT_EQ(orvik5::packed_pixel<orvik5::LFormat>(grey, luts, range_limit), rgb.r) << y;
    }
}

TEST_F(Color, AllZeroTileGivesGreenInBothModes) {
    for (bool is_422 : {false, true}) {
        const unsigned s = is_422 ? 16 : 8;
        Canvas pic(s, s);
        orvik5::yuv_to_rgb(YuvTile{}, pic.cell(0, 0, s), is_422, luts, range_limit);
        for (unsigned y = 0; y < s; ++y) {
            for (unsigned x = 0; x < s; ++x) ASSERT_EQ(pic.at(x, y), (Rgb{0, 135, 0})) << is_422;
        }
    }
}

// Walks the raw buffer by byte index, so a stray write shows wherever it lands. A row is 16 * 3 =
// 48 bytes and a cell covers 24 of them; rows 8 and 9 and the guard bytes must still hold the
// sentinel.
TEST_F(Color, Mode444BlocksWriteTheirByteRanges) {
    Canvas pic(16, 10);
    orvik5::yuv_to_rgb(YuvTile{}, pic.cell(0, 0, 8), false, luts, range_limit);
    // True for bytes in the first eight rows whose offset within the row lies in the 24 bytes from
    // `first`: 0 for the left cell, 24 for the right one.
    auto written = [](std::size_t i, std::size_t first) {
        return i < 8 * 48 && i % 48 >= first && i % 48 < first + 24;
    };
    // Since 48 is a multiple of 3, i % 3 gives the channel in every row, and 1 is green.
    for (std::size_t i = 0; i < pic.buf.size(); ++i) {
        const std::uint8_t want = written(i, 0) ? (i % 3 == 1 ? 135 : 0) : SENTINEL;
        ASSERT_EQ(pic.buf[i], want) << "block (0, 0), byte " << i;
    }
    orvik5::yuv_to_rgb(uniform_tile(235, 128, 128, false), pic.cell(1, 0, 8), false, luts, range_limit);
    for (std::size_t i = 0; i < pic.buf.size(); ++i) {
        // The left cell must still hold its green from the first call, so painting a neighbour may
        // not touch it.
        const std::uint8_t want = written(i, 24) ? 255 : written(i, 0) ? (i % 3 == 1 ? 135 : 0) : SENTINEL;
        ASSERT_EQ(pic.buf[i], want) << "block (1, 0), byte " << i;
    }
}

// The pixels of a tile, cell (bx, by) of a width x height picture, as the
// layout of the mode places them: the reference for the conversions.
Canvas expected_placement(const YuvTile& tile, bool is_422, std::uint64_t width, std::uint64_t height, std::uint64_t bx,
                          std::uint64_t by) {
    Canvas want(width, height);
    const unsigned s = is_422 ? 16 : 8;
    for (unsigned r = 0; r < s; ++r) {
        for (unsigned col = 0; col < s; ++col) {
            const std::uint64_t x = s * bx + col, y = s * by + r;
            // Skipped pixels leave the sentinel in place, so the result also states which bytes
            // must stay unwritten.
            if (x >= width || y >= height) continue;
            if (is_422) {
                // Luma is stored as four 8 x 8 blocks, left to right and then top to bottom, while
                // one chroma sample covers 2 x 2 pixels. At r = 9, col = 10, q is 3 and the luma
                // index is 192 + 8 + 2 = 202; ci is 8 * 4 + 5 = 37, giving Cb at 293 and Cr at
                // 357.
                const unsigned q = (col >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                const unsigned ci = 8 * (r / 2) + col / 2;
                want.set(x, y, ref_rgb(tile[64 * q + 8 * (r % 8) + col % 8], tile[256 + ci], tile[320 + ci]));
            } else {
                want.set(x, y, ref_rgb(tile[8 * r + col], tile[64 + 8 * r + col], tile[128 + 8 * r + col]));
            }
        }
    }
    return want;
}

// The position counts cells, not pixels: with width 13 in 4:4:4 mode, bx = 1 starts at column 8
// and five columns fit, whereas bx = 2 with width 16 starts at the edge and nothing is painted.
struct PlacementCase {
    bool is_422;
    std::uint64_t width, height, bx, by;
};

// Cells inside, across the right and bottom edges and wholly outside.
constexpr PlacementCase PLACEMENTS[] = {
    {false, 8, 8, 0, 0},  {false, 16, 16, 1, 1}, {false, 13, 8, 1, 0}, {false, 8, 12, 0, 1}, {false, 13, 12, 1, 1},
    {false, 5, 8, 0, 0},  {false, 5, 3, 0, 0},   {false, 16, 8, 2, 0}, {false, 8, 16, 0, 2}, {true, 16, 16, 0, 0},
    {true, 40, 16, 1, 0}, {true, 24, 16, 1, 0},  {true, 24, 20, 1, 1}, {true, 5, 5, 0, 0},   {true, 20, 32, 1, 1},
    {true, 32, 16, 2, 0}, {true, 1, 1, 0, 0},
};

// Pixels whose column is at or beyond the width, or whose row is at or
// beyond the height, are dropped; nothing wraps into the next row.
TEST_F(Color, PlacementDropsPixelsOutsideThePicture) {
    std::mt19937 rng(99u);
    for (const auto& c : PLACEMENTS) {
        const YuvTile tile = random_tile(rng);
        Canvas pic(c.width, c.height);
        orvik5::yuv_to_rgb(tile, pic.cell(c.bx, c.by, c.is_422 ? 16 : 8), c.is_422, luts, range_limit);
        // Comparing whole buffers covers the untouched pixels and the guard bytes as well as the
        // painted ones.
        EXPECT_EQ(pic.buf, expected_placement(tile, c.is_422, c.width, c.height, c.bx, c.by).buf)
            << (c.is_422 ? "422 " : "444 ") << c.width << "x" << c.height << " cell (" << c.bx << ", " << c.by << ")";
    }
}

// A picture of length 0 has no storage: any write through the null pointer
// would crash.
TEST_F(Color, EmptyPictureReceivesNoWrites) {
    for (bool is_422 : {false, true}) {
        // Zero width and zero height are tried separately, as either one alone must make the
        // clipped cell empty.
        for (const PictureView empty : {PictureView{nullptr, 0, 16}, PictureView{nullptr, 16, 0}}) {
            const orvik5::CellRect cell = orvik5::clip_cell(empty, 0, 0, is_422 ? 16 : 8);
            ASSERT_TRUE(cell.empty());
            orvik5::yuv_to_rgb(YuvTile{}, cell, is_422, luts, range_limit);
        }
    }
}

#if ORVIK5_AVX2
// The AVX2 converter of whole cells gives the bytes of the reference
// conversion in each pixel format, on random tiles in both modes, and
// writes nothing beyond the cell's rows.
template <typename Format>
void compare_cell_converter(const orvik5::ColorLuts& luts, const orvik5::RangeLimit& range_limit) {
    std::mt19937 rng(5u);
    for (bool is_422 : {false, true}) {
        const unsigned s = is_422 ? 16 : 8;
        // The five extra bytes make each row longer than its pixels, so a converter that assumed
        // tightly packed rows would paint in the wrong place. For RGBA in 4:2:2 mode the stride is
        // 3 * 16 * 4 + 5 = 197.
        const std::size_t stride = 3 * s * Format::SIZE + 5;  // rows padded
        for (int trial = 0; trial < 200; ++trial) {
            const YuvTile tile = random_tile(rng);
            // Both buffers start with identical bytes, so the final comparison also catches writes
            // to padding, neighbouring cells or the 64 bytes at the end.
            std::vector<std::uint8_t> got(2 * s * stride + 64, 0xA5), want = got;
            const orvik5::PictureView a(got.data(), 3 * s, 2 * s, orvik5::Layout::rgb, stride);
            orvik5::PictureView view = a;
            view.pixel_size = Format::SIZE;
            // Cell (1, 1) of a picture three cells wide and two high lies wholly inside it. That
            // matters because the AVX2 converter receives just an origin and a stride, with no
            // clipped size.
            const orvik5::CellRect cell = orvik5::clip_cell(view, 1, 1, s);
            orvik5::put_cell_avx2<Format>(tile, cell.origin, cell.stride, is_422);
            // Redirecting the same view keeps the geometry identical for both conversions; just
            // the destination changes.
            view.data = want.data();
            orvik5::paint_tile<Format>(tile, orvik5::clip_cell(view, 1, 1, s), is_422, luts, range_limit);
            ASSERT_EQ(got, want) << (is_422 ? "422" : "444") << " trial " << trial;
        }
    }
}

TEST_F(Color, Avx2CellConverterMatchesTheReference) {
    // The build flag shows only that the code was compiled in; the processor must be asked at run
    // time, before any AVX2 instruction is executed.
    if (!orvik5::cpu_has_avx2()) GTEST_SKIP() << "no AVX2";
    // A failed ASSERT inside the helper returns from that helper alone, so the remaining formats
    // are still compared.
    compare_cell_converter<orvik5::RgbFormat>(luts, range_limit);
    compare_cell_converter<orvik5::BgrFormat>(luts, range_limit);
    compare_cell_converter<orvik5::RgbaFormat>(luts, range_limit);
    compare_cell_converter<orvik5::BgraFormat>(luts, range_limit);
    compare_cell_converter<orvik5::LFormat>(luts, range_limit);
}
#endif

}  // namespace
