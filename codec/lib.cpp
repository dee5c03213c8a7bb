#include "lib.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "check.hpp"


namespace orvik5 {

// ===========================================================================
// Colour conversion and tile placement

RangeLimit build_range_limit() {
    // Entry 256 + v holds v for v in 0..255; below that everything is 0 and
    // the next 384 entries are 255. Entries 384..1407, indexed by a masked
    // 10-bit IDCT result, add the level shift of 128 and clamp.
    RangeLimit t{};
    for (unsigned v = 0; v < 256; ++v) t[256 + v] = static_cast<std::uint16_t>(v);
    for (unsigned i = 512; i < 896; ++i) t[i] = 255;
    for (unsigned v = 0; v < 128; ++v) t[1280 + v] = static_cast<std::uint16_t>(v);
    return t;
}

ColorLuts build_color_luts() {
    // 16.16 fixed point; every entry rounds on its own (+0.5, then floor).
    ColorLuts t{};
    for (std::size_t i = 0; i < 256; ++i) {
        const std::int32_t c = static_cast<std::int32_t>(i) - 128;
        const std::int32_t y = static_cast<std::int32_t>(i) - 16;
        t.cr_to_r[i] = (c * 104704 + 32768) >> 16;  // 1.59765625
        t.cb_to_b[i] = (c * 132096 + 32768) >> 16;  // 2.015625
        t.cr_to_g[i] = (c * -53248 + 32768) >> 16;  // -0.8125
        t.cb_to_g[i] = (c * -25600 + 32768) >> 16;  // -0.390625
        t.luma[i] = (y * 76284 + 32768) >> 16;      // 1.164
    }
    return t;
}

namespace {

inline std::size_t clamp_index(std::int32_t i) {
    return static_cast<std::size_t>(std::clamp<std::int32_t>(i, 0, RANGE_LIMIT_LEN - 1));
}

inline void put_pixel(std::uint8_t* dst, std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                      const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::int32_t base = luts.luma[y] + 256;
    dst[0] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cr_to_r[cr])]);
    dst[1] = static_cast<std::uint8_t>(
        range_limit[clamp_index(base + luts.cb_to_g[cb] + luts.cr_to_g[cr])]);
    dst[2] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cb_to_b[cb])]);
}

}  // namespace

void yuv_to_rgb(const YuvTile& tile, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                bool is_422, const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::uint64_t size = is_422 ? 16 : 8;
    const std::uint64_t x0 = bx * size;
    const std::uint64_t y0 = by * size;
    // Cell positions are at most 255 or inside the grid, so these products
    // cannot wrap for any picture that fits in memory; the comparisons below
    // keep every write inside the picture regardless.
    if (x0 >= picture.width || y0 >= picture.height) return;
    const std::uint64_t cols = std::min(size, picture.width - x0);
    const std::uint64_t rows = std::min(size, picture.height - y0);
    const std::uint64_t stride = picture.width * 3;
    std::uint8_t* origin = picture.data + (y0 * picture.width + x0) * 3;

    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint8_t* dst = origin + r * stride;
        for (std::uint64_t c = 0; c < cols; ++c, dst += 3) {
            std::size_t yi, ci;
            if (is_422) {
                const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                yi = 64 * quarter + 8 * (r % 8) + (c % 8);
                ci = 256 + 8 * (r / 2) + (c / 2);
            } else {
                yi = 8 * r + c;
                ci = 64 + 8 * r + c;
            }
            put_pixel(dst, tile[yi], tile[ci], tile[ci + 64], luts, range_limit);
        }
    }
}

#if ORVIK5_AVX2

namespace {

// Colour conversion of whole cells, 16 pixels per 128-bit half. The five
// tables are computed rather than looked up, each entry exactly:
// with c = Cb - 128 or Cr - 128 and K the table's factor over 256
// (409, 516, -208, -100), ((c * K * 256 + 32768) >> 16) is
// floor((c * 128 * K + 2^14) / 2^15), which is what the rounding high
// multiply _mm256_mulhrs_epi16 gives for c * 128 and K. With t = Y - 16,
// ((t * 76284 + 32768) >> 16) is t + floor((t * 5374 + 2^14) / 2^15), as
// 76284 = 65536 + 2 * 5374. The sums stay within -223..534, so the clamp of
// RangeLimit (0 at or below index 256, 255 from 511 up to 895) is the
// saturating pack to bytes.
struct Contributions {
    __m256i r, g, b;  // added to the luma of each pixel
};

ORVIK5_TARGET_AVX2 inline __m256i luma_avx2(__m256i y) {
    const __m256i t = _mm256_sub_epi16(y, _mm256_set1_epi16(16));
    return _mm256_add_epi16(t, _mm256_mulhrs_epi16(t, _mm256_set1_epi16(5374)));
}

ORVIK5_TARGET_AVX2 inline Contributions chroma_avx2(__m256i cb, __m256i cr) {
    const __m256i c128 = _mm256_set1_epi16(128);
    const __m256i b = _mm256_slli_epi16(_mm256_sub_epi16(cb, c128), 7);
    const __m256i r = _mm256_slli_epi16(_mm256_sub_epi16(cr, c128), 7);
    return {_mm256_mulhrs_epi16(r, _mm256_set1_epi16(409)),
            _mm256_add_epi16(_mm256_mulhrs_epi16(b, _mm256_set1_epi16(-100)),
                             _mm256_mulhrs_epi16(r, _mm256_set1_epi16(-208))),
            _mm256_mulhrs_epi16(b, _mm256_set1_epi16(516))};
}

// Byte shuffles that spread 16 red, green or blue bytes over 48 bytes of
// interleaved RGB: part j (0..2) of the output takes, for channel ch, the
// bytes at positions i with (16 j + i) % 3 == ch from pixel (16 j + i) / 3.
struct RgbShuffles {
    std::uint8_t mask[3][3][32];  // [part][channel][byte], twice: one per half
};

// The shuffles for output bytes g = 16 part + i (i taken modulo 16 in each
// half): channel ch supplies the byte when g % 3 == ch, from the source
// position source(g) of its 16 bytes; the other positions stay zero (0x80).
template <typename Source>
constexpr RgbShuffles make_rgb_shuffles(Source source) {
    RgbShuffles s{};
    for (unsigned part = 0; part < 3; ++part) {
        for (unsigned ch = 0; ch < 3; ++ch) {
            for (unsigned i = 0; i < 32; ++i) {
                const unsigned g = 16 * part + i % 16;
                s.mask[part][ch][i] = static_cast<std::uint8_t>(g % 3 == ch ? source(g) : 0x80);
            }
        }
    }
    return s;
}

// Plain pixel order: output byte g belongs to pixel g / 3.
constexpr RgbShuffles RGB_SHUFFLES = make_rgb_shuffles([](unsigned g) { return g / 3; });

// Red, green and blue bytes (16 pixels in each half) to three vectors of
// interleaved RGB: part j of each half is bytes 16 j .. 16 j + 15 of its 48,
// the pixels taken in the order that `shuffles` was made for.
ORVIK5_TARGET_AVX2 inline void interleave_avx2(const RgbShuffles& shuffles, __m256i r, __m256i g, __m256i b,
                                               __m256i out[3]) {
    for (unsigned part = 0; part < 3; ++part) {
        const auto* m = shuffles.mask[part];
        out[part] = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(r, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m[0]))),
                            _mm256_shuffle_epi8(g, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m[1])))),
            _mm256_shuffle_epi8(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m[2]))));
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

