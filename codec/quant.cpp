/*
 * Turns one of five base tables and a scale into the multipliers that the inverse transform
 * applies to coefficients. The tables are constant and in natural order, and so is the result;
 * zigzag_quant reorders it for use at decode time. Work goes from wrapping integer arithmetic,
 * through a clamped step, to a double product that is cut to a 64-bit integer.
 */
#include "quant.hpp"

#include <cmath>
#include <limits>

#include "check.hpp"

namespace orvik5 {

// Natural row-major order: entry 8 * row + column.
const QuantBase QUANT_LUMA_422 = {
    9,  6,  5,  9,  13, 22, 28, 34,  //
    6,  6,  7,  10, 14, 32, 33, 30,  //
    7,  7,  9,  13, 22, 32, 38, 31,  //
    7,  9,  12, 16, 28, 48, 45, 34,  //
    10, 12, 20, 31, 38, 61, 57, 43,  //
    13, 19, 30, 36, 45, 58, 63, 51,  //
    27, 36, 43, 48, 57, 68, 67, 56,  //
    40, 51, 53, 55, 63, 56, 57, 55,  //
};

// A scale above 16 takes the entries of 1 to a quotient of 0, which the builder raises to a step
// of 1.
const QuantBase QUANT_LUMA_444 = {
    2, 1,  1,  2,  3,  5,  6,  7,   //
    1, 1,  1,  2,  3,  7,  7,  6,   //
    1, 1,  2,  3,  5,  7,  8,  7,   //
    1, 2,  2,  3,  6,  10, 10, 7,   //
    2, 2,  4,  7,  8,  13, 12, 9,   //
    3, 4,  6,  8,  10, 13, 14, 11,  //
    6, 8,  9,  10, 12, 15, 15, 12,  //
    9, 11, 11, 12, 14, 12, 12, 12,  //
};

const QuantBase QUANT_CHROMA = {
    3,  3,  4,  8,  18, 18, 18, 18,  //
    3,  3,  4,  12, 18, 18, 18, 18,  //
    4,  4,  10, 18, 18, 18, 18, 18,  //
    8,  12, 18, 18, 18, 18, 18, 18,  //
    18, 18, 18, 18, 18, 18, 18, 18,  //
    18, 18, 18, 18, 18, 18, 18, 18,  //
    18, 18, 18, 18, 18, 18, 18, 18,  //
    18, 18, 18, 18, 18, 18, 18, 18,  //
};

const QuantBase QUANT_LUMA_LOW = {
    20, 13,  12,  20,  30,  50,  63,  76,   //
    15, 15,  17,  23,  32,  72,  75,  68,   //
    17, 16,  20,  30,  50,  71,  86,  70,   //
    17, 21,  27,  36,  63,  108, 100, 77,   //
    22, 27,  46,  70,  85,  136, 128, 96,   //
    30, 43,  68,  80,  101, 130, 141, 115,  //
    61, 80,  97,  108, 128, 151, 150, 126,  //
    90, 115, 118, 122, 140, 125, 128, 123,  //
};

// The 185 entries meet the upper clamp at small scales: 2960 / 11 = 269 becomes 255, while 2960 /
// 12 = 246 stays.
const QuantBase QUANT_CHROMA_LOW = {
    31,  33,  45,  88,  185, 185, 185, 185,  //
    33,  39,  48,  123, 185, 185, 185, 185,  //
    45,  48,  105, 185, 185, 185, 185, 185,  //
    88,  123, 185, 185, 185, 185, 185, 185,  //
    185, 185, 185, 185, 185, 185, 185, 185,  //
    185, 185, 185, 185, 185, 185, 185, 185,  //
    185, 185, 185, 185, 185, 185, 185, 185,  //
    185, 185, 185, 185, 185, 185, 185, 185,  //
};

namespace {

// Saturating double-to-int64 truncation; NaN becomes 0.
std::int64_t truncate_to_i64(double x) {
    // NaN fails both range comparisons below, so without this test it would reach the cast, which
    // is undefined for it.
    if (std::isnan(x)) return 0;
    // The bound is 2^63, exact as a double; int64 max is not, hence >= here and a strict < below,
    // where -2^63 itself fits.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

}  // namespace

QuantTable build_quant_table(const QuantBase& base, std::int32_t scale) {
    if (scale == 0) panic(FailureCode::internal);  // a scale of 0
    QuantTable table{};
    for (unsigned k = 0; k < 64; ++k) {
        // Multiplied as unsigned because signed overflow would be undefined.
        const auto scaled = static_cast<std::int32_t>(static_cast<std::uint32_t>(base[k]) * 16u);
        if (scaled == std::numeric_limits<std::int32_t>::min() && scale == -1) {
            panic(FailureCode::internal);  // the quotient overflows
        }
        std::int32_t step = scaled / scale;
        // Catches zero and negative quotients too, so no multiplier is 0 and wipes out its
        // coefficient.
        if (step < 2) step = 1;
        if (step >= 255) step = 255;
        // Base 6 at k = 1 with scale 10: 96 / 10 = 9, then 9 * 1.0 * 1.387039845 * 65536 truncates
        // to 818109.
        const double product = static_cast<double>(step) * AAN_SCALE[k / 8] * AAN_SCALE[k % 8] * 65536.0;
        table[k] = truncate_to_i64(product);
    }
    return table;
}

}  // namespace orvik5
