// Vector-quantised (VQ) blocks: cells painted with one, two or four colours
// drawn from a four-colour cache that lives for the whole frame.
//
// A VQ block is a header of 1, 2 or 4 entries, each a "new" bit, a 2-bit
// cache slot and, when new, a 24-bit Y, Cb, Cr colour that replaces the
// slot's; then, for 2 or 4 entries, 64 pixel indices of 1 or 2 bits into the
// header's entries. In an 8 x 8 cell each index is one pixel; in a 16 x 16
// cell it covers a 2 x 2 square, which is also one half-resolution chroma
// sample, so every pixel takes Y, Cb and Cr from one colour.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitreader.hpp"
#include "check.hpp"
#include "color.hpp"
#include "picture.hpp"
#include "simd.hpp"

namespace orvik5 {

struct VqState {
    std::array<std::uint64_t, 4> entry_slot;   // cache slot of each header entry
    std::array<std::uint32_t, 4> color_cache;  // Y << 16 | Cb << 8 | Cr per slot
    std::uint32_t index_bits;                  // bits per pixel index: 0, 1 or 2

    static VqState initial();
};

// The bits per pixel index of a block of `count` (1, 2 or 4) colours. The
// fast painters take them from the count, which the walk knows as a
// constant, rather than from VqState.
constexpr std::uint32_t vq_index_bits(unsigned count) { return count == 1 ? 0 : count == 2 ? 1 : 2; }

// Reads a header of `count` (1, 2 or 4) entries, from either reader.
template <typename Reader>
[[gnu::always_inline]] inline void read_vq_entries(Reader& reader, VqState& vq, unsigned count) {
    vq.index_bits = vq_index_bits(count);
#pragma GCC unroll 4
    for (unsigned i = 0; i < count; ++i) {
        // Each entry: a "new" bit, a 2-bit slot, and with "new" a 24-bit
        // Y, Cb, Cr colour that replaces the slot's cached one.
        const std::uint32_t v = reader.next_32();
        const std::uint32_t slot = (v >> 29) & 3;
        checked_at(vq.entry_slot, i) = slot;
        if (v >> 31) {
            vq.color_cache[slot] = (v >> 5) & 0xFFFFFF;
            reader.consume(27);
        } else {
            reader.consume(3);
        }
    }
}

// The reference form of a block's body: reads the pixel indices and fills
// the tile with their colours, which then is converted as any tile.
void vq_tile(BitReader& reader, const VqState& vq, bool is_422, YuvTile& tile);

// vq_tile, converted to RGB into the cell.
void vq_decompress(BitReader& reader, const VqState& vq, const CellRect& cell, bool is_422, const ColorLuts& luts,
                   const RangeLimit& range_limit);

// The colour cache's slots converted to a walk's pixel format, each as of
// the colour it last had: a walk keeps them for its frame, as the cache
// lives for the frame, and a slot's colour is converted again only when it
// changed.
using VqPixelMemo = std::array<PixelMemo, 4>;

// The packed pixels of a header's `count` entries; 0 for the others.
template <typename Format>
[[gnu::always_inline]] inline std::array<std::uint32_t, 4> vq_pixels(const VqState& vq, unsigned count,
                                                                     VqPixelMemo& memo, const ColorLuts& luts,
                                                                     const RangeLimit& range_limit) {
    std::array<std::uint32_t, 4> pixel{};
    for (unsigned e = 0; e < count; ++e) {
        const std::uint64_t slot = vq.entry_slot[e & 3] & 3;
        pixel[e & 3] = memo_pixel<Format>(memo[slot], vq.color_cache[slot], luts, range_limit);
    }
    return pixel;
}

// The fast form: the cell is painted from the pixels of the header's
// colours, each converted once, without a tile; `Size` is the cell's side.
template <typename Format, std::size_t Size>
[[gnu::always_inline]] inline void paint_vq(WideBitReader& reader, const VqState& vq, unsigned count,
                                            const CellRect& cell, VqPixelMemo& memo, const ColorLuts& luts,
                                            const RangeLimit& range_limit) {
    const std::array<std::uint32_t, 4> pixel = vq_pixels<Format>(vq, count, memo, luts, range_limit);
    const std::uint32_t bits = vq_index_bits(count);
    if (bits == 0) {
        fill_cell<Format, Size>(cell, pixel[0]);
        return;
    }
    // The cell's eight rows of indices as pixel rows (each index Size / 8
    // pixels wide), with 4 bytes of slack for whole-word stores. Row j of
    // them goes to pixel rows j * Size / 8 and on. The indices come 32 bits
    // at a time: 32 one-bit or 16 two-bit ones, four or two rows of eight.
    constexpr std::size_t REPEAT = Size / 8;
    constexpr std::size_t PX = Format::SIZE;
    alignas(16) std::uint8_t rows[8][Size * PX + 4];
    const std::uint32_t rows_per_word = 4 / bits;
    for (std::uint32_t row = 0; row < 8; row += rows_per_word) {
        std::uint32_t w = reader.next_32();
        reader.consume(32);
        for (std::uint32_t j = 0; j < rows_per_word; ++j) {
            std::uint8_t* dst = rows[(row + j) & 7];
            for (std::size_t c = 0; c < 8; ++c, w <<= bits) {
                std::uint32_t color = pixel[(w >> (32 - bits)) & 3];
                // The pixel's bytes first in memory; the word's others are overwritten or slack.
                if constexpr (std::endian::native == std::endian::big) color = __builtin_bswap32(color);
                std::memcpy(dst + PX * REPEAT * c, &color, 4);
                if constexpr (REPEAT == 2) std::memcpy(dst + PX * REPEAT * c + PX, &color, 4);
            }
        }
    }
    put_rows<Format, Size, REPEAT>(cell, rows);
}

#if ORVIK5_AVX2
// The byte shuffles that turn four pixel indices of two bits (a byte, the
// first index in its top bits) into their pixels' bytes, drawn from four
// pixels of four bytes each (pixel e at bytes 4 e ..): Format::SIZE bytes
// per index, the rest of the 16 zero.
template <std::size_t PX>
inline constexpr auto VQ_SHUFFLES = [] {
    std::array<std::array<std::uint8_t, 16>, 256> shuffles{};
    for (std::size_t v = 0; v < 256; ++v) {
        shuffles[v].fill(0x80);
        for (std::size_t p = 0; p < 4; ++p) {
            const std::size_t e = (v >> (6 - 2 * p)) & 3;
            for (std::size_t c = 0; c < PX; ++c) shuffles[v][PX * p + c] = static_cast<std::uint8_t>(4 * e + c);
        }
    }
    return shuffles;
}();

// Four one-bit indices (a nibble, the first in its top bit) as two-bit ones.
inline constexpr std::array<std::uint8_t, 16> VQ_SPREAD = [] {
    std::array<std::uint8_t, 16> spread{};
    for (std::size_t v = 0; v < 16; ++v) {
        for (std::size_t b = 0; b < 4; ++b) spread[v] |= static_cast<std::uint8_t>(((v >> b) & 1) << (2 * b));
    }
    return spread;
}();

// The bytes of four pixels (their two-bit indices in a byte, the first in
// its top bits) drawn from `palette`, Format::SIZE bytes each.
template <std::size_t PX>
[[gnu::always_inline]] ORVIK5_TARGET_AVX2 inline __m128i vq_shuffled(__m128i palette, std::uint32_t indices) {
    __m128i control;
    std::memcpy(&control, VQ_SHUFFLES<PX>[indices & 255].data(), 16);
    return _mm_shuffle_epi8(palette, control);
}

// A row of eight pixels (their two-bit indices in 16 bits, the first in the
// top bits) drawn from `palette`, at dst.
template <std::size_t PX>
[[gnu::always_inline]] ORVIK5_TARGET_AVX2 inline void put_vq_row(std::uint8_t* dst, __m128i palette,
                                                                 std::uint32_t indices) {
    const __m128i left = vq_shuffled<PX>(palette, indices >> 8);
    const __m128i right = vq_shuffled<PX>(palette, indices);
    if constexpr (PX == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), left);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), right);
    } else if constexpr (PX == 3) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_or_si128(left, _mm_slli_si128(right, 12)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm_srli_si128(right, 4));
    } else {
        static_assert(PX == 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_or_si128(left, _mm_slli_si128(right, 4)));
    }
}