// A row of eight chroma samples in 16-bit lanes, 0..3 twice in the low half
// (for the left halves of two pixel rows) and 4..7 twice in the high half.
ORVIK5_TARGET_AVX2 inline __m256i chroma_row_422(const std::uint8_t* c) {
    return _mm256_permute4x64_epi64(_mm256_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))),
                                    0x50);
}

// A 16 x 16 macroblock, two pixel rows (one chroma row) at a time. The two
// rows of each luma quarter are 16 contiguous bytes, so one vector holds
// the left halves of both rows (low half) and their right halves (high
// half); its 16-bit lanes split into even pixels (AND) and odd ones
// (shift) without a shuffle, and each chroma sample, which covers one even
// and one odd pixel, is added to both as it is.
ORVIK5_TARGET_AVX2 void put_cell_422_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    for (std::size_t j = 0; j < 8; ++j) {
        const std::size_t r = 2 * j;
        const std::uint8_t* y = t + (r >= 8 ? 128 : 0) + 8 * (r % 8);  // left quarter; right at +64
        const __m256i both = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 64)), 1);
        const __m256i even = luma_avx2(_mm256_and_si256(both, low_bytes));
        const __m256i odd = luma_avx2(_mm256_srli_epi16(both, 8));
        const Contributions c = chroma_avx2(chroma_row_422(t + 256 + 8 * j), chroma_row_422(t + 320 + 8 * j));
        const __m256i red = _mm256_packus_epi16(_mm256_add_epi16(even, c.r), _mm256_add_epi16(odd, c.r));
        const __m256i green = _mm256_packus_epi16(_mm256_add_epi16(even, c.g), _mm256_add_epi16(odd, c.g));
        const __m256i blue = _mm256_packus_epi16(_mm256_add_epi16(even, c.b), _mm256_add_epi16(odd, c.b));
        __m256i out[3];
        interleave_avx2(RGB_SHUFFLES_422, red, green, blue, out);
        // Each half holds 24 bytes of row r and then 24 of row r + 1: the
        // low half for pixels 0..7, the high half for pixels 8..15.
        std::uint8_t* a = dst + r * stride;
        std::uint8_t* b = a + stride;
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

// An 8 x 8 block, four rows at a time: each 16-bit vector holds two rows,
// and after packing each half holds rows r and r + 2 (low) or r + 1 and
// r + 3 (high), 24 bytes of RGB each.
ORVIK5_TARGET_AVX2 void put_cell_444_avx2(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    for (std::size_t r = 0; r < 8; r += 4) {
        const std::uint8_t* y = t + 8 * r;
        const __m256i y01 = luma_avx2(load_16_wide(y)), y23 = luma_avx2(load_16_wide(y + 16));
        const Contributions c01 = chroma_avx2(load_16_wide(y + 64), load_16_wide(y + 128));
        const Contributions c23 = chroma_avx2(load_16_wide(y + 80), load_16_wide(y + 144));
        const __m256i red = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.r), _mm256_add_epi16(y23, c23.r));
        const __m256i green = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.g), _mm256_add_epi16(y23, c23.g));
        const __m256i blue = _mm256_packus_epi16(_mm256_add_epi16(y01, c01.b), _mm256_add_epi16(y23, c23.b));
        __m256i out[3];
        interleave_avx2(RGB_SHUFFLES, red, green, blue, out);
        for (unsigned half = 0; half < 2; ++half) {
            const __m128i p0 = half ? _mm256_extracti128_si256(out[0], 1) : _mm256_castsi256_si128(out[0]);
            const __m128i p1 = half ? _mm256_extracti128_si256(out[1], 1) : _mm256_castsi256_si128(out[1]);
            const __m128i p2 = half ? _mm256_extracti128_si256(out[2], 1) : _mm256_castsi256_si128(out[2]);
            std::uint8_t* first = dst + (r + half) * stride;       // row r or r + 1
            std::uint8_t* second = dst + (r + half + 2) * stride;  // row r + 2 or r + 3
            _mm_storeu_si128(reinterpret_cast<__m128i*>(first), p0);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(first + 16), p1);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(second), _mm_unpackhi_epi64(p1, p1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(second + 8), p2);
        }
    }
}

}  // namespace

