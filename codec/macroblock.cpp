/*
 * Decodes one DCT macroblock in two passes, entropy decoding into a coefficient buffer and then
 * the inverse transform into a tile, which the second entry point also converts to RGB. Buffer and
 * tile share one layout, so the same offset finds a block in both. The DC predictors are updated
 * in place and carry over between calls, so macroblocks must be decoded in stream order.
 */
#include "macroblock.hpp"

#include "check.hpp"

namespace orvik5 {
namespace {

std::span<std::uint8_t, 64> tile_block(YuvTile& tile, std::size_t offset) {
    // The last offset accepted is YUV_TILE_LEN - 64; the index reported is that of the block's
    // final sample.
    if (offset > YUV_TILE_LEN - 64) panic_index(YUV_TILE_LEN, offset + 63);
    return std::span<std::uint8_t, 64>(tile.data() + offset, 64);
}

}  // namespace

void decompress_dct_tile(BitReader& reader, const std::array<QuantTable, 4>& quant_tables, unsigned pair,
                         const HuffmanTables& huffman, DcPredictors& dc, bool is_422, YuvTile& tile,
                         const RangeLimit& range_limit) {
    const QuantTable& luma_q = checked_at(quant_tables, pair);
    // This bounds pair more tightly than the luma lookup: 2 is the largest that leaves a chroma
    // table.
    const QuantTable& chroma_q = checked_at(quant_tables, pair + 1);
    CoefBuffer coefs{};
    tile.fill(0);

    // All blocks are entropy-decoded first, in stream order, each luma block
    // predicted from the one before it; then all are transformed.
    const std::size_t luma_blocks = is_422 ? 4 : 1;
    for (std::size_t b = 0; b < luma_blocks; ++b) {
        dc.y = decode_block(reader, huffman.dc_luma, huffman.ac_luma, dc.y, coefs, 64 * b);
    }
    // Chroma follows the luma blocks: Cb at 256 and Cr at 320 with four, 64 and 128 with one.
    const std::size_t cb_offset = 64 * luma_blocks;
    const std::size_t cr_offset = cb_offset + 64;
    dc.cb = decode_block(reader, huffman.dc_chroma, huffman.ac_chroma, dc.cb, coefs, cb_offset);
    dc.cr = decode_block(reader, huffman.dc_chroma, huffman.ac_chroma, dc.cr, coefs, cr_offset);

    for (std::size_t b = 0; b < luma_blocks; ++b) {
        idct_transform(coefs, 64 * b, luma_q, tile_block(tile, 64 * b), range_limit);
    }
    idct_transform(coefs, cb_offset, chroma_q, tile_block(tile, cb_offset), range_limit);
    idct_transform(coefs, cr_offset, chroma_q, tile_block(tile, cr_offset), range_limit);
}

void decompress_dct(BitReader& reader, const CellRect& cell, const std::array<QuantTable, 4>& quant_tables,
                    unsigned pair, const HuffmanTables& huffman, DcPredictors& dc, bool is_422, const ColorLuts& luts,
                    const RangeLimit& range_limit) {
    // Needs no initial value, as decompress_dct_tile zeroes it first.
    YuvTile tile;
    decompress_dct_tile(reader, quant_tables, pair, huffman, dc, is_422, tile, range_limit);
    yuv_to_rgb(tile, cell, is_422, luts, range_limit);
}

}  // namespace orvik5