// paint_vq for an 8 x 8 cell with AVX2's byte shuffles: each row's eight
// pixels are two shuffles of the header's four pixels, made in registers
// and stored whole.
template <typename Format>
[[gnu::always_inline]] ORVIK5_TARGET_AVX2 inline void paint_vq_8_avx2(WideBitReader& reader, const VqState& vq,
                                                                      unsigned count, const CellRect& cell,
                                                                      VqPixelMemo& memo, const ColorLuts& luts,
                                                                      const RangeLimit& range_limit) {
    constexpr std::size_t PX = Format::SIZE;
    const std::array<std::uint32_t, 4> pixel = vq_pixels<Format>(vq, count, memo, luts, range_limit);
    const std::uint32_t bits = vq_index_bits(count);
    if (bits == 0) {
        fill_cell<Format, 8>(cell, pixel[0]);
        return;
    }
    const __m128i palette = _mm_set_epi32(static_cast<int>(pixel[3]), static_cast<int>(pixel[2]),
                                          static_cast<int>(pixel[1]), static_cast<int>(pixel[0]));
    // The indices of the eight rows, two bits each: 32 bits hold two rows
    // of two-bit indices or four of one-bit ones.
    std::array<std::uint32_t, 8> rows;
    if (bits == 2) {
        for (std::size_t r = 0; r < 8; r += 2) {
            const std::uint32_t w = reader.next_32();
            reader.consume(32);
            rows[r] = w >> 16;
            rows[r + 1] = w & 0xFFFF;
        }
    } else {
        for (std::size_t r = 0; r < 8; r += 4) {
            const std::uint32_t w = reader.next_32();
            reader.consume(32);
            for (std::size_t j = 0; j < 4; ++j) {
                const std::uint32_t v = (w >> (24 - 8 * j)) & 255;
                rows[r + j] = std::uint32_t{VQ_SPREAD[v >> 4]} << 8 | VQ_SPREAD[v & 15];
            }
        }
    }
    if (cell.cols == 8 && cell.rows == 8) {
        for (std::size_t r = 0; r < 8; ++r) put_vq_row<PX>(cell.origin + r * cell.stride, palette, rows[r]);
    } else {
        alignas(16) std::uint8_t cut[8][8 * PX];
        for (std::size_t r = 0; r < 8; ++r) put_vq_row<PX>(cut[r], palette, rows[r]);
        put_rows<Format, 8>(cell, cut);
    }
}
#endif

}  // namespace orvik5