#endif  // ORVIK5_AVX2

// ===========================================================================
// Vector-quantised blocks

VqState VqState::initial() {
    VqState vq{};
    vq.entry_slot = {0, 1, 2, 3};
    vq.color_cache = {0x008080, 0xFF8000, 0x808080, 0xC08000};
    vq.index_bits = 0;
    return vq;
}

namespace {

// The next 32 bits and dropping bits, for either reader.
inline std::uint32_t next_32(const BitReader& reader) { return reader.window; }
inline void drop(BitReader& reader, std::uint32_t n) { reader.consume_bits(n); }
inline std::uint32_t next_32(WideBitReader& reader) {
    reader.refill();
    return reader.window();
}
inline void drop(WideBitReader& reader, std::uint32_t n) { reader.consume(n); }

template <typename Reader>
void read_vq_entries(Reader& reader, VqState& vq, unsigned count) {
    vq.index_bits = count == 1 ? 0 : count == 2 ? 1 : 2;
    for (unsigned i = 0; i < count; ++i) {
        // Each entry: a "new" bit, a 2-bit slot, and with "new" a 24-bit
        // Y, Cb, Cr colour that replaces the slot's cached one.
        const std::uint32_t v = next_32(reader);
        const std::uint32_t slot = (v >> 29) & 3;
        checked_at(vq.entry_slot, i) = slot;
        if (v >> 31) {
            vq.color_cache[slot] = (v >> 5) & 0xFFFFFF;
            drop(reader, 27);
        } else {
            drop(reader, 3);
        }
    }
}

// The colour of each of the 64 pixel indices, Y << 16 | Cb << 8 | Cr.
using VqColors = std::array<std::uint32_t, 64>;

template <typename Reader>
void read_vq_colors(Reader& reader, const VqState& vq, VqColors& colors) {
    if (vq.index_bits == 0) {
        colors.fill(vq.color_cache[vq.entry_slot[0] & 3]);
        return;
    }
    const std::uint32_t bits = vq.index_bits;
    if constexpr (std::is_same_v<Reader, WideBitReader>) {
        // 32 bits at a time: 32 one-bit or 16 two-bit indices.
        const std::uint32_t per_word = 32 / bits;
        for (std::uint32_t p = 0; p < 64; p += per_word) {
            std::uint32_t w = next_32(reader);
            drop(reader, 32);
            for (std::uint32_t i = 0; i < per_word; ++i, w <<= bits) {
                colors[(p + i) & 63] = vq.color_cache[vq.entry_slot[(w >> (32 - bits)) & 3] & 3];
            }
        }
    } else {
        for (auto& color : colors) {
            const std::uint32_t e = (next_32(reader) >> (32 - bits)) & 3;
            color = vq.color_cache[vq.entry_slot[e] & 3];
            drop(reader, bits);
        }
    }
}

// The tile of a VQ block, in the layout of the mode.
void fill_vq_tile(const VqColors& colors, bool is_422, YuvTile& tile) {
    if (!is_422) {
        for (std::size_t p = 0; p < 64; ++p) {
            tile[p] = static_cast<std::uint8_t>(colors[p] >> 16);
            tile[64 + p] = static_cast<std::uint8_t>(colors[p] >> 8);
            tile[128 + p] = static_cast<std::uint8_t>(colors[p]);
        }
        return;
    }
    // A 16 x 16 cell: index p covers the 2 x 2 pixels at row 2 (p / 8),
    // column 2 (p % 8), which is exactly one half-resolution chroma sample
    // of the macroblock layout.
    for (std::size_t r = 0; r < 16; ++r) {
        for (std::size_t c = 0; c < 16; ++c) {
            const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
            const std::size_t p = 8 * (r / 2) + c / 2;
            tile[64 * quarter + 8 * (r % 8) + (c % 8)] = static_cast<std::uint8_t>(colors[p] >> 16);
        }
    }
    for (std::size_t p = 0; p < 64; ++p) {
        tile[256 + p] = static_cast<std::uint8_t>(colors[p] >> 8);
        tile[320 + p] = static_cast<std::uint8_t>(colors[p]);
    }
}

}  // namespace

void read_vq_header(BitReader& reader, VqState& vq, unsigned count) {
    read_vq_entries(reader, vq, count);
}

void vq_decompress(BitReader& reader, const VqState& vq, std::uint64_t bx, std::uint64_t by,
                   const PictureView& picture, bool is_422, const ColorLuts& luts,
                   const RangeLimit& range_limit) {
    VqColors colors;
    read_vq_colors(reader, vq, colors);
    YuvTile tile{};
    fill_vq_tile(colors, is_422, tile);
    yuv_to_rgb(tile, bx, by, picture, is_422, luts, range_limit);
}

// ===========================================================================
// DCT macroblocks

