// Colour conversion: Y, Cb and Cr samples to the picture's RGB.
//
// BT.601 with studio swing, through five tables of integer contributions,
// each entry rounded on its own, and the range limit's clamp. A `YuvTile`
// holds the samples of one cell: in mode 444 an 8 x 8 block each of Y, Cb
// and Cr (at 0, 64, 128); in mode 422 the four 8 x 8 luma blocks of a 16 x 16
// macroblock (top left, top right, bottom left, bottom right at 0, 64, 128,
// 192) and its half-resolution Cb and Cr blocks (at 256, 320). The portable
// conversion and the AVX2 kernels for whole cells give the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "idct.hpp"
#include "picture.hpp"
#include "simd.hpp"

namespace orvik5 {

inline constexpr std::size_t YUV_TILE_LEN = 768;
using YuvTile = std::array<std::uint8_t, YUV_TILE_LEN>;

// Integer contributions of one 8-bit sample to red, green and blue, in 16.16
// fixed point rounded to integers.
struct ColorLuts {
    std::array<std::int32_t, 256> cr_to_r;
    std::array<std::int32_t, 256> cb_to_b;
    std::array<std::int32_t, 256> cr_to_g;
    std::array<std::int32_t, 256> cb_to_g;
    std::array<std::int32_t, 256> luma;
};

ColorLuts build_color_luts();

inline std::size_t clamp_index(std::int32_t i) {
    return static_cast<std::size_t>(std::clamp<std::int32_t>(i, 0, RANGE_LIMIT_LEN - 1));
}

// One pixel's red, green and blue at dst[0..2].
inline void put_pixel(std::uint8_t* dst, std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                      const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::int32_t base = luts.luma[y] + 256;
    dst[0] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cr_to_r[cr])]);
    dst[1] = static_cast<std::uint8_t>(
        range_limit[clamp_index(base + luts.cb_to_g[cb] + luts.cr_to_g[cr])]);
    dst[2] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cb_to_b[cb])]);
}

// The RGB of one Y << 16 | Cb << 8 | Cr colour as red | green << 8 | blue << 16.
inline std::uint32_t packed_rgb(std::uint32_t ycc, const ColorLuts& luts, const RangeLimit& range_limit) {
    std::uint8_t px[3];
    put_pixel(px, static_cast<std::uint8_t>(ycc >> 16), static_cast<std::uint8_t>(ycc >> 8),
              static_cast<std::uint8_t>(ycc), luts, range_limit);
    return std::uint32_t{px[0]} | std::uint32_t{px[1]} << 8 | std::uint32_t{px[2]} << 16;
}

// The reference form: converts a filled tile and writes its pixels inside
// the picture, pixel by pixel.
void yuv_to_rgb(const YuvTile& tile, const CellRect& cell, bool is_422, const ColorLuts& luts,
                const RangeLimit& range_limit);

#if ORVIK5_AVX2
// Converts a whole tile and writes all of its 16 x 16 (is_422) or 8 x 8
// pixels from dst, rows `stride` bytes apart.
ORVIK5_TARGET_AVX2 void put_cell_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride, bool is_422);
#endif

}  // namespace orvik5
