#include "vq.hpp"

namespace orvik5 {

VqState VqState::initial() {
    VqState vq{};
    vq.entry_slot = {0, 1, 2, 3};
    vq.color_cache = {0x008080, 0xFF8000, 0x808080, 0xC08000};
    vq.index_bits = 0;
    return vq;
}

namespace {

// The colour of each of the 64 pixel indices, Y << 16 | Cb << 8 | Cr.
using VqColors = std::array<std::uint32_t, 64>;

void read_vq_colors(BitReader& reader, const VqState& vq, VqColors& colors) {
    if (vq.index_bits == 0) {
        colors.fill(vq.color_cache[vq.entry_slot[0] & 3]);
        return;
    }
    const std::uint32_t bits = vq.index_bits;
    for (auto& color : colors) {
        const std::uint32_t e = (reader.next_32() >> (32 - bits)) & 3;
        color = vq.color_cache[vq.entry_slot[e] & 3];
        reader.consume(bits);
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

void vq_tile(BitReader& reader, const VqState& vq, bool is_422, YuvTile& tile) {
    VqColors colors;
    read_vq_colors(reader, vq, colors);
    tile.fill(0);
    fill_vq_tile(colors, is_422, tile);
}

void vq_decompress(BitReader& reader, const VqState& vq, const CellRect& cell, bool is_422, const ColorLuts& luts,
                   const RangeLimit& range_limit) {
    YuvTile tile;
    vq_tile(reader, vq, is_422, tile);
    yuv_to_rgb(tile, cell, is_422, luts, range_limit);
}

}  // namespace orvik5
