// The frame walk onto RGBA pictures (see frame_walk_layout.hpp).
#include "frame_walk_layout.hpp"

namespace orvik5 {

template void walk_as<RgbaFormat>(const DecoderTables&, std::span<const std::uint8_t>, std::uint16_t, Target&, Kernels);

}  // namespace orvik5
