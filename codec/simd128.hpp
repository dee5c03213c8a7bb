// The hot kernels in WebAssembly's 128-bit vectors (the WebAssembly build,
// -msimd128): the inverse DCT of a block and the colour conversion of a
// whole cell into four-byte pixels. They follow the AVX2 kernels step for
// step, on half the width, and give the same bytes as the portable forms.
//
// - The transform: each 1-D pass runs on four columns (or rows) at once, a
//   block as two halves of eight vectors; 32-bit lanes wrap as the scalar
//   arithmetic does, and the descale computes the range limit's clamp (the
//   10-bit wrap plus 128, saturated by the narrowing packs).
// - The colour: i16x8.q15mulr_sat is the rounding high multiply of the
//   AVX2 converter (it saturates only for -32768 * -32768, which no
//   operand here reaches: chroma * 128 lies in -16384..16256).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "color.hpp"
#include "format.hpp"
#include "idct.hpp"
#include "quant.hpp"

#if defined(__wasm_simd128__) && !defined(ORVIK5_NO_SIMD128)
#define ORVIK5_SIMD128 1
#include <wasm_simd128.h>
#else
#define ORVIK5_SIMD128 0
#endif

#if ORVIK5_SIMD128
namespace orvik5::simd128 {

// ---------------------------------------------------------------------------
// Inverse DCT

// Eight vectors of four lanes: lane i of s[0..7] is one 8-point transform.
struct Half {
    v128_t s[8];
};

inline v128_t scaled(v128_t x, std::int32_t k) {
    return wasm_i32x4_shr(wasm_i32x4_mul(x, wasm_i32x4_splat(k)), IDCT_FRACTION_BITS);
}

inline void idct_1d(Half& h) {
    v128_t* s = h.s;
    const v128_t tmp10 = wasm_i32x4_add(s[0], s[4]);
    const v128_t tmp11 = wasm_i32x4_sub(s[0], s[4]);
    const v128_t tmp13 = wasm_i32x4_add(s[2], s[6]);
    const v128_t tmp12 = wasm_i32x4_sub(scaled(wasm_i32x4_sub(s[2], s[6]), IDCT_SQRT2), tmp13);
    const v128_t tmp0 = wasm_i32x4_add(tmp10, tmp13);
    const v128_t tmp3 = wasm_i32x4_sub(tmp10, tmp13);
    const v128_t tmp1 = wasm_i32x4_add(tmp11, tmp12);
    const v128_t tmp2 = wasm_i32x4_sub(tmp11, tmp12);

    const v128_t z13 = wasm_i32x4_add(s[5], s[3]);
    const v128_t z10 = wasm_i32x4_sub(s[5], s[3]);
    const v128_t z11 = wasm_i32x4_add(s[1], s[7]);
    const v128_t z12 = wasm_i32x4_sub(s[1], s[7]);
    const v128_t tmp7 = wasm_i32x4_add(z11, z13);
    const v128_t t11 = scaled(wasm_i32x4_sub(z11, z13), IDCT_SQRT2);
    const v128_t z5 = scaled(wasm_i32x4_add(z10, z12), IDCT_1_847759065);
    const v128_t t10 = wasm_i32x4_sub(scaled(z12, IDCT_1_082392200), z5);
    const v128_t t12 = wasm_i32x4_add(scaled(z10, IDCT_NEG_2_613125930), z5);
    const v128_t tmp6 = wasm_i32x4_sub(t12, tmp7);
    const v128_t tmp5 = wasm_i32x4_sub(t11, tmp6);
    const v128_t tmp4 = wasm_i32x4_add(t10, tmp5);

    s[0] = wasm_i32x4_add(tmp0, tmp7);
    s[7] = wasm_i32x4_sub(tmp0, tmp7);
    s[1] = wasm_i32x4_add(tmp1, tmp6);
    s[6] = wasm_i32x4_sub(tmp1, tmp6);
    s[2] = wasm_i32x4_add(tmp2, tmp5);
    s[5] = wasm_i32x4_sub(tmp2, tmp5);
    s[4] = wasm_i32x4_add(tmp3, tmp4);
    s[3] = wasm_i32x4_sub(tmp3, tmp4);
}

// 4 x 4 transpose of 32-bit lanes: vectors a..d become their columns.
inline void transpose4(const v128_t& a, const v128_t& b, const v128_t& c, const v128_t& d, v128_t* out) {
    const v128_t t0 = wasm_i32x4_shuffle(a, b, 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(a, b, 2, 6, 3, 7);
    const v128_t t2 = wasm_i32x4_shuffle(c, d, 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(c, d, 2, 6, 3, 7);
    out[0] = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
    out[1] = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
    out[2] = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
    out[3] = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
}

// RangeLimit[384 + ((o >> 3) & 1023)] computed: bits 3..12 of o as a signed
// 10-bit value, plus 128 (clamped to 0..255 by the narrowing that follows).
inline v128_t descale(v128_t o) {
    return wasm_i32x4_add(wasm_i32x4_shr(wasm_i32x4_shl(o, 19), 22), wasm_i32x4_splat(128));
}

// idct_dequantised in 128-bit vectors: the same samples, and `coefs` left
// all zero.
inline void idct_dequantised(CoefBlock& coefs, std::span<std::uint8_t, 64> out) {
    // Column pass: the rows' left and right halves, columns 0..3 and 4..7.
    Half left, right;
    std::int32_t* in = coefs.data();
    for (std::size_t v = 0; v < 8; ++v) {
        left.s[v] = wasm_v128_load(in + 8 * v);
        right.s[v] = wasm_v128_load(in + 8 * v + 4);
    }
    const v128_t zero = wasm_i32x4_splat(0);
    for (std::size_t i = 0; i < 16; ++i) wasm_v128_store(in + 4 * i, zero);
    idct_1d(left);
    idct_1d(right);

    // Row pass: vector c of `top` holds column c of rows 0..3, of `bottom`
    // of rows 4..7.
    Half top, bottom;
    transpose4(left.s[0], left.s[1], left.s[2], left.s[3], top.s);
    transpose4(right.s[0], right.s[1], right.s[2], right.s[3], top.s + 4);
    transpose4(left.s[4], left.s[5], left.s[6], left.s[7], bottom.s);
    transpose4(right.s[4], right.s[5], right.s[6], right.s[7], bottom.s + 4);
    idct_1d(top);
    idct_1d(bottom);

    // Back to rows: row r's columns 0..3 and 4..7, descaled, narrowed to
    // 16 and then 8 bits with saturation; two rows to a store.
    auto put = [&](const Half& h, std::size_t first_row) {
        v128_t lo[4], hi[4];
        transpose4(h.s[0], h.s[1], h.s[2], h.s[3], lo);
        transpose4(h.s[4], h.s[5], h.s[6], h.s[7], hi);
        for (std::size_t r = 0; r < 4; r += 2) {
            const v128_t a = wasm_i16x8_narrow_i32x4(descale(lo[r]), descale(hi[r]));
            const v128_t b = wasm_i16x8_narrow_i32x4(descale(lo[r + 1]), descale(hi[r + 1]));
            wasm_v128_store(out.data() + 8 * (first_row + r), wasm_u8x16_narrow_i16x8(a, b));
        }
    };
    put(top, 0);
    put(bottom, 4);
}

// ---------------------------------------------------------------------------
// Colour conversion, into four-byte pixels

inline v128_t luma(v128_t y) {
    const v128_t t = wasm_i16x8_sub(y, wasm_i16x8_splat(LUMA_OFFSET));
    return wasm_i16x8_add(t, wasm_i16x8_q15mulr_sat(t, wasm_i16x8_splat(LUMA_EXCESS)));
}

struct Contributions {
    v128_t r, g, b;  // added to the luma of each pixel
};

inline Contributions chroma(v128_t cb, v128_t cr) {
    const v128_t c128 = wasm_i16x8_splat(CHROMA_OFFSET);
    const v128_t b = wasm_i16x8_shl(wasm_i16x8_sub(cb, c128), 7);
    const v128_t r = wasm_i16x8_shl(wasm_i16x8_sub(cr, c128), 7);
    return {wasm_i16x8_q15mulr_sat(r, wasm_i16x8_splat(chroma_factor_over_256(CR_TO_R))),
            wasm_i16x8_add(wasm_i16x8_q15mulr_sat(b, wasm_i16x8_splat(chroma_factor_over_256(CB_TO_G))),
                           wasm_i16x8_q15mulr_sat(r, wasm_i16x8_splat(chroma_factor_over_256(CR_TO_G)))),
            wasm_i16x8_q15mulr_sat(b, wasm_i16x8_splat(chroma_factor_over_256(CB_TO_B)))};
}

// 16 red, green and blue bytes to 16 pixels of the format (alpha 255), as
// four stores of four pixels: pixels 0..7 at `a`, 8..15 at `b`.
template <typename Format>
inline void store_pixels(v128_t red, v128_t green, v128_t blue, std::uint8_t* a, std::uint8_t* b) {
    static_assert(Format::SIZE == 4);
    v128_t ch[4];
    ch[Format::RED] = red;
    ch[Format::GREEN] = green;
    ch[Format::BLUE] = blue;
    ch[Format::ALPHA] = wasm_i8x16_splat(static_cast<std::int8_t>(-1));
    const v128_t lo01 = wasm_i8x16_shuffle(ch[0], ch[1], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t lo23 = wasm_i8x16_shuffle(ch[2], ch[3], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const v128_t hi01 = wasm_i8x16_shuffle(ch[0], ch[1], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    const v128_t hi23 = wasm_i8x16_shuffle(ch[2], ch[3], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    wasm_v128_store(a, wasm_i16x8_shuffle(lo01, lo23, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(a + 16, wasm_i16x8_shuffle(lo01, lo23, 4, 12, 5, 13, 6, 14, 7, 15));
    wasm_v128_store(b, wasm_i16x8_shuffle(hi01, hi23, 0, 8, 1, 9, 2, 10, 3, 11));
    wasm_v128_store(b + 16, wasm_i16x8_shuffle(hi01, hi23, 4, 12, 5, 13, 6, 14, 7, 15));
}

inline v128_t load8(const std::uint8_t* p) { return wasm_v128_load64_zero(p); }

// red, green, blue of 16 pixels from their lumas (two vectors of 8) and
// chroma contributions (the same).
inline void channels(v128_t y_lo, v128_t y_hi, const Contributions& lo, const Contributions& hi, v128_t& red,
                     v128_t& green, v128_t& blue) {
    red = wasm_u8x16_narrow_i16x8(wasm_i16x8_add(y_lo, lo.r), wasm_i16x8_add(y_hi, hi.r));
    green = wasm_u8x16_narrow_i16x8(wasm_i16x8_add(y_lo, lo.g), wasm_i16x8_add(y_hi, hi.g));
    blue = wasm_u8x16_narrow_i16x8(wasm_i16x8_add(y_lo, lo.b), wasm_i16x8_add(y_hi, hi.b));
}

// An 8 x 8 block, two rows (16 pixels) at a time.
template <typename Format>
inline void put_cell_444(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    for (std::size_t r = 0; r < 8; r += 2) {
        const v128_t y = wasm_v128_load(t + 8 * r);
        const v128_t cb = wasm_v128_load(t + 64 + 8 * r);
        const v128_t cr = wasm_v128_load(t + 128 + 8 * r);
        const Contributions lo = chroma(wasm_u16x8_extend_low_u8x16(cb), wasm_u16x8_extend_low_u8x16(cr));
        const Contributions hi = chroma(wasm_u16x8_extend_high_u8x16(cb), wasm_u16x8_extend_high_u8x16(cr));
        v128_t red, green, blue;
        channels(luma(wasm_u16x8_extend_low_u8x16(y)), luma(wasm_u16x8_extend_high_u8x16(y)), lo, hi, red, green, blue);
        std::uint8_t* row = dst + r * stride;
        store_pixels<Format>(red, green, blue, row, row + stride);
    }
}

// A 16 x 16 macroblock, one chroma row (two pixel rows) at a time: each
// chroma sample's contributions, computed once, serve the two pixels it
// covers in each of the two rows.
template <typename Format>
inline void put_cell_422(const YuvTile& tile, std::uint8_t* dst, std::size_t stride) {
    const std::uint8_t* t = tile.data();
    for (std::size_t j = 0; j < 8; ++j) {
        const Contributions c = chroma(wasm_u16x8_extend_low_u8x16(load8(t + 256 + 8 * j)),
                                       wasm_u16x8_extend_low_u8x16(load8(t + 320 + 8 * j)));
        const Contributions lo{wasm_i16x8_shuffle(c.r, c.r, 0, 0, 1, 1, 2, 2, 3, 3),
                               wasm_i16x8_shuffle(c.g, c.g, 0, 0, 1, 1, 2, 2, 3, 3),
                               wasm_i16x8_shuffle(c.b, c.b, 0, 0, 1, 1, 2, 2, 3, 3)};
        const Contributions hi{wasm_i16x8_shuffle(c.r, c.r, 4, 4, 5, 5, 6, 6, 7, 7),
                               wasm_i16x8_shuffle(c.g, c.g, 4, 4, 5, 5, 6, 6, 7, 7),
                               wasm_i16x8_shuffle(c.b, c.b, 4, 4, 5, 5, 6, 6, 7, 7)};
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t r = 2 * j + k;
            const std::uint8_t* y = t + (r >= 8 ? 128 : 0) + 8 * (r % 8);  // left quarter; right at +64
            v128_t red, green, blue;
            channels(luma(wasm_u16x8_extend_low_u8x16(load8(y))), luma(wasm_u16x8_extend_low_u8x16(load8(y + 64))), lo,
                     hi, red, green, blue);
            std::uint8_t* row = dst + r * stride;
            store_pixels<Format>(red, green, blue, row, row + 32);
        }
    }
}

}  // namespace orvik5::simd128
#endif  // ORVIK5_SIMD128
