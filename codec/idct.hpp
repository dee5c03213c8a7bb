// Fast integer inverse DCT (Arai, Agui and Nakajima) with 8-bit constants.
//
// Scaling. The AAN transform leaves its output scaled by the factor
// AAN_SCALE[u] * AAN_SCALE[v] of every coefficient; that factor is folded
// into the dequantisation multipliers (quant.hpp), which carry it in 16.16
// fixed point, so that a dequantised coefficient is the coefficient times
// its step and the two factors, rounded down once. The four multipliers of
// the butterflies are 8-bit fractions (362/256 = 1.414, 473/256 = 1.848,
// 277/256 = 1.082, -669/256 = -2.613), and each product is shifted down by 8
// at once, so every intermediate is a whole number. The two passes are
// 8-point transforms without the 1/8 of the definition, which leaves eight
// times the sample: the final shift by 3 removes it.
//
// Budget. The arithmetic is 32-bit and wraps: the AC coefficients have at
// most 10 bits and a sign, but the running DC value, to which every block
// adds its difference, may be any 32-bit value in a damaged stream; times a
// multiplier below 2^25 the product fits 64 bits and keeps its low 32 after
// the shift. Nothing is saturated on the way, because every bit pattern must decode to something
// and the result is only ever used through the range limit. That table is
// indexed by bits 3..12 of the result: 10 bits, a wrap modulo 1024 of the
// sample taken as a signed value in -512..511. Entries 384 + i for i in
// 0..127 give i + 128, for i in 128..511 the clamp 255, and the upper half
// (i in 512..1023, the samples -512..-1) gives 0 below -128 and the sample
// plus 128 from -128 on. So a sample is level-shifted by 128 and clamped to
// 0..255 within the 10-bit wrap, and no value, however far out of range,
// indexes outside the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format.hpp"
#include "quant.hpp"
#include "simd.hpp"

namespace orvik5 {

// The clamp of samples: entry 256 + v holds v for v in 0..255, everything
// below is 0 and the next 384 entries 255; entries 384..1407, indexed by a
// transform result's 10 bits, add the level shift of 128 and clamp.
inline constexpr std::size_t RANGE_LIMIT_LEN = 1408;
using RangeLimit = std::array<std::uint16_t, RANGE_LIMIT_LEN>;

void build_range_limit(RangeLimit& t);

// The reference form: dequantises the block at coefs[offset..] (offset 0,
// 64, ..., 320), transforms it and writes its 64 clamped samples to `out`.
void idct_transform(const CoefBuffer& coefs, std::size_t offset, const QuantTable& quant,
                    std::span<std::uint8_t, 64> out, const RangeLimit& range_limit);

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
// The transform's multipliers (362, 473, 277, -669), each in all eight
// lanes, and what the descaling of its results takes (see store_samples in
// idct.cpp): the mask of a result's 13 low bits, in 32-bit lanes, and in
// 16-bit lanes the sign bit of those 13 and the offset that turns the
// 10-bit value with a flipped sign into the level-shifted sample (384).
// Then what the 16-bit transforms of idct_small_avx2 take: the multipliers
// shifted for their high products (each input x is shifted by s and the
// multiplier by 8 - s, so the high 16 bits of the product are
// floor(x k / 256): s = 2 for 362, 473 and 277, s = 3 for -669), the two
// bounds on the AC coefficients (the whole transform in 16-bit lanes, or
// its column pass alone) and the level shift (128).
// Made once by the caller.
inline constexpr std::int32_t IDCT_SMALL_AC = 179;
inline constexpr std::int32_t IDCT_MEDIUM_AC = 2047;

struct IdctConstants {
    __m256i m362, m473, m277, m_669, low_13_bits, bit_12, level;
    __m128i w362, w473, w277, w_669, small_ac, medium_ac, level_128;
};

ORVIK5_TARGET_AVX2 inline IdctConstants idct_constants_avx2() {
    return {_mm256_set1_epi32(IDCT_SQRT2),
            _mm256_set1_epi32(IDCT_1_847759065),
            _mm256_set1_epi32(IDCT_1_082392200),
            _mm256_set1_epi32(IDCT_NEG_2_613125930),
            _mm256_set1_epi32(0x1FFF),
            _mm256_set1_epi16(0x1000),
            _mm256_set1_epi16(384),
            _mm_set1_epi16(static_cast<short>(IDCT_SQRT2 << 6)),
            _mm_set1_epi16(static_cast<short>(IDCT_1_847759065 << 6)),
            _mm_set1_epi16(static_cast<short>(IDCT_1_082392200 << 6)),
            _mm_set1_epi16(static_cast<short>(IDCT_NEG_2_613125930 * 32)),
            _mm_set1_epi16(IDCT_SMALL_AC),
            _mm_set1_epi16(IDCT_MEDIUM_AC),
            _mm_set1_epi16(128)};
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

// The same samples for a block whose AC coefficients all lie within
// -IDCT_MEDIUM_AC..IDCT_MEDIUM_AC (the DC may be any value): the column pass
// in 16-bit lanes, and the row pass too when they lie within
// -IDCT_SMALL_AC..IDCT_SMALL_AC. Returns false, the block untouched and
// nothing written, for any other.
ORVIK5_TARGET_AVX2 bool idct_small_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const IdctConstants& k);

// idct_small_avx2's transform in 16-bit lanes (AC coefficients within
// -IDCT_SMALL_AC..IDCT_SMALL_AC, else false and nothing done) for a block
// whose non-zero coefficients all lie in rows 0..3 and columns 0..3, as
// idct_4x4_dequantised_avx2 takes them.
ORVIK5_TARGET_AVX2 bool idct_4x4_small_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const IdctConstants& k);
#endif

}  // namespace orvik5
