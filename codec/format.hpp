// The constants of the frame format, as the core holds them: the modes and
// their cells, the block flags, the block limit, the fixed-point constants
// of the colour conversion and the inverse DCT, and the Huffman codes. The C++ twin of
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

inline constexpr std::int32_t IDCT_SQRT2 = 362;             // 1.414213562
inline constexpr std::int32_t IDCT_1_847759065 = 473;       // 1.847759065
inline constexpr std::int32_t IDCT_1_082392200 = 277;       // 1.082392200
inline constexpr std::int32_t IDCT_NEG_2_613125930 = -669;  // -2.613125930
inline constexpr unsigned IDCT_FRACTION_BITS = 8;

// ---------------------------------------------------------------------------
// The Huffman codes: code counts per length 1..16 (entry 0 unused) and
// symbols, in canonical order, of the four standard baseline tables.
// clang-format off
inline constexpr std::array<std::uint32_t, 17> DC_LUMA_COUNTS = {0, 0, 1, 5, 1, 1, 1, 1, 1,
                                                          1, 0, 0, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint32_t, 17> DC_CHROMA_COUNTS = {0, 0, 3, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 0, 0, 0, 0, 0};
inline constexpr std::array<std::uint32_t, 17> AC_LUMA_COUNTS = {0, 0, 2, 1, 3, 3, 2, 4, 3,
                                                          5, 5, 4, 4, 0, 0, 1, 0x7d};
inline constexpr std::array<std::uint32_t, 17> AC_CHROMA_COUNTS = {0, 0, 2, 1, 2, 4, 4, 3, 4,
                                                            7, 5, 4, 4, 0, 1, 2, 0x77};
// clang-format on

inline constexpr std::array<std::uint8_t, 12> DC_SYMBOLS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

inline constexpr std::array<std::uint8_t, 162> AC_LUMA_SYMBOLS = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

inline constexpr std::array<std::uint8_t, 162> AC_CHROMA_SYMBOLS = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

}  // namespace orvik5
