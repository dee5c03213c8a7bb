#include "idct.hpp"

#include "check.hpp"

namespace orvik5 {
namespace {

// All transform arithmetic wraps modulo 2^32, so it is done on unsigned
// values; only the shifts, which must be arithmetic, see signed ones.
using u32 = std::uint32_t;

constexpr u32 FIX_1_414213562 = 362;
constexpr u32 FIX_1_847759065 = 473;
constexpr u32 FIX_1_082392200 = 277;
constexpr u32 FIX_NEG_2_613125930 = static_cast<u32>(-669);

// (x * k) >> 8 with a wrapping product and a shift toward minus infinity.
constexpr u32 scaled(u32 x, u32 k) {
    return static_cast<u32>(static_cast<std::int32_t>(x * k) >> 8);
}

// One-dimensional 8-point AAN inverse transform, in place on s[0..7] taken
// with the given stride.
inline void idct_1d(u32* s, std::size_t stride) {
    const u32 s0 = s[0 * stride], s1 = s[1 * stride], s2 = s[2 * stride], s3 = s[3 * stride];
    const u32 s4 = s[4 * stride], s5 = s[5 * stride], s6 = s[6 * stride], s7 = s[7 * stride];

    // Even part.
    const u32 tmp10 = s0 + s4;
    const u32 tmp11 = s0 - s4;
    const u32 tmp13 = s2 + s6;
    const u32 tmp12 = scaled(s2 - s6, FIX_1_414213562) - tmp13;
    const u32 tmp0 = tmp10 + tmp13;
    const u32 tmp3 = tmp10 - tmp13;
    const u32 tmp1 = tmp11 + tmp12;
    const u32 tmp2 = tmp11 - tmp12;

    // Odd part.
    const u32 z13 = s5 + s3;
    const u32 z10 = s5 - s3;
    const u32 z11 = s1 + s7;
    const u32 z12 = s1 - s7;
    const u32 tmp7 = z11 + z13;
    const u32 t11 = scaled(z11 - z13, FIX_1_414213562);
    const u32 z5 = scaled(z10 + z12, FIX_1_847759065);
    const u32 t10 = scaled(z12, FIX_1_082392200) - z5;
    const u32 t12 = scaled(z10, FIX_NEG_2_613125930) + z5;
    const u32 tmp6 = t12 - tmp7;
    const u32 tmp5 = t11 - tmp6;
    const u32 tmp4 = t10 + tmp5;

    s[0 * stride] = tmp0 + tmp7;
    s[7 * stride] = tmp0 - tmp7;
    s[1 * stride] = tmp1 + tmp6;
    s[6 * stride] = tmp1 - tmp6;
    s[2 * stride] = tmp2 + tmp5;
    s[5 * stride] = tmp2 - tmp5;
    s[4 * stride] = tmp3 + tmp4;
    s[3 * stride] = tmp3 - tmp4;
}

// Coefficient times its 16.16 multiplier, shifted down, low 32 bits kept.
// |coef| < 2^31 and 0 < q < 2^25, so the 64-bit product cannot overflow.
inline u32 dequantise(std::int32_t coef, std::int64_t q) {
    return static_cast<u32>(static_cast<std::uint64_t>((std::int64_t{coef} * q) >> 16));
}

}  // namespace

void idct_transform(const CoefBuffer& coefs, std::size_t offset, const QuantTable& quant,
                    YuvTile& tile, std::size_t tile_offset, const RangeLimit& range_limit) {
    if (offset > COEF_BUFFER_LEN - 64) panic_index(COEF_BUFFER_LEN, offset + 63);
    if (tile_offset > YUV_TILE_LEN - 64) panic_index(YUV_TILE_LEN, tile_offset + 63);
    const std::int32_t* in = coefs.data() + offset;
    std::uint8_t* out = tile.data() + tile_offset;

    u32 ws[64];
    for (std::size_t u = 0; u < 8; ++u) {
        // A column with nothing but its row-0 coefficient transforms to that
        // coefficient in all eight rows.
        bool ac_zero = true;
        for (std::size_t v = 1; v < 8; ++v) ac_zero &= in[u + 8 * v] == 0;
        if (ac_zero) {
            const u32 dc = dequantise(in[u], quant[u]);
            for (std::size_t v = 0; v < 8; ++v) ws[u + 8 * v] = dc;
            continue;
        }
        for (std::size_t v = 0; v < 8; ++v) ws[u + 8 * v] = dequantise(in[u + 8 * v], quant[u + 8 * v]);
        idct_1d(ws + u, 8);
    }

    // The two passes leave eight times the sample; the shift by 3 removes
    // that, and the offset 384 lands a result of 0 on the entry holding 128.
    for (std::size_t r = 0; r < 8; ++r) {
        idct_1d(ws + 8 * r, 1);
        for (std::size_t c = 0; c < 8; ++c) {
            const std::size_t index = 384 + ((ws[8 * r + c] >> 3) & 1023);
            out[8 * r + c] = static_cast<std::uint8_t>(range_limit[index]);
        }
    }
}

}  // namespace orvik5
