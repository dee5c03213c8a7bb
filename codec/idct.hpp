// Fast integer inverse DCT (Arai, Agui and Nakajima) with 8-bit constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "huffman.hpp"
#include "quant.hpp"

namespace orvik5 {

inline constexpr std::size_t YUV_TILE_LEN = 768;
using YuvTile = std::array<std::uint8_t, YUV_TILE_LEN>;

inline constexpr std::size_t RANGE_LIMIT_LEN = 1408;
using RangeLimit = std::array<std::uint16_t, RANGE_LIMIT_LEN>;

// Dequantises the block at coefs[offset..], transforms it and writes its 64
// clamped samples to tile[offset..]. offset is 0, 64, ..., 320.
void idct_transform(const CoefBuffer& coefs, std::size_t offset, const QuantTable& quant,
                    YuvTile& tile, std::size_t tile_offset, const RangeLimit& range_limit);

}  // namespace orvik5