void decompress_dct(BitReader& reader, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                    const std::array<QuantTable, 4>& quant_tables, unsigned pair,
                    const HuffmanTables& huffman, DcPredictors& dc, bool is_422,
                    const ColorLuts& luts, const RangeLimit& range_limit) {
    const QuantTable& luma_q = checked_at(quant_tables, pair);
    const QuantTable& chroma_q = checked_at(quant_tables, pair + 1);
    CoefBuffer coefs{};
    YuvTile tile{};

    // All blocks are entropy-decoded first, in stream order, each luma block
    // predicted from the one before it; then all are transformed.
    const std::size_t luma_blocks = is_422 ? 4 : 1;
    for (std::size_t b = 0; b < luma_blocks; ++b) {
        dc.y = decode_block(reader, *huffman.dc_luma, *huffman.ac_luma, dc.y, coefs, 64 * b);
    }
    const std::size_t cb_offset = 64 * luma_blocks;
    const std::size_t cr_offset = cb_offset + 64;
    dc.cb = decode_block(reader, *huffman.dc_chroma, *huffman.ac_chroma, dc.cb, coefs, cb_offset);
    dc.cr = decode_block(reader, *huffman.dc_chroma, *huffman.ac_chroma, dc.cr, coefs, cr_offset);

    for (std::size_t b = 0; b < luma_blocks; ++b) {
        idct_transform(coefs, 64 * b, luma_q, tile, 64 * b, range_limit);
    }
    idct_transform(coefs, cb_offset, chroma_q, tile, cb_offset, range_limit);
    idct_transform(coefs, cr_offset, chroma_q, tile, cr_offset, range_limit);

    yuv_to_rgb(tile, bx, by, picture, is_422, luts, range_limit);
}

// ===========================================================================
// Frame decoding

