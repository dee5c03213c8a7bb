// Fixed quantiser tables and their prescaling for the inverse DCT.
//
// A QuantTable entry is the quantiser step times the AAN scale factors of its
// row and column, in 16.16 fixed point, so the inverse DCT dequantises and
// prescales a coefficient with one multiplication and one shift.
#pragma once

#include <array>
#include <cstdint>

namespace orvik5 {

using QuantTable = std::array<std::int64_t, 64>;
using QuantBase = std::array<std::int32_t, 64>;

// 1 for index 0 and sqrt(2) * cos(k * pi / 16) for k = 1..7.
inline constexpr std::array<double, 8> AAN_SCALE = {
    1.0, 1.387039845, 1.306562965, 1.175875602, 1.0, 0.785694958, 0.5411961, 0.275899379,
};

extern const QuantBase QUANT_LUMA_422;
extern const QuantBase QUANT_LUMA_444;
extern const QuantBase QUANT_CHROMA;
extern const QuantBase QUANT_LUMA_LOW;
extern const QuantBase QUANT_CHROMA_LOW;

// Step = base * 16 / scale (wrapping 32-bit product, quotient toward zero),
// clamped to 1..255, then times the two AAN factors and 65536, truncated.
QuantTable build_quant_table(const QuantBase& base, std::int32_t scale);

}  // namespace orvik5
