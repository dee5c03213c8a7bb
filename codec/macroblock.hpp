// DCT macroblocks: one 8 x 8 luma block (mode 444) or four (mode 422, a 16 x
// 16 cell), then one Cb and one Cr block, each coded as in sequential
// baseline JPEG and predicted from the frame's running DC values.
//
// Two forms, which consume the same bits and give the same samples: the
// reference `decompress_dct`, block by block through BitReader and the full
// Huffman tables, and the fast `decode_macroblock` of the frame walk, on the
// lookups of entropy.hpp with dequantisation as it decodes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitreader.hpp"
#include "color.hpp"
#include "entropy.hpp"
#include "huffman.hpp"
#include "idct.hpp"
#include "picture.hpp"
#include "quant.hpp"

namespace orvik5 {

// The running DC values of the frame: set to 0 when it starts, never reset.
struct DcPredictors {
    std::int32_t y = 0;
    std::int32_t cb = 0;
    std::int32_t cr = 0;
};

// The reference form: decodes a macroblock and transforms it into the tile.
// `pair` is 0 for the normal quantisers, 2 for the low ones: luma takes
// quant_tables[pair], chroma quant_tables[pair + 1].
void decompress_dct_tile(BitReader& reader, const std::array<QuantTable, 4>& quant_tables, unsigned pair,
                         const HuffmanTables& huffman, DcPredictors& dc, bool is_422, YuvTile& tile,
                         const RangeLimit& range_limit);

// decompress_dct_tile, converted to RGB into the cell.
void decompress_dct(BitReader& reader, const CellRect& cell, const std::array<QuantTable, 4>& quant_tables,
                    unsigned pair, const HuffmanTables& huffman, DcPredictors& dc, bool is_422, const ColorLuts& luts,
                    const RangeLimit& range_limit);

// A mode's four quantiser tables in zig-zag order (as quant_tables).
using QuantSet = std::array<ZigzagQuant, 4>;

template <typename Isa>
[[gnu::always_inline]] inline void transform_block(CoefBlock& coefs, std::uint32_t last, std::uint8_t* out,
                                                   const RangeLimit& range_limit, const typename Isa::Constants& k) {
    const std::span<std::uint8_t, 64> samples(out, 64);
    if (last == 0) {
        std::fill(samples.begin(), samples.end(), dc_only_sample(coefs[0], range_limit));
        coefs[0] = 0;
    } else {
        Isa::idct(coefs, last, samples, range_limit, k);
    }
}

// decode_macroblock, with `Inside` when the macroblock cannot reach the
// last four bytes of the data.
template <typename Isa, bool Chroma, bool Inside>
[[gnu::always_inline]] inline bool decode_macroblock_in(BlockBits& b, const std::uint8_t* end, const EntropyLookups& t,
                                                        const QuantSet& quant, unsigned pair, bool is_422,
                                                        DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                                        const RangeLimit& range_limit) {
    const ZigzagQuant& luma_q = quant[pair & 3];
    const ZigzagQuant& chroma_q = quant[(pair + 1) & 3];
    std::int32_t y = dc.y, cb = dc.cb, cr = dc.cr;
    std::uint32_t last;
    const typename Isa::Constants k = Isa::constants();
    std::uint32_t any_ac = 0;
    const std::size_t luma_blocks = is_422 ? 4 : 1;
    refill_block_bits<Inside>(b, end);  // for the first block's prefix (see decode_block_bits)
    for (std::size_t i = 0; i < luma_blocks; ++i) {
        y = decode_block_bits<Inside>(b, end, t.dc_luma, t.ac_luma, t.ac_luma_pairs, luma_q, y, coefs, last);
        any_ac |= last;
        transform_block<Isa>(coefs, last, tile.data() + 64 * i, range_limit, k);
    }
    // Without Chroma (a grey picture) the chroma blocks are only read past,
    // for their bits and DC values.
    cb = decode_block_bits<Inside, Chroma>(b, end, t.dc_chroma, t.ac_chroma, t.ac_chroma_pairs, chroma_q, cb, coefs,
                                           last);
    if constexpr (Chroma) {
        any_ac |= last;
        transform_block<Isa>(coefs, last, tile.data() + 64 * luma_blocks, range_limit, k);
    }
    cr = decode_block_bits<Inside, Chroma>(b, end, t.dc_chroma, t.ac_chroma, t.ac_chroma_pairs, chroma_q, cr, coefs,
                                           last);
    if constexpr (Chroma) {
        any_ac |= last;
        transform_block<Isa>(coefs, last, tile.data() + 64 * luma_blocks + 64, range_limit, k);
    }
    dc.y = y;
    dc.cb = cb;
    dc.cr = cr;
    return any_ac == 0;
}

// The fast form: decodes a macroblock into the tile (its chroma only with
// `Chroma`), dequantising as it goes. Returns whether every block it
// transformed had nothing but its DC: the cell is then painted flat.
template <typename Isa, bool Chroma = true>
[[gnu::always_inline]] inline bool decode_macroblock(WideBitReader& reader, const EntropyLookups& t,
                                                     const QuantSet& quant, unsigned pair, bool is_422,
                                                     DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                                     const RangeLimit& range_limit) {
    BlockBits b = block_bits_of(reader);
    bool flat;
    if (reader.bytes_left() >= 6 * MAX_BLOCK_BYTES + 4) [[likely]] {
        flat = decode_macroblock_in<Isa, Chroma, true>(b, reader.end, t, quant, pair, is_422, dc, coefs, tile,
                                                       range_limit);
    } else {
        flat = decode_macroblock_in<Isa, Chroma, false>(b, reader.end, t, quant, pair, is_422, dc, coefs, tile,
                                                        range_limit);
    }
    store_block_bits(reader, b);
    return flat;
}

// Paints a macroblock whose blocks had nothing but their DC: one colour per
// luma block (in a 16 x 16 cell its quarters share the chroma), converted
// through `memo`, which the walk keeps from one such cell to the next: the
// quarters of a cell, and the cells of a plain area, mostly have one colour.
template <typename Format, std::size_t Size>
[[gnu::always_inline]] inline void paint_flat(const YuvTile& tile, const CellRect& cell, PixelMemo& memo,
                                              const ColorLuts& luts, const RangeLimit& range_limit) {
    constexpr std::size_t CHROMA = Size == 16 ? 256 : 64;
    auto pixel_at = [&](std::size_t luma) {
        return memo_pixel<Format>(
            memo, std::uint32_t{tile[luma]} << 16 | std::uint32_t{tile[CHROMA]} << 8 | tile[CHROMA + 64], luts,
            range_limit);
    };
    if constexpr (Size == 8) {
        fill_cell<Format, 8>(cell, pixel_at(0));
    } else {
        // Rows 0..7 are the top quarters side by side, rows 8..15 the bottom.
        for (std::size_t half = 0; half < 2; ++half) {
            const auto left = eight_pixels<Format>(pixel_at(128 * half));
            const auto right = eight_pixels<Format>(pixel_at(128 * half + 64));
            put_row_words<Format, 16>(cell, 8 * half, 8 * half + 8, [&](std::size_t i) {
                return i < Format::SIZE ? left[i] : right[i - Format::SIZE];
            });
        }
    }
}

}  // namespace orvik5
