#include "idct.hpp"

#include "check.hpp"

namespace orvik5 {
namespace {

// All transform arithmetic wraps modulo 2^32, so it is done on unsigned
// values; only the shifts, which must be arithmetic, see signed ones.
using u32 = std::uint32_t;

constexpr u32 FIX_1_414213562 = static_cast<u32>(IDCT_SQRT2);
constexpr u32 FIX_1_847759065 = static_cast<u32>(IDCT_1_847759065);
constexpr u32 FIX_1_082392200 = static_cast<u32>(IDCT_1_082392200);
constexpr u32 FIX_NEG_2_613125930 = static_cast<u32>(IDCT_NEG_2_613125930);

// (x * k) >> 8 with a wrapping product and a shift toward minus infinity.
constexpr u32 scaled(u32 x, u32 k) { return static_cast<u32>(static_cast<std::int32_t>(x * k) >> IDCT_FRACTION_BITS); }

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

}  // namespace

void build_range_limit(RangeLimit& t) {
    t.fill(0);
    for (unsigned v = 0; v < 256; ++v) t[256 + v] = static_cast<std::uint16_t>(v);
    for (unsigned i = 512; i < 896; ++i) t[i] = 255;
    for (unsigned v = 0; v < 128; ++v) t[1280 + v] = static_cast<std::uint16_t>(v);
}

void idct_transform(const CoefBuffer& coefs, std::size_t offset, const QuantTable& quant,
                    std::span<std::uint8_t, 64> out, const RangeLimit& range_limit) {
    if (offset > COEF_BUFFER_LEN - 64) panic_index(COEF_BUFFER_LEN, offset + 63);
    CoefBlock block;
    for (std::size_t k = 0; k < 64; ++k) block[k] = dequantise(coefs[offset + k], quant[k]);
    idct_dequantised(block, out, range_limit);
}

void idct_dequantised(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const RangeLimit& range_limit) {
    u32 ws[64];
    for (std::size_t u = 0; u < 8; ++u) {
        // A column with nothing but its row-0 coefficient transforms to that
        // coefficient in all eight rows.
        bool ac_zero = true;
        for (std::size_t v = 1; v < 8; ++v) ac_zero &= coefs[u + 8 * v] == 0;
        if (ac_zero) {
            for (std::size_t v = 0; v < 8; ++v) ws[u + 8 * v] = static_cast<u32>(coefs[u]);
            coefs[u] = 0;
            continue;
        }
        // Each column is cleared as it is taken (a fill of the whole block
        // afterwards becomes a string store, slow for 256 bytes).
        for (std::size_t v = 0; v < 8; ++v) {
            ws[u + 8 * v] = static_cast<u32>(coefs[u + 8 * v]);
            coefs[u + 8 * v] = 0;
        }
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

#if ORVIK5_AVX2

namespace {

// The one-dimensional transform on eight vectors at once: lane i of the
// eight inputs is one independent 8-point transform. 32-bit lanes wrap as
// the scalar u32 arithmetic does; the scaled products shift arithmetically.
struct Rows {
    __m256i s0, s1, s2, s3, s4, s5, s6, s7;
};

// The multipliers arrive as IdctConstants by reference, so that they are
// plain loads: the compiler would otherwise rebuild them with broadcasts,
// on port 5, which the transposes keep busy.
ORVIK5_TARGET_AVX2 inline __m256i scaled_avx2(__m256i x, const __m256i& k) {
    return _mm256_srai_epi32(_mm256_mullo_epi32(x, k), IDCT_FRACTION_BITS);
}

ORVIK5_TARGET_AVX2 inline void idct_1d_avx2(Rows& r, const IdctConstants& k) {
    const __m256i tmp10 = _mm256_add_epi32(r.s0, r.s4);
    const __m256i tmp11 = _mm256_sub_epi32(r.s0, r.s4);
    const __m256i tmp13 = _mm256_add_epi32(r.s2, r.s6);
    const __m256i tmp12 = _mm256_sub_epi32(scaled_avx2(_mm256_sub_epi32(r.s2, r.s6), k.m362), tmp13);
    const __m256i tmp0 = _mm256_add_epi32(tmp10, tmp13);
    const __m256i tmp3 = _mm256_sub_epi32(tmp10, tmp13);
    const __m256i tmp1 = _mm256_add_epi32(tmp11, tmp12);
    const __m256i tmp2 = _mm256_sub_epi32(tmp11, tmp12);

    const __m256i z13 = _mm256_add_epi32(r.s5, r.s3);
    const __m256i z10 = _mm256_sub_epi32(r.s5, r.s3);
    const __m256i z11 = _mm256_add_epi32(r.s1, r.s7);
    const __m256i z12 = _mm256_sub_epi32(r.s1, r.s7);
    const __m256i tmp7 = _mm256_add_epi32(z11, z13);
    const __m256i t11 = scaled_avx2(_mm256_sub_epi32(z11, z13), k.m362);
    const __m256i z5 = scaled_avx2(_mm256_add_epi32(z10, z12), k.m473);
    const __m256i t10 = _mm256_sub_epi32(scaled_avx2(z12, k.m277), z5);
    const __m256i t12 = _mm256_add_epi32(scaled_avx2(z10, k.m_669), z5);
    const __m256i tmp6 = _mm256_sub_epi32(t12, tmp7);
    const __m256i tmp5 = _mm256_sub_epi32(t11, tmp6);
    const __m256i tmp4 = _mm256_add_epi32(t10, tmp5);

    r.s0 = _mm256_add_epi32(tmp0, tmp7);
    r.s7 = _mm256_sub_epi32(tmp0, tmp7);
    r.s1 = _mm256_add_epi32(tmp1, tmp6);
    r.s6 = _mm256_sub_epi32(tmp1, tmp6);
    r.s2 = _mm256_add_epi32(tmp2, tmp5);
    r.s5 = _mm256_sub_epi32(tmp2, tmp5);
    r.s4 = _mm256_add_epi32(tmp3, tmp4);
    r.s3 = _mm256_sub_epi32(tmp3, tmp4);
}

// 8 x 8 transpose of 32-bit lanes: row i becomes column i.
ORVIK5_TARGET_AVX2 inline void transpose_avx2(Rows& r) {
    const __m256i t0 = _mm256_unpacklo_epi32(r.s0, r.s1), t1 = _mm256_unpackhi_epi32(r.s0, r.s1);
    const __m256i t2 = _mm256_unpacklo_epi32(r.s2, r.s3), t3 = _mm256_unpackhi_epi32(r.s2, r.s3);
    const __m256i t4 = _mm256_unpacklo_epi32(r.s4, r.s5), t5 = _mm256_unpackhi_epi32(r.s4, r.s5);
    const __m256i t6 = _mm256_unpacklo_epi32(r.s6, r.s7), t7 = _mm256_unpackhi_epi32(r.s6, r.s7);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    r.s0 = _mm256_permute2x128_si256(u0, u4, 0x20);
    r.s1 = _mm256_permute2x128_si256(u1, u5, 0x20);
    r.s2 = _mm256_permute2x128_si256(u2, u6, 0x20);
    r.s3 = _mm256_permute2x128_si256(u3, u7, 0x20);
    r.s4 = _mm256_permute2x128_si256(u0, u4, 0x31);
    r.s5 = _mm256_permute2x128_si256(u1, u5, 0x31);
    r.s6 = _mm256_permute2x128_si256(u2, u6, 0x31);
    r.s7 = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// RangeLimit[384 + ((o >> 3) & 1023)] computed: bits 3..12 of o as a signed
// 10-bit value v, and v + 128 clamped to 0..255 (by the packs that follow).
ORVIK5_TARGET_AVX2 inline __m256i descale_avx2(__m256i o, const IdctConstants& k) {
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_slli_epi32(o, 19), 22), k.level);
}

// Clears the 64 coefficients with eight vector stores. (Written as a loop,
// the compiler turns them into a string store, which is several times
// slower for 256 bytes.)
ORVIK5_TARGET_AVX2 inline void clear_block_avx2(__m256i* p) {
    const __m256i zero = _mm256_setzero_si256();
    _mm256_storeu_si256(p + 0, zero);
    _mm256_storeu_si256(p + 1, zero);
    _mm256_storeu_si256(p + 2, zero);
    _mm256_storeu_si256(p + 3, zero);
    _mm256_storeu_si256(p + 4, zero);
    _mm256_storeu_si256(p + 5, zero);
    _mm256_storeu_si256(p + 6, zero);
    _mm256_storeu_si256(p + 7, zero);
}

// Samples of a transformed block (lane r of vector c is output (r, c)),
// descaled, clamped and stored row-major: in each 128-bit half, a and b
// hold columns 0..3 and 4..7 of four rows (rows 0..3 in the low half, 4..7
// in the high one), column-major; a byte shuffle turns each into row-major
// order and the 32-bit unpacks join the two column halves of each row.
ORVIK5_TARGET_AVX2 inline void store_samples_avx2(const Rows& r, std::uint8_t* out, const IdctConstants& k) {
    const __m256i a = _mm256_packus_epi16(_mm256_packs_epi32(descale_avx2(r.s0, k), descale_avx2(r.s1, k)),
                                          _mm256_packs_epi32(descale_avx2(r.s2, k), descale_avx2(r.s3, k)));
    const __m256i b = _mm256_packus_epi16(_mm256_packs_epi32(descale_avx2(r.s4, k), descale_avx2(r.s5, k)),
                                          _mm256_packs_epi32(descale_avx2(r.s6, k), descale_avx2(r.s7, k)));
    const __m256i to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                             13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i ar = _mm256_shuffle_epi8(a, to_rows);
    const __m256i br = _mm256_shuffle_epi8(b, to_rows);
    const __m256i lo = _mm256_unpacklo_epi32(ar, br);  // rows 0, 1 | rows 4, 5
    const __m256i hi = _mm256_unpackhi_epi32(ar, br);  // rows 2, 3 | rows 6, 7
    auto* dst = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(dst, _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(dst + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
}

}  // namespace

ORVIK5_TARGET_AVX2 void idct_4x4_dequantised_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out,
                                                  const IdctConstants& k) {
    // Rows and columns 4..7 of the input are zero, so are columns 4..7 of
    // the column pass's output, and after the transpose the row pass's
    // inputs 4..7. The transforms are the full ones on those zero vectors
    // (the compiler drops the terms that vanish); only the transpose is
    // written for four columns.
    auto* in = reinterpret_cast<__m256i*>(coefs.data());
    const __m256i zero = _mm256_setzero_si256();
    Rows r{_mm256_loadu_si256(in + 0),
           _mm256_loadu_si256(in + 1),
           _mm256_loadu_si256(in + 2),
           _mm256_loadu_si256(in + 3),
           zero,
           zero,
           zero,
           zero};
    _mm256_storeu_si256(in + 0, zero);
    _mm256_storeu_si256(in + 1, zero);
    _mm256_storeu_si256(in + 2, zero);
    _mm256_storeu_si256(in + 3, zero);
    idct_1d_avx2(r, k);

    // Columns 0..3 of the eight rows: pair row i with row i + 4 in the two
    // halves, then transpose 4 x 4 within each half.
    const __m256i p0 = _mm256_permute2x128_si256(r.s0, r.s4, 0x20);
    const __m256i p1 = _mm256_permute2x128_si256(r.s1, r.s5, 0x20);
    const __m256i p2 = _mm256_permute2x128_si256(r.s2, r.s6, 0x20);
    const __m256i p3 = _mm256_permute2x128_si256(r.s3, r.s7, 0x20);
    const __m256i t0 = _mm256_unpacklo_epi32(p0, p1), t1 = _mm256_unpackhi_epi32(p0, p1);
    const __m256i t2 = _mm256_unpacklo_epi32(p2, p3), t3 = _mm256_unpackhi_epi32(p2, p3);
    Rows c{_mm256_unpacklo_epi64(t0, t2),
           _mm256_unpackhi_epi64(t0, t2),
           _mm256_unpacklo_epi64(t1, t3),
           _mm256_unpackhi_epi64(t1, t3),
           zero,
           zero,
           zero,
           zero};
    idct_1d_avx2(c, k);
    store_samples_avx2(c, out.data(), k);
}

ORVIK5_TARGET_AVX2 void idct_dequantised_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out,
                                              const IdctConstants& k) {
    // Column pass: with the rows as vectors, lane u of the transform is
    // column u. (It needs no shortcut: the full transform of a column with
    // only a row-0 value gives that value in every row.)
    auto* in = reinterpret_cast<__m256i*>(coefs.data());
    Rows r{_mm256_loadu_si256(in + 0), _mm256_loadu_si256(in + 1), _mm256_loadu_si256(in + 2),
           _mm256_loadu_si256(in + 3), _mm256_loadu_si256(in + 4), _mm256_loadu_si256(in + 5),
           _mm256_loadu_si256(in + 6), _mm256_loadu_si256(in + 7)};
    clear_block_avx2(in);
    idct_1d_avx2(r, k);

    // Row pass on the transposed workspace: vector c holds column c of
    // every row, so lane r of the outputs is output (r, c).
    transpose_avx2(r);
    idct_1d_avx2(r, k);

    store_samples_avx2(r, out.data(), k);
}

#endif  // ORVIK5_AVX2

}  // namespace orvik5
