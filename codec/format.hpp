// The constants of the frame format, as the core holds them: the modes and
// their cells, the block flags, the block limit, and the fixed-point
// constants of the colour conversion and the inverse DCT. The C++ twin of
// src/quell_bridge/format.py; the format_constants test compares the two.
//
// Every form of a kernel (portable, AVX2, reference) takes its constants
// from here, so that they cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace orvik5 {

// ---------------------------------------------------------------------------
// Modes: the frame's mode word, and the side of a cell of its grid.

inline constexpr std::uint16_t MODE_422 = 422;  // 16 x 16 cells, half-resolution chroma
inline constexpr std::uint16_t MODE_444 = 444;  // 8 x 8 cells, full-resolution chroma
inline constexpr std::uint64_t CELL_422 = 16;
inline constexpr std::uint64_t CELL_444 = 8;

// The side of a cell of the grid in pixels.
constexpr std::uint64_t cell_size(std::uint16_t mode) noexcept { return mode == MODE_422 ? CELL_422 : CELL_444; }

// The number of `d`-pixel cells that cover `n` pixels.
constexpr std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) noexcept { return n / d + (n % d != 0); }

// ---------------------------------------------------------------------------
// Block flags: the top four bits of each block. An explicit kind is its
// running kind with the EXPLICIT bit set, and carries its cell's column and
// row after the flag, 8 bits each.

inline constexpr std::uint32_t EXPLICIT = 1u << 3;

enum BlockFlag : std::uint32_t {
    DCT = 0,
    DCT_LOW = 4,
    VQ1 = 5,
    VQ2 = 6,
    VQ4 = 7,
    DCT_AT = DCT | EXPLICIT,
    FRAME_END = 9,
    DCT_LOW_AT = DCT_LOW | EXPLICIT,
    VQ1_AT = VQ1 | EXPLICIT,
    VQ2_AT = VQ2 | EXPLICIT,
    VQ4_AT = VQ4 | EXPLICIT,
};

// The flag values that name no block kind: a frame that holds one fails.
inline constexpr std::array<std::uint32_t, 5> INVALID_FLAGS = {1, 2, 3, 10, 11};

inline constexpr std::uint32_t MAX_EXPLICIT = 255;  // the largest column or row an explicit block names

// ---------------------------------------------------------------------------
// The block limit: a frame may hold at most block_limit + 1 flags, the last
// of which must be FRAME_END.

inline constexpr std::uint64_t BLOCK_LIMIT_MIN = 4096;

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? ~std::uint64_t{0} : r;
}

// The highest block number that the walk of a frame of this size reaches:
// the pixel count over 64, but never fewer than the cells of the grid, so
// that a frame can paint every cell of a picture whose size is not a
// multiple of the cell size.
constexpr std::uint64_t block_limit(std::uint64_t width, std::uint64_t height, std::uint16_t mode) noexcept {
    const std::uint64_t cell = cell_size(mode);
    const std::uint64_t cells = saturating_mul(ceil_div(width, cell), ceil_div(height, cell));
    return std::max({BLOCK_LIMIT_MIN, saturating_mul(width, height) >> 6, cells});
}

// ---------------------------------------------------------------------------
// Colour conversion, BT.601 with studio swing: the contribution of a sample
// s to a channel is ((s - offset) * factor + COLOR_ROUND) >> 16, with the
// factors in 16.16 fixed point; red = luma + cr_to_r, green = luma +
// cb_to_g + cr_to_g, blue = luma + cb_to_b, each clamped to 0..255.

inline constexpr unsigned COLOR_FRACTION_BITS = 16;
inline constexpr std::int32_t COLOR_ROUND = 1 << (COLOR_FRACTION_BITS - 1);
inline constexpr std::int32_t CR_TO_R = 104704;  // 1.59765625 = 409 / 256
inline constexpr std::int32_t CB_TO_B = 132096;  // 2.015625 = 516 / 256
inline constexpr std::int32_t CR_TO_G = -53248;  // -0.8125 = -208 / 256
inline constexpr std::int32_t CB_TO_G = -25600;  // -0.390625 = -100 / 256
inline constexpr std::int32_t LUMA = 76284;      // 1.164
inline constexpr std::int32_t CHROMA_OFFSET = 128;
inline constexpr std::int32_t LUMA_OFFSET = 16;

// One entry of a colour table: the rounded contribution of `sample`
// (arithmetic shift: rounding toward minus infinity).
constexpr std::int32_t color_contribution(std::int32_t sample, std::int32_t factor, std::int32_t offset) noexcept {
    return ((sample - offset) * factor + COLOR_ROUND) >> COLOR_FRACTION_BITS;
}

// The chroma factors are multiples of 256: K / 256 fits a 16-bit lane, in
// which the AVX2 kernels compute the tables' entries exactly.
constexpr std::int16_t chroma_factor_over_256(std::int32_t factor) noexcept {
    return static_cast<std::int16_t>(factor / 256);
}
static_assert(CR_TO_R % 256 == 0 && CB_TO_B % 256 == 0 && CR_TO_G % 256 == 0 && CB_TO_G % 256 == 0);
// LUMA = 65536 + 2 * LUMA_EXCESS: the luma entry is t + the rounded product
// of t and LUMA_EXCESS in 1.15 fixed point (t = Y - 16).
inline constexpr std::int16_t LUMA_EXCESS = (LUMA - 65536) / 2;
static_assert(LUMA == 65536 + 2 * LUMA_EXCESS);

// ---------------------------------------------------------------------------
// The inverse DCT's multipliers, in 8-bit fractions: the rotations of the
// AAN butterflies.

inline constexpr std::int32_t IDCT_SQRT2 = 362;               // 1.414213562
inline constexpr std::int32_t IDCT_1_847759065 = 473;         // 1.847759065
inline constexpr std::int32_t IDCT_1_082392200 = 277;         // 1.082392200
inline constexpr std::int32_t IDCT_NEG_2_613125930 = -669;    // -2.613125930
inline constexpr unsigned IDCT_FRACTION_BITS = 8;

}  // namespace orvik5
