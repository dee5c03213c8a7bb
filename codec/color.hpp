// Colour conversion: Y, Cb and Cr samples to the picture's pixels.
//
// BT.601 with studio swing, through five tables of integer contributions,
// each entry rounded on its own, and the range limit's clamp; the pixels
// are then laid out in the picture's format (pixel_format.hpp), and a grey
// picture takes the luma's entry alone. A `YuvTile`
// holds the samples of one cell: in mode 444 an 8 x 8 block each of Y, Cb
// and Cr (at 0, 64, 128); in mode 422 the four 8 x 8 luma blocks of a 16 x 16
// macroblock (top left, top right, bottom left, bottom right at 0, 64, 128,
// 192) and its half-resolution Cb and Cr blocks (at 256, 320). The portable
// conversion and the AVX2 converters of whole cells give the same bytes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "format.hpp"
#include "idct.hpp"
#include "picture.hpp"
#include "pixel_format.hpp"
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

void build_color_luts(ColorLuts& t);

[[gnu::always_inline]] inline std::size_t clamp_index(std::int32_t i) {
    return static_cast<std::size_t>(std::clamp<std::int32_t>(i, 0, RANGE_LIMIT_LEN - 1));
}

// One pixel of the format, packed (byte i at bits 8 i): red, green and blue
// each from its index into the range limit, or for grey the luma's alone.
template <typename Format>
[[gnu::always_inline]] inline std::uint32_t pixel_of(std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                                                     const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::int32_t base = luts.luma[y] + 256;
    if constexpr (Format::GREY) {
        return range_limit[clamp_index(base)] & 0xFFu;
    } else {
        const std::uint32_t r = range_limit[clamp_index(base + luts.cr_to_r[cr])] & 0xFFu;
        const std::uint32_t g = range_limit[clamp_index(base + luts.cb_to_g[cb] + luts.cr_to_g[cr])] & 0xFFu;
        const std::uint32_t b = range_limit[clamp_index(base + luts.cb_to_b[cb])] & 0xFFu;
        return Format::pack(r, g, b);
    }
}

// The same for one Y << 16 | Cb << 8 | Cr colour.
template <typename Format>
[[gnu::always_inline]] inline std::uint32_t packed_pixel(std::uint32_t ycc, const ColorLuts& luts,
                                                         const RangeLimit& range_limit) {
    return pixel_of<Format>(static_cast<std::uint8_t>(ycc >> 16), static_cast<std::uint8_t>(ycc >> 8),
                            static_cast<std::uint8_t>(ycc), luts, range_limit);
}

// A colour converted before and its packed pixel in a walk's format: a
// painter converts a colour again only when it is not the one kept.
struct PixelMemo {
    static constexpr std::uint32_t NO_YCC = 1u << 24;  // no colour: every colour has 24 bits
    std::uint32_t ycc = NO_YCC;
    std::uint32_t pixel = 0;
};

// packed_pixel through the memo.
template <typename Format>
[[gnu::always_inline]] inline std::uint32_t memo_pixel(PixelMemo& memo, std::uint32_t ycc, const ColorLuts& luts,
                                                       const RangeLimit& range_limit) {
    if (memo.ycc != ycc) {
        memo.ycc = ycc;
        memo.pixel = packed_pixel<Format>(ycc, luts, range_limit);
    }
    return memo.pixel;
}

// The reference form: converts a filled tile and writes its pixels inside
// the picture, pixel by pixel.
template <typename Format>
void paint_tile(const YuvTile& tile, const CellRect& cell, bool is_422, const ColorLuts& luts,
                const RangeLimit& range_limit) {
    for (std::size_t r = 0; r < cell.rows; ++r) {
        std::uint8_t* dst = cell.origin + r * cell.stride;
        for (std::size_t c = 0; c < cell.cols; ++c, dst += Format::SIZE) {
            std::size_t yi, ci;
            if (is_422) {
                const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                yi = 64 * quarter + 8 * (r % 8) + (c % 8);
                ci = 256 + 8 * (r / 2) + (c / 2);
            } else {
                yi = 8 * r + c;
                ci = 64 + 8 * r + c;
            }
            // Every index below 384; cell.rows and cell.cols at most the cell's side.
            store_pixel<Format>(
                dst, pixel_of<Format>(tile[yi & 511], tile[ci & 511], tile[(ci + 64) & 511], luts, range_limit));
        }
    }
}

