/*
 * Fills the tables whose entries pixel_of sums for each pixel, and instantiates the portable
 * per-pixel tile conversion for RGB pictures.
 */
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
        // Y = 16 gives 0 and Y = 235 gives (219 * 76284 + 32768) >> 16 = 255; samples below 16
        // give negative entries, which pixel_of clamps only after adding chroma.
        t.luma[i] = color_contribution(s, LUMA, LUMA_OFFSET);
    }
}

void yuv_to_rgb(const YuvTile& tile, const CellRect& cell, bool is_422, const ColorLuts& luts,
                const RangeLimit& range_limit) {
    paint_tile<RgbFormat>(tile, cell, is_422, luts, range_limit);
}

}  // namespace orvik5