namespace {

// Failures of the frame's structure; the messages are part of the interface.
struct FrameError {
    std::string message;
};

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The walk's lookups, made from the call's Huffman and quantiser tables.
struct FastTables {
    HuffLookup dc_luma, ac_luma, dc_chroma, ac_chroma;
    HuffPairLookup ac_luma_pairs, ac_chroma_pairs;
    std::array<ZigzagQuant, 4> quant;  // quant_tables in zig-zag order
};

void build_fast_tables(FastTables& t, const HuffmanTableSet& huffman,
                       const std::array<QuantTable, 4>& quant_tables) {
    build_huff_lookup(t.dc_luma, huffman.dc_luma, false);
    build_huff_lookup(t.ac_luma, huffman.ac_luma, true);
    build_huff_lookup(t.dc_chroma, huffman.dc_chroma, false);
    build_huff_lookup(t.ac_chroma, huffman.ac_chroma, true);
    build_huff_pair_lookup(t.ac_luma_pairs, t.ac_luma);
    build_huff_pair_lookup(t.ac_chroma_pairs, t.ac_chroma);
    for (std::size_t i = 0; i < 4; ++i) t.quant[i] = zigzag_quant(quant_tables[i]);
}

struct FrameContext {
    std::span<const std::uint8_t> data;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool is_422 = false;
    // The tables are built in full right after the context is made, so
    // they are left uninitialised until then (make_unique_for_overwrite).
    std::array<QuantTable, 4> quant_tables;
    HuffmanTableSet huffman_tables;  // held here: the call's tables are one allocation
    RangeLimit range_limit;
    ColorLuts color_luts;
    FastTables fast;
    std::uint8_t* picture = nullptr;  // borrowed from the caller's storage
    std::size_t picture_len = 0;
    std::uint64_t blocks_x = 0;
    std::uint64_t blocks_y = 0;
    std::uint64_t block_limit = 0;
    // With uninitialised storage: one bit per cell of the grid, row by row,
    // set once the cell is painted; empty when the storage came zeroed.
    std::vector<std::uint64_t> painted;
};

// Zeroes the cells of the picture whose bits are not set in f.painted: a
// band of cells with none painted in one fill, others cell by cell.
void zero_unpainted(const FrameContext& f) {
    const std::uint64_t cell = f.is_422 ? 16 : 8;
    const std::size_t stride = static_cast<std::size_t>(f.width) * 3;
    auto is_painted = [&](std::uint64_t i) { return (f.painted[i >> 6] >> (i & 63)) & 1; };
    for (std::uint64_t by = 0; by < f.blocks_y; ++by) {
        const std::uint64_t y0 = by * cell;
        const auto rows = static_cast<std::size_t>(std::min(cell, f.height - y0));
        std::uint8_t* band = f.picture + y0 * stride;
        const std::uint64_t first = by * f.blocks_x;
        std::uint64_t count = 0;
        for (std::uint64_t bx = 0; bx < f.blocks_x; ++bx) count += is_painted(first + bx);
        if (count == f.blocks_x) continue;
        if (count == 0) {
            std::memset(band, 0, rows * stride);
            continue;
        }
        for (std::uint64_t bx = 0; bx < f.blocks_x; ++bx) {
            if (is_painted(first + bx)) continue;
            const std::uint64_t x0 = bx * cell;
            const auto bytes = static_cast<std::size_t>(std::min(cell, f.width - x0)) * 3;
            for (std::size_t r = 0; r < rows; ++r) std::memset(band + r * stride + x0 * 3, 0, bytes);
        }
    }
}

// The block walk, with the decoding of each kind inlined. It reads through
// a WideBitReader and decodes DCT blocks with the lookups, dequantising as
// it goes and transforming each block as soon as it is read; `Kernels`
// supplies the inverse transform and the placing of a full cell. Every bit
// consumed and every byte written is that of decompress_dct, read_vq_header
// and vq_decompress.
// A DCT macroblock for the walk: each block decoded with the lookups
// and transformed into the tile as soon as it is read, a block with nothing
// but its DC filled flat without a transform. The reader's state stays in
// registers for the whole macroblock.
template <typename Kernels>
[[gnu::always_inline]] inline void transform_block(CoefBlock& coefs, std::uint32_t last, std::uint8_t* out,
                                                   const RangeLimit& range_limit,
                                                   const typename Kernels::Constants& k) {
    const std::span<std::uint8_t, 64> samples(out, 64);
    if (last == 0) {
        std::fill(samples.begin(), samples.end(), dc_only_sample(coefs[0], range_limit));
        coefs[0] = 0;
    } else {
        Kernels::idct(coefs, last, samples, range_limit, k);
    }
}

// Returns whether every block of the macroblock had nothing but its DC, so
// that the tile holds one sample per block.
template <typename Kernels, bool Inside>
[[gnu::always_inline]] inline bool decode_macroblock_in(BlockBits& b, const std::uint8_t* end,
                                                        const FastTables& t, unsigned pair, bool is_422,
                                                        DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                                        const RangeLimit& range_limit) {
    const ZigzagQuant& luma_q = t.quant[pair & 3];
    const ZigzagQuant& chroma_q = t.quant[(pair + 1) & 3];
    std::int32_t y = dc.y, cb = dc.cb, cr = dc.cr;
    std::uint32_t last;
    const typename Kernels::Constants k = Kernels::constants();
    std::uint32_t any_ac = 0;
    const std::size_t luma_blocks = is_422 ? 4 : 1;
    for (std::size_t i = 0; i < luma_blocks; ++i) {
        y = decode_block_bits<Inside>(b, end, t.dc_luma, t.ac_luma, t.ac_luma_pairs, luma_q, y, coefs, last);
        any_ac |= last;
        transform_block<Kernels>(coefs, last, tile.data() + 64 * i, range_limit, k);
    }
    cb = decode_block_bits<Inside>(b, end, t.dc_chroma, t.ac_chroma, t.ac_chroma_pairs, chroma_q, cb, coefs,
                                   last);
    any_ac |= last;
    transform_block<Kernels>(coefs, last, tile.data() + 64 * luma_blocks, range_limit, k);
    cr = decode_block_bits<Inside>(b, end, t.dc_chroma, t.ac_chroma, t.ac_chroma_pairs, chroma_q, cr, coefs,
                                   last);
    any_ac |= last;
    transform_block<Kernels>(coefs, last, tile.data() + 64 * luma_blocks + 64, range_limit, k);
    dc.y = y;
    dc.cb = cb;
    dc.cr = cr;
    return any_ac == 0;
}

template <typename Kernels>
[[gnu::always_inline]] inline bool decode_macroblock(WideBitReader& reader, const FastTables& t, unsigned pair,
                                                     bool is_422, DcPredictors& dc, CoefBlock& coefs,
                                                     YuvTile& tile, const RangeLimit& range_limit) {
    BlockBits b = block_bits_of(reader);
    bool flat;
    if (reader.bytes_left() >= 6 * MAX_BLOCK_BYTES + 4) [[likely]] {
        flat = decode_macroblock_in<Kernels, true>(b, reader.end, t, pair, is_422, dc, coefs, tile, range_limit);
    } else {
        flat = decode_macroblock_in<Kernels, false>(b, reader.end, t, pair, is_422, dc, coefs, tile, range_limit);
    }
    store_block_bits(reader, b);
    return flat;
}

// What the walk needs beyond plain C++: the inverse transform, the
// macroblock decoder compiled for the same target, and, where there is one,
// a colour kernel for whole cells.
struct PortableKernels {
    struct Constants {};
    static Constants constants() { return {}; }
    static void idct(CoefBlock& coefs, std::uint32_t, std::span<std::uint8_t, 64> out,
                     const RangeLimit& range_limit, const Constants&) {
        idct_dequantised(coefs, out, range_limit);
    }
    [[gnu::noinline]] static bool macroblock(WideBitReader& reader, const FastTables& t, unsigned pair,
                                             bool is_422, DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                             const RangeLimit& range_limit) {
        return decode_macroblock<PortableKernels>(reader, t, pair, is_422, dc, coefs, tile, range_limit);
    }
    static constexpr bool has_cell_kernel = false;
    static void put_cell(const YuvTile&, std::uint8_t*, std::size_t, bool) {}
};

#if ORVIK5_AVX2
struct Avx2Kernels {
    using Constants = IdctConstants;
    ORVIK5_TARGET_AVX2 static Constants constants() { return idct_constants_avx2(); }
    // `last`: the highest zig-zag index of the block's coefficients; up to
    // index 9 they all lie in the top-left 4 x 4.
    ORVIK5_TARGET_AVX2 static void idct(CoefBlock& coefs, std::uint32_t last,
                                        std::span<std::uint8_t, 64> out, const RangeLimit&,
                                        const IdctConstants& k) {
        if (last <= 9) {
            idct_4x4_dequantised_avx2(coefs, out, k);
        } else {
            idct_dequantised_avx2(coefs, out, k);
        }
    }
    // Out of line, so that the decoding loop has the registers to itself.
    [[gnu::noinline]] ORVIK5_TARGET_AVX2 static bool macroblock(WideBitReader& reader, const FastTables& t,
                                                                unsigned pair, bool is_422, DcPredictors& dc,
                                                                CoefBlock& coefs, YuvTile& tile,
                                                                const RangeLimit& range_limit) {
        return decode_macroblock<Avx2Kernels>(reader, t, pair, is_422, dc, coefs, tile, range_limit);
    }
    static constexpr bool has_cell_kernel = true;
    ORVIK5_TARGET_AVX2 static void put_cell(const YuvTile& tile, std::uint8_t* dst, std::size_t stride,
                                            bool is_422) {
        if (is_422) {
            put_cell_422_avx2(tile, dst, stride);
        } else {
            put_cell_444_avx2(tile, dst, stride);
        }
    }
};
#endif

template <typename Kernels>
class BlockWalk {
public:
    explicit BlockWalk(FrameContext& f)
        : f_(f),
          t_(f.fast),
          picture_{f.picture, f.picture_len, f.width, f.height},
          cell_(f.is_422 ? 16 : 8),
          stride_(static_cast<std::size_t>(f.width) * 3),
          reader_(WideBitReader::make(f.data, 4)),
          vq_(VqState::initial()) {}