// paint_tile for RGB pictures.
void yuv_to_rgb(const YuvTile& tile, const CellRect& cell, bool is_422, const ColorLuts& luts,
                const RangeLimit& range_limit);

#if ORVIK5_AVX2
namespace color_avx2 {

// Colour conversion of whole cells, 16 pixels per 128-bit half. The five
// tables are computed rather than looked up, each entry exactly:
// with c = Cb - 128 or Cr - 128 and K the table's factor over 256
// (409, 516, -208, -100), ((c * K * 256 + 32768) >> 16) is
// floor((c * 128 * K + 2^14) / 2^15), which is what the rounding high
// multiply _mm256_mulhrs_epi16 gives for c * 128 and K. With t = Y - 16,
// ((t * 76284 + 32768) >> 16) is t + floor((t * 5374 + 2^14) / 2^15), as
// 76284 = 65536 + 2 * 5374 (LUMA_EXCESS). The sums stay within -223..534, so the clamp of
// RangeLimit (0 at or below index 256, 255 from 511 up to 895) is the
// saturating pack to bytes.
struct Contributions {
    __m256i r, g, b;  // added to the luma of each pixel
};

ORVIK5_TARGET_AVX2 inline __m256i luma_avx2(__m256i y) {
    const __m256i t = _mm256_sub_epi16(y, _mm256_set1_epi16(LUMA_OFFSET));
    return _mm256_add_epi16(t, _mm256_mulhrs_epi16(t, _mm256_set1_epi16(LUMA_EXCESS)));
}

ORVIK5_TARGET_AVX2 inline Contributions chroma_avx2(__m256i cb, __m256i cr) {
    const __m256i c128 = _mm256_set1_epi16(CHROMA_OFFSET);
    const __m256i b = _mm256_slli_epi16(_mm256_sub_epi16(cb, c128), 7);
    const __m256i r = _mm256_slli_epi16(_mm256_sub_epi16(cr, c128), 7);
    return {_mm256_mulhrs_epi16(r, _mm256_set1_epi16(chroma_factor_over_256(CR_TO_R))),
            _mm256_add_epi16(_mm256_mulhrs_epi16(b, _mm256_set1_epi16(chroma_factor_over_256(CB_TO_G))),
                             _mm256_mulhrs_epi16(r, _mm256_set1_epi16(chroma_factor_over_256(CR_TO_G)))),
            _mm256_mulhrs_epi16(b, _mm256_set1_epi16(chroma_factor_over_256(CB_TO_B)))};
}

// What spreads 16 red, green and blue bytes over 48 bytes of interleaved
// RGB (in each 128-bit half: 16 pixels there). Output byte g (0..47) is
// channel g % 3, and within its part g / 16 at offset g % 16. For one
// channel, the offsets of its 16 bytes are all different (3 and 16 have no
// common factor), so one byte shuffle per channel puts every byte at its
// offset, and each part then takes each offset from the channel that owns
// it there: two blends.
struct RgbShuffles {
    std::uint8_t channel[3][32];  // [channel][offset]: the source byte, twice: one per half
    std::uint8_t green[3][32];    // [part][offset]: 0x80 where the part takes green
    std::uint8_t blue[3][32];     // [part][offset]: 0x80 where it takes blue
};

// The shuffles for source positions source(g) (0..15, of output byte g's
// channel vector).
template <typename Source>
constexpr RgbShuffles make_rgb_shuffles(Source source) {
    RgbShuffles s{};
    for (unsigned g = 0; g < 48; ++g) {
        for (unsigned half = 0; half < 2; ++half) {
            const unsigned at = 16 * half + g % 16;
            s.channel[g % 3][at] = static_cast<std::uint8_t>(source(g));
            s.green[g / 16][at] = g % 3 == 1 ? 0x80 : 0;
            s.blue[g / 16][at] = g % 3 == 2 ? 0x80 : 0;
        }
    }
    return s;
}

// Plain pixel order: output byte g belongs to pixel g / 3.
constexpr RgbShuffles RGB_SHUFFLES = make_rgb_shuffles([](unsigned g) { return g / 3; });

// 32 bytes from p.
ORVIK5_TARGET_AVX2 inline __m256i load_32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Red, green and blue bytes (16 pixels in each half) to three vectors of
// interleaved RGB: part j of each half is bytes 16 j .. 16 j + 15 of its 48,
// the pixels taken in the order that `shuffles` was made for.
ORVIK5_TARGET_AVX2 inline void interleave_avx2(const RgbShuffles& shuffles, __m256i r, __m256i g, __m256i b,
                                               __m256i out[3]) {
    const __m256i r_at = _mm256_shuffle_epi8(r, load_32(shuffles.channel[0]));
    const __m256i g_at = _mm256_shuffle_epi8(g, load_32(shuffles.channel[1]));
    const __m256i b_at = _mm256_shuffle_epi8(b, load_32(shuffles.channel[2]));
    for (unsigned part = 0; part < 3; ++part) {
        out[part] = _mm256_blendv_epi8(_mm256_blendv_epi8(r_at, g_at, load_32(shuffles.green[part])), b_at,
                                       load_32(shuffles.blue[part]));
    }
}

// 16 bytes widened to 16-bit lanes.
ORVIK5_TARGET_AVX2 inline __m256i load_16_wide(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Shuffles for put_cell_422_avx2: in each half, the red, green or blue
// bytes of two half rows come as their even pixels (row a: bytes 0..3, row
// b: 4..7) and then their odd ones (row a: 8..11, row b: 12..15); part j
// of the 48 bytes of RGB (row a's 24, then row b's) takes, for channel ch,
// the byte of each output position g = 16 j + i with g % 3 == ch.
constexpr RgbShuffles RGB_SHUFFLES_422 = make_rgb_shuffles([](unsigned g) {
    const unsigned row = g / 24, px = (g % 24) / 3;
    return (px % 2) * 8 + row * 4 + px / 2;
});

// The contributions of a macroblock's chroma row to its two pixel rows: each
// of the row's eight samples covers two pixels of each, so in a 422 vector
// samples 0..3 come twice in the low half (for the left halves of both
// rows) and 4..7 twice in the high half. They are computed for two chroma
// rows at once, one in each half (`Quads` picks the row: 0x50 the low,
// 0xFA the high), and then spread.
template <int Quads>
ORVIK5_TARGET_AVX2 inline Contributions chroma_row_422(const Contributions& two_rows) {
    return {_mm256_permute4x64_epi64(two_rows.r, Quads), _mm256_permute4x64_epi64(two_rows.g, Quads),
            _mm256_permute4x64_epi64(two_rows.b, Quads)};
}

// The channel vectors in the order of the format's bytes (alpha all 255).
template <std::size_t Size>
struct Channels {
    __m256i v[Size];
    const __m256i& operator[](std::size_t i) const { return v[i]; }
};

template <typename Format>
ORVIK5_TARGET_AVX2 inline Channels<Format::SIZE> in_byte_order(__m256i red, __m256i green, __m256i blue) {
    Channels<Format::SIZE> ch{};
    ch.v[Format::RED] = red;
    ch.v[Format::GREEN] = green;
    ch.v[Format::BLUE] = blue;
    if constexpr (Format::ALPHA != NO_CHANNEL) ch.v[Format::ALPHA] = _mm256_set1_epi8(static_cast<char>(0xFF));
    return ch;
}

// Four-byte pixels from red, green and blue bytes that hold, in each half,
// 8 pixels of one run in their low 8 bytes and 8 of another in their high 8:
// run a (low half, low bytes), b (high half, low bytes), c (low half, high
// bytes), d (high half, high bytes). The channels go to their bytes of the
// format, alpha is 255; each run is written as 32 bytes.
template <typename Format>
ORVIK5_TARGET_AVX2 inline void store_four_byte_rows(__m256i red, __m256i green, __m256i blue, std::uint8_t* a,
                                                    std::uint8_t* b, std::uint8_t* c, std::uint8_t* d) {
    static_assert(Format::SIZE == 4);
    const auto ch = in_byte_order<Format>(red, green, blue);
    const __m256i lo01 = _mm256_unpacklo_epi8(ch[0], ch[1]), lo23 = _mm256_unpacklo_epi8(ch[2], ch[3]);
    const __m256i hi01 = _mm256_unpackhi_epi8(ch[0], ch[1]), hi23 = _mm256_unpackhi_epi8(ch[2], ch[3]);
    // Pixels 0..3 and 4..7 of the rows in each half.
    const __m256i ab0 = _mm256_unpacklo_epi16(lo01, lo23), ab1 = _mm256_unpackhi_epi16(lo01, lo23);
    const __m256i cd0 = _mm256_unpacklo_epi16(hi01, hi23), cd1 = _mm256_unpackhi_epi16(hi01, hi23);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), _mm256_permute2x128_si256(ab0, ab1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), _mm256_permute2x128_si256(ab0, ab1, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), _mm256_permute2x128_si256(cd0, cd1, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permute2x128_si256(cd0, cd1, 0x31));
}

// The grey of an 8 x 8 luma block: its 64 samples, 32 at a time, through the
// luma's entry and the clamp of the saturating pack; rows `stride` apart.
ORVIK5_TARGET_AVX2 inline void put_grey_block_avx2(const std::uint8_t* y, std::uint8_t* dst, std::size_t stride) {
    for (std::size_t half = 0; half < 2; ++half) {
        const std::uint8_t* s = y + 32 * half;
        const __m256i packed = _mm256_packus_epi16(luma_avx2(load_16_wide(s)), luma_avx2(load_16_wide(s + 16)));
        // The pack interleaves the halves: rows 0, 2 in the low half, 1, 3 in the high.
        const __m128i low = _mm256_castsi256_si128(packed), high = _mm256_extracti128_si256(packed, 1);
        std::uint8_t* row = dst + 4 * half * stride;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row), low);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + stride), high);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 2 * stride), _mm_unpackhi_epi64(low, low));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + 3 * stride), _mm_unpackhi_epi64(high, high));
    }
}

