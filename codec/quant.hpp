// Blocks of coefficients, the fixed quantiser tables and dequantisation.
//
// Every 8 x 8 block is held in natural row-major order (entry 8 * row +
// column); zig-zag order exists only while coefficients are decoded.
//
// A QuantTable entry is the quantiser step times the AAN scale factors of its
// row and column, in 16.16 fixed point, so the inverse DCT dequantises and
// prescales a coefficient with one multiplication and one shift.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvik5 {

// Row-major position of each coefficient in zig-zag order.
inline constexpr std::array<std::uint8_t, 64> ZIGZAG_TO_NATURAL = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

inline constexpr std::size_t COEF_BUFFER_LEN = 384;
using CoefBuffer = std::array<std::int32_t, COEF_BUFFER_LEN>;

using CoefBlock = std::array<std::int32_t, 64>;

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

// A QuantTable in zig-zag order, so that a coefficient is dequantised by
// the index it is decoded at. Each entry holds the multiplier in its low
// bits and the natural position of its index (ZIGZAG_TO_NATURAL) in its top
// byte, so that one entry serves both (see dequantise_at), and the position
// can be loaded as a byte of its own (natural_byte_of).
inline constexpr unsigned ZIGZAG_NATURAL_SHIFT = 56;

struct ZigzagQuant {
    std::array<std::uint64_t, 64> entries;
};

// The multipliers are below 2^25 (see dequantise), far below the position's
// bits.
inline ZigzagQuant zigzag_quant(std::span<const std::int64_t, 64> quant) {
    ZigzagQuant z;
    constexpr std::uint64_t multiplier_bits = (std::uint64_t{1} << ZIGZAG_NATURAL_SHIFT) - 1;
    for (std::size_t k = 0; k < 64; ++k) {
        z.entries[k] = (static_cast<std::uint64_t>(quant[ZIGZAG_TO_NATURAL[k]]) & multiplier_bits) |
                       std::uint64_t{ZIGZAG_TO_NATURAL[k]} << ZIGZAG_NATURAL_SHIFT;
    }
    return z;
}

// Coefficient times its 16.16 multiplier, shifted down, low 32 bits kept;
// the same as the inverse transform's dequantisation. The multipliers of
// the built-in tables are below 2^25, so no product leaves 64 bits.
inline std::int32_t dequantise(std::int32_t coef, std::int64_t q) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>((std::int64_t{coef} * q) >> 16)));
}

// The natural position of a ZigzagQuant entry.
constexpr std::size_t natural_of(std::uint64_t entry) {
    return static_cast<std::size_t>(entry >> ZIGZAG_NATURAL_SHIFT);
}

// The same from the entry's top byte in memory, read as a byte.
inline std::uint8_t natural_byte_of(const std::uint64_t& entry) {
    constexpr std::size_t top = std::endian::native == std::endian::little ? sizeof entry - 1 : 0;
    return reinterpret_cast<const std::uint8_t*>(&entry)[top];
}

// dequantise by a ZigzagQuant entry: the product is taken modulo 2^64, and
// the position's bits change only its bits from 56 up, where the result
// (bits 16..47) never reaches, so it equals dequantise(coef, multiplier).
constexpr std::int32_t dequantise_at(std::int32_t coef, std::uint64_t entry) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>((static_cast<std::uint64_t>(static_cast<std::int64_t>(coef)) * entry) >> 16));
}

}  // namespace orvik5