    [[gnu::always_inline]] void run() {
        for (std::uint64_t k = 0;; ++k) {
            reader_.refill();
            const std::uint32_t w = reader_.window();
            const std::uint32_t flag = w >> 28;
            switch (flag) {
                case DCT:        reader_.consume(4); dct(0); break;
                case DCT_LOW:    reader_.consume(4); dct(2); break;
                case VQ1:        reader_.consume(4); vq_block(1); break;
                case VQ2:        reader_.consume(4); vq_block(2); break;
                case VQ4:        reader_.consume(4); vq_block(4); break;
                case DCT_AT:     take_position(w); dct(0); break;
                case DCT_LOW_AT: take_position(w); dct(2); break;
                case VQ1_AT:     take_position(w); vq_block(1); break;
                case VQ2_AT:     take_position(w); vq_block(2); break;
                case VQ4_AT:     take_position(w); vq_block(4); break;
                case FRAME_END:  return;
                default:         throw FrameError{"unknown block flag: " + std::to_string(flag)};
            }

            // The running position moves on row by row and wraps to the top;
            // an explicit position outside the grid is brought back the same way.
            if (++block_x_ >= f_.blocks_x) {
                block_x_ = 0;
                if (++block_y_ >= f_.blocks_y) block_y_ = 0;
            }
            if (k == f_.block_limit) throw FrameError{"exceeded block limit without FRAME_END marker"};
            prefetch_ahead();
        }
    }

private:
    // Asks for the picture's lines of the cell two places on in running
    // order (the last byte of each of its rows: the rows' other lines come
    // with the cells before it). The picture is far larger than the caches,
    // and a cell's rows lie a stride apart, so without this each row of
    // every cell would wait for memory when it is painted.
    [[gnu::always_inline]] void prefetch_ahead() {
        const std::uint64_t x0 = (block_x_ + 2) * cell_, y0 = block_y_ * cell_;
        if (x0 + cell_ > f_.width || y0 + cell_ > f_.height) return;
        const std::uint8_t* p = picture_.data + (y0 * f_.width + x0 + cell_) * 3 - 1;
        for (std::size_t r = 0; r < cell_; ++r, p += stride_) __builtin_prefetch(p, 1, 3);
    }

    // The explicit kinds carry the cell as two 8-bit fields after the flag.
    [[gnu::always_inline]] void take_position(std::uint32_t w) {
        block_x_ = (w >> 20) & 0xFF;
        block_y_ = (w >> 12) & 0xFF;
        reader_.consume(20);
    }

    [[gnu::always_inline]] void dct(unsigned pair) {
        if (Kernels::macroblock(reader_, t_, pair, f_.is_422, dc_, coefs_, tile_, f_.range_limit)) {
            paint_flat();
        } else {
            place();
        }
    }

    // A macroblock of DC-only blocks: one colour per luma block, each
    // converted once (in a 16 x 16 cell its quarters share the chroma).
    [[gnu::always_inline]] void paint_flat() {
        auto rgb_of = [&](std::size_t luma) {
            const std::size_t chroma = f_.is_422 ? 256 : 64;
            return packed_rgb(std::uint32_t{tile_[luma]} << 16 | std::uint32_t{tile_[chroma]} << 8 |
                              tile_[chroma + 64]);
        };
        if (!f_.is_422) {
            fill_cell<8>(rgb_of(0));
            return;
        }
        // Rows 0..7 are the top quarters side by side, rows 8..15 the bottom.
        alignas(16) std::uint8_t rows[2][48 + 8];
        for (std::size_t q = 0; q < 4; ++q) {
            const auto run = eight_pixels(rgb_of(64 * q));
            std::memcpy(&rows[q / 2][24 * (q % 2)], run.data(), 24);
        }
        put_rows<16, 8>(rows);
    }

    // Every pixel of a VQ cell takes Y, Cb and Cr from one colour of the
    // header (in a 16 x 16 cell, each index covers a 2 x 2 square, which is
    // also its chroma sample), so the cell is painted from the RGB of at
    // most four colours, converted once, without a tile.
    [[gnu::always_inline]] void vq_block(unsigned count) {
        read_vq_entries(reader_, vq_, count);
        std::array<std::uint32_t, 4> rgb{};  // red | green << 8 | blue << 16
        for (unsigned e = 0; e < count; ++e) rgb[e & 3] = packed_rgb(vq_.color_cache[vq_.entry_slot[e & 3] & 3]);
        if (f_.is_422) {
            paint_vq<16>(rgb);
        } else {
            paint_vq<8>(rgb);
        }
    }

