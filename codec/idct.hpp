// Fast integer inverse DCT (Arai, Agui and Nakajima) with 8-bit constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "huffman.hpp"
#include "quant.hpp"
#include "simd.hpp"


namespace orvik5 {

inline constexpr std::size_t YUV_TILE_LEN = 768;
using YuvTile = std::array<std::uint8_t, YUV_TILE_LEN>;

inline constexpr std::size_t RANGE_LIMIT_LEN = 1408;
using RangeLimit = std::array<std::uint16_t, RANGE_LIMIT_LEN>;

// Dequantises the block at coefs[offset..], transforms it and writes its 64
// clamped samples to tile[offset..]. offset is 0, 64, ..., 320.
void idct_transform(const CoefBuffer& coefs, std::size_t offset, const QuantTable& quant,
                    YuvTile& tile, std::size_t tile_offset, const RangeLimit& range_limit);

// The transform of a block whose coefficients are already dequantised, as
// in idct_transform: 64 samples, row-major, to `out`. Leaves `coefs` all
// zero, ready for the next block.
void idct_dequantised(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const RangeLimit& range_limit);

// The sample of every position of a block whose only coefficient is its
// DC, dequantised: both passes pass the DC value through unchanged.
inline std::uint8_t dc_only_sample(std::int32_t dc, const RangeLimit& range_limit) {
    return static_cast<std::uint8_t>(range_limit[384 + ((static_cast<std::uint32_t>(dc) >> 3) & 1023)]);
}

#if ORVIK5_AVX2
// The transform's multipliers (362, 473, 277, -669) and the level shift
// (128), each in all eight lanes; made once by the caller.
struct IdctConstants {
    __m256i m362, m473, m277, m_669, level;
};

ORVIK5_TARGET_AVX2 inline IdctConstants idct_constants_avx2() {
    return {_mm256_set1_epi32(362), _mm256_set1_epi32(473), _mm256_set1_epi32(277),
            _mm256_set1_epi32(-669), _mm256_set1_epi32(128)};
}

// idct_dequantised with AVX2: the same samples, with the RangeLimit
// contents computed instead of looked up (a saturating pack of the
// sign-extended 10-bit value plus 128).
ORVIK5_TARGET_AVX2 void idct_dequantised_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out,
                                           const IdctConstants& k);

// The same for a block whose non-zero coefficients all lie in rows 0..3 and
// columns 0..3 (zig-zag indices 0..9 at most).
ORVIK5_TARGET_AVX2 void idct_4x4_dequantised_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out,
                                               const IdctConstants& k);
#endif

}  // namespace orvik5