// In each half of a 422 vector, the bytes of two half rows in pixel order
// (row a: bytes 0..7, row b: 8..15) from their even pixels then odd ones.
constexpr std::array<std::uint8_t, 32> NATURAL_422 = [] {
    std::array<std::uint8_t, 32> m{};
    for (unsigned i = 0; i < 32; ++i) {
        const unsigned row = (i % 16) / 8, px = i % 8;
        m[i] = static_cast<std::uint8_t>((px % 2) * 8 + row * 4 + px / 2);
    }
    return m;
}();

// A 16 x 16 macroblock, two pixel rows (one chroma row) at a time. The two
// rows of each luma quarter are 16 contiguous bytes, so one vector holds
// the left halves of both rows (low half) and their right halves (high
// half); its 16-bit lanes split into even pixels (AND) and odd ones
// (shift) without a shuffle, and each chroma sample, which covers one even
// and one odd pixel, is added to both as it is. The chroma's contributions
// are computed for two of its rows at once (see chroma_row_422).
template <typename Format>
ORVIK5_TARGET_AVX2 inline void put_cell_422_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    if constexpr (Format::GREY) {
        for (std::size_t q = 0; q < 4; ++q)
            put_grey_block_avx2(t + 64 * q, dst + (q / 2) * 8 * stride + (q % 2) * 8, stride);
        return;
    } else {
        const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
        Contributions two_rows{};
#pragma GCC unroll 8
        for (std::size_t j = 0; j < 8; ++j) {
            if (j % 2 == 0) two_rows = chroma_avx2(load_16_wide(t + 256 + 8 * j), load_16_wide(t + 320 + 8 * j));
            const Contributions c = j % 2 == 0 ? chroma_row_422<0x50>(two_rows) : chroma_row_422<0xFA>(two_rows);
            const std::size_t r = 2 * j;
            const std::uint8_t* y = t + (r >= 8 ? 128 : 0) + 8 * (r % 8);  // left quarter; right at +64
            const __m256i both =
                _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 64)), 1);
            const __m256i even = luma_avx2(_mm256_and_si256(both, low_bytes));
            const __m256i odd = luma_avx2(_mm256_srli_epi16(both, 8));
            const __m256i red = _mm256_packus_epi16(_mm256_add_epi16(even, c.r), _mm256_add_epi16(odd, c.r));
            const __m256i green = _mm256_packus_epi16(_mm256_add_epi16(even, c.g), _mm256_add_epi16(odd, c.g));
            const __m256i blue = _mm256_packus_epi16(_mm256_add_epi16(even, c.b), _mm256_add_epi16(odd, c.b));
            std::uint8_t* a = dst + r * stride;
            std::uint8_t* b = a + stride;
            if constexpr (Format::SIZE == 4) {
                // In pixel order, each half holds 8 pixels of row a, then 8 of row b.
                const __m256i order = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(NATURAL_422.data()));
                store_four_byte_rows<Format>(_mm256_shuffle_epi8(red, order), _mm256_shuffle_epi8(green, order),
                                             _mm256_shuffle_epi8(blue, order), a, a + 32, b, b + 32);
            } else {
                static_assert(Format::SIZE == 3);
                const auto ch = in_byte_order<Format>(red, green, blue);
                __m256i out[3];
                interleave_avx2(RGB_SHUFFLES_422, ch[0], ch[1], ch[2], out);
                // Each half holds 24 bytes of row r and then 24 of row r + 1: the
                // low half for pixels 0..7, the high half for pixels 8..15.
                const __m128i p1_high = _mm256_extracti128_si256(out[1], 1);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(a), _mm256_castsi256_si128(out[0]));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(a + 16), _mm256_castsi256_si128(out[1]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(a + 24), _mm256_extracti128_si256(out[0], 1));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(a + 40), p1_high);
                const __m128i p1_low = _mm256_castsi256_si128(out[1]);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(b), _mm_unpackhi_epi64(p1_low, p1_low));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 8), _mm256_castsi256_si128(out[2]));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(b + 24), _mm_unpackhi_epi64(p1_high, p1_high));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(b + 32), _mm256_extracti128_si256(out[2], 1));
            }
        }
    }
}