    template <std::size_t Size>
    [[gnu::always_inline]] void paint_vq(const std::array<std::uint32_t, 4>& rgb) {
        // The cell's eight rows of indices as RGB rows (each index Size / 8
        // pixels wide), with 4 bytes of slack for whole-word stores. Row j
        // of them goes to pixel rows j * Size / 8 and on.
        constexpr std::size_t REPEAT = Size / 8;
        const std::uint32_t bits = vq_.index_bits;
        if (bits == 0) {
            fill_cell<Size>(rgb[0]);
            return;
        }
        alignas(16) std::uint8_t rows[8][Size * 3 + 4];
        // 32 index bits at a time: 32 one-bit or 16 two-bit indices, that is
        // four or two rows of eight.
        const std::uint32_t rows_per_word = 4 / bits;
        for (std::uint32_t row = 0; row < 8; row += rows_per_word) {
            reader_.refill();
            std::uint32_t w = reader_.window();
            reader_.consume(32);
            for (std::uint32_t j = 0; j < rows_per_word; ++j) {
                std::uint8_t* dst = rows[(row + j) & 7];
                for (std::size_t c = 0; c < 8; ++c, w <<= bits, dst += 3 * REPEAT) {
                    const std::uint32_t color = rgb[(w >> (32 - bits)) & 3];
                    std::memcpy(dst, &color, 4);
                    if constexpr (REPEAT == 2) std::memcpy(dst + 3, &color, 4);
                }
            }
        }
        put_rows<Size, REPEAT>(rows);
    }

    // A cell of one colour: one row of it (the 24-byte period of the 3-byte
    // pattern, once or twice) for every row.
    template <std::size_t Size>
    [[gnu::always_inline]] void fill_cell(std::uint32_t rgb) {
        const auto run = eight_pixels(rgb);
        alignas(16) std::uint8_t row[1][3 * Size];
        for (std::size_t i = 0; i < Size / 8; ++i) std::memcpy(&row[0][24 * i], run.data(), 24);
        put_rows<Size, Size>(row);
    }

    // Eight pixels of one colour: the 24-byte period of its 3-byte pattern,
    // as three words in memory order.
    [[gnu::always_inline]] static std::array<std::uint64_t, 3> eight_pixels(std::uint32_t rgb) {
        const std::uint64_t p0 = rgb;                                  // r g b
        const std::uint64_t p1 = (rgb >> 8) | ((rgb & 0xFF) << 16);    // g b r
        const std::uint64_t p2 = (rgb >> 16) | ((rgb & 0xFFFF) << 8);  // b r g
        if constexpr (std::endian::native == std::endian::little) {
            return {p0 | p0 << 24 | p0 << 48, p2 | p2 << 24 | p2 << 48, p1 | p1 << 24 | p1 << 48};
        } else {
            const std::uint8_t c[3] = {static_cast<std::uint8_t>(rgb), static_cast<std::uint8_t>(rgb >> 8),
                                       static_cast<std::uint8_t>(rgb >> 16)};
            std::uint8_t bytes[24];
            for (std::size_t i = 0; i < 24; ++i) bytes[i] = c[i % 3];
            std::array<std::uint64_t, 3> words;
            std::memcpy(words.data(), bytes, 24);
            return words;
        }
    }

    std::uint32_t packed_rgb(std::uint32_t ycc) const {
        std::uint8_t px[3];
        put_pixel(px, static_cast<std::uint8_t>(ycc >> 16), static_cast<std::uint8_t>(ycc >> 8),
                  static_cast<std::uint8_t>(ycc), f_.color_luts, f_.range_limit);
        return std::uint32_t{px[0]} | std::uint32_t{px[1]} << 8 | std::uint32_t{px[2]} << 16;
    }

    // Copies the painted rows of the cell into the picture, each `Repeat`
    // times, leaving out the pixels beyond its right and bottom edges, as
    // yuv_to_rgb does.
    template <std::size_t Size, std::size_t Repeat = 1, std::size_t N>
    [[gnu::always_inline]] void put_rows(const std::uint8_t (&rows)[Size / Repeat][N]) {
        mark_painted();
        const std::uint64_t x0 = block_x_ * Size, y0 = block_y_ * Size;
        if (x0 >= f_.width || y0 >= f_.height) return;
        const std::size_t cols = static_cast<std::size_t>(std::min<std::uint64_t>(Size, f_.width - x0));
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(Size, f_.height - y0));
        std::uint8_t* dst = picture_.data + (y0 * f_.width + x0) * 3;
        if (cols == Size) {
            for (std::size_t r = 0; r < count; ++r, dst += stride_) std::memcpy(dst, rows[r / Repeat], 3 * Size);
        } else {
            for (std::size_t r = 0; r < count; ++r, dst += stride_) std::memcpy(dst, rows[r / Repeat], 3 * cols);
        }
    }

    // Records that the current cell is painted (every byte of it inside the
    // picture written), for zero_unpainted.
    [[gnu::always_inline]] void mark_painted() {
        if (f_.painted.empty() || block_x_ >= f_.blocks_x || block_y_ >= f_.blocks_y) return;
        const std::uint64_t i = block_y_ * f_.blocks_x + block_x_;
        f_.painted[static_cast<std::size_t>(i >> 6)] |= std::uint64_t{1} << (i & 63);
    }

    // Writes the tile at the current cell: a cell wholly inside the picture
    // straight through the kernel, one that reaches past the right or bottom
    // edge through the kernel into a buffer and then clipped as yuv_to_rgb
    // clips. Without a kernel, yuv_to_rgb.
    [[gnu::always_inline]] void place() {
        mark_painted();
        if constexpr (Kernels::has_cell_kernel) {
            const std::uint64_t x0 = block_x_ * cell_, y0 = block_y_ * cell_;
            if (x0 + cell_ <= f_.width && y0 + cell_ <= f_.height) {
                Kernels::put_cell(tile_, picture_.data + (y0 * f_.width + x0) * 3, stride_, f_.is_422);
            } else if (f_.is_422) {
                std::uint8_t rows[16][48];
                Kernels::put_cell(tile_, rows[0], 48, true);
                put_rows<16>(rows);
            } else {
                std::uint8_t rows[8][24];
                Kernels::put_cell(tile_, rows[0], 24, false);
                put_rows<8>(rows);
            }
        } else {
            yuv_to_rgb(tile_, block_x_, block_y_, picture_, f_.is_422, f_.color_luts, f_.range_limit);
        }
    }

