#include "color.hpp"

#include <cstring>

namespace orvik5 {

void build_color_luts(ColorLuts& t) {
    // 16.16 fixed point; every entry rounds on its own (+0.5, then floor).
    for (std::size_t i = 0; i < 256; ++i) {
        const auto s = static_cast<std::int32_t>(i);
        t.cr_to_r[i] = color_contribution(s, CR_TO_R, CHROMA_OFFSET);
        t.cb_to_b[i] = color_contribution(s, CB_TO_B, CHROMA_OFFSET);
        t.cr_to_g[i] = color_contribution(s, CR_TO_G, CHROMA_OFFSET);
        t.cb_to_g[i] = color_contribution(s, CB_TO_G, CHROMA_OFFSET);
        t.luma[i] = color_contribution(s, LUMA, LUMA_OFFSET);
    }
}

void yuv_to_rgb(const YuvTile& tile, const CellRect& cell, bool is_422, const ColorLuts& luts,
                const RangeLimit& range_limit) {
    for (std::size_t r = 0; r < cell.rows; ++r) {
        std::uint8_t* dst = cell.origin + r * cell.stride;
        for (std::size_t c = 0; c < cell.cols; ++c, dst += 3) {
            std::size_t yi, ci;
            if (is_422) {
                const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                yi = 64 * quarter + 8 * (r % 8) + (c % 8);
                ci = 256 + 8 * (r / 2) + (c / 2);
            } else {
                yi = 8 * r + c;
                ci = 64 + 8 * r + c;
            }
            put_pixel(dst, tile[yi], tile[ci], tile[ci + 64], luts, range_limit);  // all below 384
        }
    }
}

}  // namespace orvik5