// An 8 x 8 block, four rows at a time: each 16-bit vector holds two rows,
// and after packing each half holds rows r and r + 2 (low) or r + 1 and
// r + 3 (high), 8 pixels each.
template <typename Format>
ORVIK5_TARGET_AVX2 inline void put_cell_444_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    if constexpr (Format::GREY) {
        put_grey_block_avx2(t, dst, stride);
        return;
    } else {
        for (std::size_t r = 0; r < 8; r += 4) {
            const std::uint8_t* y = t + 8 * r;
            const __m256i y01 = luma_avx2(load_16_wide(y)), y23 = luma_avx2(load_16_wide(y + 16));
            const Contributions c01 = chroma_avx2(load_16_wide(y + 64), load_16_wide(y + 128));
            const Contributions c23 = chroma_avx2(load_16_wide(y + 80), load_16_wide(y + 144));
            const __m256i red = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.r), _mm256_add_epi16(y23, c23.r));
            const __m256i green = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.g), _mm256_add_epi16(y23, c23.g));
            const __m256i blue = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.b), _mm256_add_epi16(y23, c23.b));
            std::uint8_t* row = dst + r * stride;
            if constexpr (Format::SIZE == 4) {
                store_four_byte_rows<Format>(red, green, blue, row, row + stride, row + 2 * stride, row + 3 * stride);
                continue;
            } else {
                static_assert(Format::SIZE == 3);
                const auto ch = in_byte_order<Format>(red, green, blue);
                __m256i out[3];
                interleave_avx2(RGB_SHUFFLES, ch[0], ch[1], ch[2], out);
                for (unsigned half = 0; half < 2; ++half) {
                    const __m128i p0 = half ? _mm256_extracti128_si256(out[0], 1) : _mm256_castsi256_si128(out[0]);
                    const __m128i p1 = half ? _mm256_extracti128_si256(out[1], 1) : _mm256_castsi256_si128(out[1]);
                    const __m128i p2 = half ? _mm256_extracti128_si256(out[2], 1) : _mm256_castsi256_si128(out[2]);
                    std::uint8_t* first = row + half * stride;  // row r or r + 1
                    std::uint8_t* second = first + 2 * stride;  // row r + 2 or r + 3
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(first), p0);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), p1);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_unpackhi_epi64(p1, p1));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(second + 8), p2);
                }
            }
        }
    }
}

}  // namespace color_avx2

// Converts a whole tile and writes all of its 16 x 16 (is_422) or 8 x 8
// pixels from dst, rows `stride` bytes apart. Out of line: the frame walk's
// registers stay its own.
template <typename Format>
[[gnu::noinline]] ORVIK5_TARGET_AVX2 void put_cell_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride,
                                                        bool is_422) {
    if (is_422) {
        color_avx2::put_cell_422_avx2<Format>(tile, dst, stride);
    } else {
        color_avx2::put_cell_444_avx2<Format>(tile, dst, stride);
    }
}
#endif  // ORVIK5_AVX2

}  // namespace orvik5