    FrameContext& f_;
    const FastTables& t_;
    const PictureView picture_;
    const std::uint64_t cell_;
    const std::size_t stride_;
    WideBitReader reader_;
    DcPredictors dc_;
    VqState vq_;
    std::uint64_t block_x_ = 0;
    std::uint64_t block_y_ = 0;
    alignas(32) CoefBlock coefs_{};  // all zero between blocks
    alignas(32) YuvTile tile_{};
};

void walk_portable(FrameContext& f) { BlockWalk<PortableKernels>(f).run(); }

#if ORVIK5_AVX2
ORVIK5_TARGET_AVX2 void walk_avx2(FrameContext& f) { BlockWalk<Avx2Kernels>(f).run(); }
#endif

void walk(FrameContext& f) {
#if ORVIK5_AVX2
    if (cpu_has_avx2()) {
        walk_avx2(f);
        return;
    }
#endif
    walk_portable(f);
}

void decode_into(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height,
                 AllocatePicture allocate, void* context, PictureStorage storage) {
    if (data.size() < 4) throw FrameError{"codec_data too short (< 4 bytes)"};
    const std::uint16_t mode = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    if (mode != MODE_422 && mode != MODE_444) throw FrameError{"unknown mode " + std::to_string(mode)};

    auto f = std::make_unique_for_overwrite<FrameContext>();
    f->data = data;
    f->width = width;
    f->height = height;
    f->is_422 = mode == MODE_422;

    f->quant_tables[0] = build_quant_table(f->is_422 ? QUANT_LUMA_422 : QUANT_LUMA_444, 16);
    f->quant_tables[1] = build_quant_table(QUANT_CHROMA, 16);
    f->quant_tables[2] = build_quant_table(QUANT_LUMA_LOW, 16);
    f->quant_tables[3] = build_quant_table(QUANT_CHROMA_LOW, 16);
    build_huffman_tables(f->huffman_tables);
    build_fast_tables(f->fast, f->huffman_tables, f->quant_tables);
    f->range_limit = build_range_limit();
    f->color_luts = build_color_luts();

    const std::uint64_t cell = f->is_422 ? 16 : 8;
    f->blocks_x = ceil_div(width, cell);
    f->blocks_y = ceil_div(height, cell);

    std::uint64_t pixels, len;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 3, &len) ||
        len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        len > std::numeric_limits<std::size_t>::max()) {
        panic("capacity overflow");
    }
    f->picture_len = static_cast<std::size_t>(len);
    if (len != 0) {
        f->picture = allocate(context, f->picture_len);
        if (f->picture == nullptr) throw std::bad_alloc();
    }

    if (data.size() < 12) throw FrameError{"codec_data too short for bitstream init"};
    f->block_limit = block_limit(width, height, mode);
    if (storage == PictureStorage::uninitialised && len != 0) {
        // The grid has at most one cell per pixel, so this cannot overflow.
        f->painted.assign(static_cast<std::size_t>((f->blocks_x * f->blocks_y + 63) / 64), 0);
    }
    walk(*f);
    if (!f->painted.empty()) zero_unpainted(*f);
}

}  // namespace

std::uint64_t block_limit(std::uint64_t width, std::uint64_t height, std::uint16_t mode) noexcept {
    // The pixel count over 64, but never fewer than the cells of the grid:
    // a frame must be able to paint every cell of a picture whose size is
    // not a multiple of the cell size.
    const std::uint64_t cell = mode == MODE_422 ? 16 : 8;
    const std::uint64_t cells = saturating_mul(ceil_div(width, cell), ceil_div(height, cell));
    return std::max({std::uint64_t{4096}, saturating_mul(width, height) >> 6, cells});
}

std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> data, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate,
                                         void* context) noexcept {
    return decode_frame_into(data, width, height, allocate, context, PictureStorage::zeroed);
}

std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> data, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate, void* context,
                                         PictureStorage storage) noexcept {
    try {
        decode_into(data, width, height, allocate, context, storage);
        return std::nullopt;
    } catch (const FrameError& e) {
        return Failure{FailureKind::value_error, e.message, {}, 0};
    } catch (const Panic& p) {
        return Failure{FailureKind::panic, p.message, p.where.file_name(), p.where.line()};
    } catch (const std::bad_alloc&) {
        return Failure{FailureKind::no_memory, "out of memory", {}, 0};
    } catch (...) {
        return Failure{FailureKind::panic, "unexpected internal failure", __FILE__, __LINE__};
    }
}

DecodeResult decode_frame(std::span<const std::uint8_t> data, std::uint64_t width,
                          std::uint64_t height) noexcept {
    DecodeResult result;
    auto allocate = [](void* context, std::size_t len) -> std::uint8_t* {
        auto& r = *static_cast<DecodeResult*>(context);
        r.picture.reset(static_cast<std::uint8_t*>(std::malloc(len)));
        r.size = r.picture ? len : 0;
        return r.picture.get();
    };
    result.failure =
        decode_frame_into(data, width, height, allocate, &result, PictureStorage::uninitialised);
    if (result.failure) {
        result.picture.reset();
        result.size = 0;
    }
    return result;
}

// ===========================================================================
// Internal checks

void panic(std::string message, std::source_location where) {
    throw Panic{std::move(message), where};
}

void panic_index(std::size_t len, std::size_t index, std::source_location where) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
              std::to_string(index),
          where);
}

}  // namespace orvik5
