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

namespace orvik5 {

struct VqState {
    std::array<std::uint64_t, 4> entry_slot;   // cache slot of each header entry
    std::array<std::uint32_t, 4> color_cache;  // Y << 16 | Cb << 8 | Cr per slot
    std::uint32_t index_bits;                  // bits per pixel index: 0, 1 or 2

    static VqState initial();
};

// Reads a header of `count` (1, 2 or 4) entries, from either reader.
template <typename Reader>
void read_vq_entries(Reader& reader, VqState& vq, unsigned count) {
    vq.index_bits = count == 1 ? 0 : count == 2 ? 1 : 2;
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

// The fast form: the cell is painted from the pixels of the header's
// colours, each converted once, without a tile; `Size` is the cell's side.
template <typename Format, std::size_t Size>
[[gnu::always_inline]] inline void paint_vq(WideBitReader& reader, const VqState& vq, unsigned count,
                                            const CellRect& cell, const ColorLuts& luts,
                                            const RangeLimit& range_limit) {
    std::array<std::uint32_t, 4> pixel{};  // packed, byte i at bits 8 i
    for (unsigned e = 0; e < count; ++e) {
        pixel[e & 3] = packed_pixel<Format>(vq.color_cache[vq.entry_slot[e & 3] & 3], luts, range_limit);
    }
    const std::uint32_t bits = vq.index_bits;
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

}  // namespace orvik5
