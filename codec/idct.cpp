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
// The same on 128-bit vectors (HalfRows: four transforms) serves the first pass of a
// block whose coefficients lie in its top-left 4 x 4.
struct Rows {
    __m256i s0, s1, s2, s3, s4, s5, s6, s7;
};
struct HalfRows {
    __m128i s0, s1, s2, s3, s4, s5, s6, s7;
};

// Eight 16-bit lanes of each of eight rows: the transform of idct_small_avx2.
struct SmallRows {
    __m128i s0, s1, s2, s3, s4, s5, s6, s7;
};

// The four multipliers of the butterflies.
enum class Mul { m362, m473, m277, m_669 };

// The arithmetic of the transform in 32-bit lanes (of 256- or 128-bit
// vectors), wrapping. The multipliers arrive as IdctConstants by
// reference, so that they are plain loads: the compiler would otherwise
// rebuild them with broadcasts, on port 5, which the transposes keep busy.
struct Lanes32 {
    ORVIK5_TARGET_AVX2 static __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
    ORVIK5_TARGET_AVX2 static __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
    ORVIK5_TARGET_AVX2 static __m256i sub(__m256i a, __m256i b) { return _mm256_sub_epi32(a, b); }
    ORVIK5_TARGET_AVX2 static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi32(a, b); }
    template <Mul M>
    ORVIK5_TARGET_AVX2 static const __m256i& multiplier(const IdctConstants& k) {
        if constexpr (M == Mul::m362) return k.m362;
        if constexpr (M == Mul::m473) return k.m473;
        if constexpr (M == Mul::m277) return k.m277;
        if constexpr (M == Mul::m_669) return k.m_669;
    }
    template <Mul M>
    ORVIK5_TARGET_AVX2 static __m256i scaled(__m256i x, const IdctConstants& k) {
        return _mm256_srai_epi32(_mm256_mullo_epi32(x, multiplier<M>(k)), IDCT_FRACTION_BITS);
    }
    template <Mul M>
    ORVIK5_TARGET_AVX2 static __m128i scaled(__m128i x, const IdctConstants& k) {
        return _mm_srai_epi32(_mm_mullo_epi32(x, _mm256_castsi256_si128(multiplier<M>(k))), IDCT_FRACTION_BITS);
    }
};

// The same in 16-bit lanes, for values that never leave them (see
// idct_small_avx2): the product's high half of the input shifted by s and
// the multiplier shifted by 8 - s is floor(x k / 256) exactly, while the
// shifted input fits in 16 bits.
struct Lanes16 {
    ORVIK5_TARGET_AVX2 static __m128i add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
    ORVIK5_TARGET_AVX2 static __m128i sub(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }
    template <Mul M>
    ORVIK5_TARGET_AVX2 static __m128i scaled(__m128i x, const IdctConstants& k) {
        if constexpr (M == Mul::m362) return _mm_mulhi_epi16(_mm_slli_epi16(x, 2), k.w362);
        if constexpr (M == Mul::m473) return _mm_mulhi_epi16(_mm_slli_epi16(x, 2), k.w473);
        if constexpr (M == Mul::m277) return _mm_mulhi_epi16(_mm_slli_epi16(x, 2), k.w277);
        if constexpr (M == Mul::m_669) return _mm_mulhi_epi16(_mm_slli_epi16(x, 3), k.w_669);
    }
};

template <typename Ops, typename R>
ORVIK5_TARGET_AVX2 inline void idct_1d_avx2(R& r, const IdctConstants& k) {
    using V = decltype(r.s0);
    const V tmp10 = Ops::add(r.s0, r.s4);
    const V tmp11 = Ops::sub(r.s0, r.s4);
    const V tmp13 = Ops::add(r.s2, r.s6);
    const V tmp12 = Ops::sub(Ops::template scaled<Mul::m362>(Ops::sub(r.s2, r.s6), k), tmp13);
    const V tmp0 = Ops::add(tmp10, tmp13);
    const V tmp3 = Ops::sub(tmp10, tmp13);
    const V tmp1 = Ops::add(tmp11, tmp12);
    const V tmp2 = Ops::sub(tmp11, tmp12);

    const V z13 = Ops::add(r.s5, r.s3);
    const V z10 = Ops::sub(r.s5, r.s3);
    const V z11 = Ops::add(r.s1, r.s7);
    const V z12 = Ops::sub(r.s1, r.s7);
    const V tmp7 = Ops::add(z11, z13);
    const V t11 = Ops::template scaled<Mul::m362>(Ops::sub(z11, z13), k);
    const V z5 = Ops::template scaled<Mul::m473>(Ops::add(z10, z12), k);
    const V t10 = Ops::sub(Ops::template scaled<Mul::m277>(z12, k), z5);
    const V t12 = Ops::add(Ops::template scaled<Mul::m_669>(z10, k), z5);
    const V tmp6 = Ops::sub(t12, tmp7);
    const V tmp5 = Ops::sub(t11, tmp6);
    const V tmp4 = Ops::add(t10, tmp5);

    r.s0 = Ops::add(tmp0, tmp7);
    r.s7 = Ops::sub(tmp0, tmp7);
    r.s1 = Ops::add(tmp1, tmp6);
    r.s6 = Ops::sub(tmp1, tmp6);
    r.s2 = Ops::add(tmp2, tmp5);
    r.s5 = Ops::sub(tmp2, tmp5);
    r.s4 = Ops::add(tmp3, tmp4);
    r.s3 = Ops::sub(tmp3, tmp4);
}

// Two 128-bit vectors as one, low below high.
ORVIK5_TARGET_AVX2 inline __m256i join(__m128i low, __m128i high) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// The low 128-bit halves of a and b, a's below (vperm2i128 0x20), and the
// high ones (0x31), as an insert and an extract: two-source lane permutes
// are one instruction on some processors but many on others, where these
// take two or three.
ORVIK5_TARGET_AVX2 inline __m256i low_halves(__m256i a, __m256i b) {
    return _mm256_inserti128_si256(a, _mm256_castsi256_si128(b), 1);
}
ORVIK5_TARGET_AVX2 inline __m256i high_halves(__m256i a, __m256i b) {
    return _mm256_inserti128_si256(b, _mm256_extracti128_si256(a, 1), 0);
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
    r.s0 = low_halves(u0, u4);
    r.s1 = low_halves(u1, u5);
    r.s2 = low_halves(u2, u6);
    r.s3 = low_halves(u3, u7);
    r.s4 = high_halves(u0, u4);
    r.s5 = high_halves(u1, u5);
    r.s6 = high_halves(u2, u6);
    r.s7 = high_halves(u3, u7);
}

// RangeLimit[384 + ((o >> 3) & 1023)] computed: bits 3..12 of o as a signed
// 10-bit value v, and v + 128 clamped to 0..255. In two steps, so that few
// shifts are needed (some processors shift vectors on one port only): the
// 13 low bits of two vectors of results, packed to 16-bit lanes (they fit,
// so the pack's saturation never applies), then per 16-bit lane the sign
// bit flipped, which makes bits 3..12 v + 512, and the shift by 3 and
// v + 512 - 384; the final pack to bytes clamps.
ORVIK5_TARGET_AVX2 inline __m256i low_13_bits_avx2(__m256i a, __m256i b, const IdctConstants& k) {
    return _mm256_packus_epi32(_mm256_and_si256(a, k.low_13_bits), _mm256_and_si256(b, k.low_13_bits));
}
ORVIK5_TARGET_AVX2 inline __m256i descale_avx2(__m256i low_13, const IdctConstants& k) {
    return _mm256_sub_epi16(_mm256_srli_epi16(_mm256_xor_si256(low_13, k.bit_12), 3), k.level);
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
    const __m256i a = _mm256_packus_epi16(descale_avx2(low_13_bits_avx2(r.s0, r.s1, k), k),
                                          descale_avx2(low_13_bits_avx2(r.s2, r.s3, k), k));
    const __m256i b = _mm256_packus_epi16(descale_avx2(low_13_bits_avx2(r.s4, r.s5, k), k),
                                          descale_avx2(low_13_bits_avx2(r.s6, r.s7, k), k));
    const __m256i to_rows = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4, 8, 12, 1, 5, 9,
                                             13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i ar = _mm256_shuffle_epi8(a, to_rows);
    const __m256i br = _mm256_shuffle_epi8(b, to_rows);
    const __m256i lo = _mm256_unpacklo_epi32(ar, br);  // rows 0, 1 | rows 4, 5
    const __m256i hi = _mm256_unpackhi_epi32(ar, br);  // rows 2, 3 | rows 6, 7
    // Rows 0..3, then 4..7: four 16-byte stores, so that no lane permute is
    // needed.
    auto* dst = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(dst, _mm256_castsi256_si128(lo));
    _mm_storeu_si128(dst + 1, _mm256_castsi256_si128(hi));
    _mm_storeu_si128(dst + 2, _mm256_extracti128_si256(lo, 1));
    _mm_storeu_si128(dst + 3, _mm256_extracti128_si256(hi, 1));
}

}  // namespace

ORVIK5_TARGET_AVX2 void idct_4x4_dequantised_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out,
                                                  const IdctConstants& k) {
    // Rows and columns 4..7 of the input are zero, so are columns 4..7 of
    // the column pass's output, and after the transpose the row pass's
    // inputs 4..7. The column pass takes columns 0..3 of rows 0..3 as
    // 128-bit vectors; the transforms are the full ones on zero vectors for
    // the rows beyond (the compiler drops the terms that vanish).
    auto* in = reinterpret_cast<__m128i*>(coefs.data());  // row i's columns 0..3 at in + 2 i
    const __m128i zero = _mm_setzero_si128();
    HalfRows r{_mm_loadu_si128(in + 0),
               _mm_loadu_si128(in + 2),
               _mm_loadu_si128(in + 4),
               _mm_loadu_si128(in + 6),
               zero,
               zero,
               zero,
               zero};
    _mm_storeu_si128(in + 0, zero);
    _mm_storeu_si128(in + 2, zero);
    _mm_storeu_si128(in + 4, zero);
    _mm_storeu_si128(in + 6, zero);
    idct_1d_avx2<Lanes32>(r, k);

    // Columns 0..3 of rows 0..3 and of rows 4..7, each transposed 4 x 4;
    // column j of all eight rows is then the two joined.
    const __m128i a0 = _mm_unpacklo_epi32(r.s0, r.s1), a1 = _mm_unpackhi_epi32(r.s0, r.s1);
    const __m128i a2 = _mm_unpacklo_epi32(r.s2, r.s3), a3 = _mm_unpackhi_epi32(r.s2, r.s3);
    const __m128i b0 = _mm_unpacklo_epi32(r.s4, r.s5), b1 = _mm_unpackhi_epi32(r.s4, r.s5);
    const __m128i b2 = _mm_unpacklo_epi32(r.s6, r.s7), b3 = _mm_unpackhi_epi32(r.s6, r.s7);
    const __m256i zero8 = _mm256_setzero_si256();
    Rows c{join(_mm_unpacklo_epi64(a0, a2), _mm_unpacklo_epi64(b0, b2)),
           join(_mm_unpackhi_epi64(a0, a2), _mm_unpackhi_epi64(b0, b2)),
           join(_mm_unpacklo_epi64(a1, a3), _mm_unpacklo_epi64(b1, b3)),
           join(_mm_unpackhi_epi64(a1, a3), _mm_unpackhi_epi64(b1, b3)),
           zero8,
           zero8,
           zero8,
           zero8};
    idct_1d_avx2<Lanes32>(c, k);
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
    idct_1d_avx2<Lanes32>(r, k);

    // Row pass on the transposed workspace: vector c holds column c of
    // every row, so lane r of the outputs is output (r, c).
    transpose_avx2(r);
    idct_1d_avx2<Lanes32>(r, k);

    store_samples_avx2(r, out.data(), k);
}

namespace {

// Row i of a block in 16-bit lanes, saturated.
ORVIK5_TARGET_AVX2 inline __m128i small_row(const __m128i* in, std::size_t i) {
    return _mm_packs_epi32(_mm_loadu_si128(in + 2 * i), _mm_loadu_si128(in + 2 * i + 1));
}

// The largest magnitude of the lanes of a and b (that of -32768 is 32768,
// as unsigned).
ORVIK5_TARGET_AVX2 inline __m128i magnitude(__m128i a, __m128i b) {
    return _mm_max_epu16(_mm_abs_epi16(a), _mm_abs_epi16(b));
}

// The samples of 16-bit results: bits 3..12 as a signed value plus 128
// (clamped by the pack to bytes that follows).
ORVIK5_TARGET_AVX2 inline __m128i small_samples(__m128i o, const IdctConstants& k) {
    return _mm_add_epi16(_mm_srai_epi16(_mm_slli_epi16(o, 3), 6), k.level_128);
}

// The row pass of the 16-bit transforms and their samples. `c` holds
// column j of the column pass's results in vector j (lane r: row r), the
// DC left out; `dc` is added to column 0, which the row pass only ever adds
// and subtracts (it meets no product), so every result gains it once,
// wrapping in 16 bits as the 32-bit sum does in the low 16 bits, which hold
// all that the descaling reads. Vector j of the results is then column j of
// the samples; they are packed to bytes two columns at a time and turned
// into rows by byte, then 32-bit unpacks.
ORVIK5_TARGET_AVX2 inline void small_row_pass(SmallRows& c, std::uint32_t dc, std::uint8_t* out,
                                              const IdctConstants& k) {
    c.s0 = _mm_add_epi16(c.s0, _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(dc))));
    idct_1d_avx2<Lanes16>(c, k);
    const __m128i p01 = _mm_packus_epi16(small_samples(c.s0, k), small_samples(c.s1, k));  // column 0, then 1
    const __m128i p23 = _mm_packus_epi16(small_samples(c.s2, k), small_samples(c.s3, k));
    const __m128i p45 = _mm_packus_epi16(small_samples(c.s4, k), small_samples(c.s5, k));
    const __m128i p67 = _mm_packus_epi16(small_samples(c.s6, k), small_samples(c.s7, k));
    // Columns 0, 2 and 1, 3 by rows, then columns 0..3 of rows 0..3 (4
    // bytes each) and of rows 4..7; the same for columns 4..7.
    const __m128i l02 = _mm_unpacklo_epi8(p01, p23), l13 = _mm_unpackhi_epi8(p01, p23);
    const __m128i l46 = _mm_unpacklo_epi8(p45, p67), l57 = _mm_unpackhi_epi8(p45, p67);
    const __m128i left_top = _mm_unpacklo_epi8(l02, l13), left_bottom = _mm_unpackhi_epi8(l02, l13);
    const __m128i right_top = _mm_unpacklo_epi8(l46, l57), right_bottom = _mm_unpackhi_epi8(l46, l57);
    auto* dst = reinterpret_cast<__m128i*>(out);
    _mm_storeu_si128(dst, _mm_unpacklo_epi32(left_top, right_top));            // rows 0, 1
    _mm_storeu_si128(dst + 1, _mm_unpackhi_epi32(left_top, right_top));        // rows 2, 3
    _mm_storeu_si128(dst + 2, _mm_unpacklo_epi32(left_bottom, right_bottom));  // rows 4, 5
    _mm_storeu_si128(dst + 3, _mm_unpackhi_epi32(left_bottom, right_bottom));  // rows 6, 7
}

// Whether every lane of `largest` (magnitudes, as unsigned) is within
// `bound`.
ORVIK5_TARGET_AVX2 inline bool within_bound(__m128i largest, __m128i bound) {
    return _mm_movemask_epi8(_mm_cmpeq_epi16(_mm_max_epu16(largest, bound), bound)) == 0xFFFF;
}

// The 8 x 8 transpose of 16-bit lanes: row i becomes column i.
ORVIK5_TARGET_AVX2 inline SmallRows transpose_small(const SmallRows& r) {
    const __m128i a0 = _mm_unpacklo_epi16(r.s0, r.s1), a1 = _mm_unpackhi_epi16(r.s0, r.s1);
    const __m128i a2 = _mm_unpacklo_epi16(r.s2, r.s3), a3 = _mm_unpackhi_epi16(r.s2, r.s3);
    const __m128i a4 = _mm_unpacklo_epi16(r.s4, r.s5), a5 = _mm_unpackhi_epi16(r.s4, r.s5);
    const __m128i a6 = _mm_unpacklo_epi16(r.s6, r.s7), a7 = _mm_unpackhi_epi16(r.s6, r.s7);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    return {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
            _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
            _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
}

}  // namespace

ORVIK5_TARGET_AVX2 bool idct_small_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const IdctConstants& k) {
    // A pass in 16-bit lanes is the 32-bit one on the same values whenever
    // no value on the way leaves 16 bits and every input of a product fits
    // 16 bits after its shift (8192 in magnitude, 4096 for -669's). Bounding
    // each value by the sum of the magnitudes of its coefficients over the
    // inputs (and its roundings) shows that, with no DC, AC coefficients of
    // at most IDCT_SMALL_AC in magnitude keep both passes within, and of at
    // most IDCT_MEDIUM_AC the column pass. The DC adds to every result
    // unchanged (it meets no product: s0 only ever adds and subtracts, in
    // both passes), so it joins the row pass's first column.
    auto* in = reinterpret_cast<__m128i*>(coefs.data());
    // Each row in 16-bit lanes; a value beyond them saturates, and so
    // fails the bounds as it is.
    const __m128i zero = _mm_setzero_si128();
    SmallRows r{_mm_blend_epi16(small_row(in, 0), zero, 1),
                small_row(in, 1),
                small_row(in, 2),
                small_row(in, 3),
                small_row(in, 4),
                small_row(in, 5),
                small_row(in, 6),
                small_row(in, 7)};
    // The largest magnitude (abs of -32768 is 32768 as unsigned).
    const __m128i largest = _mm_max_epu16(_mm_max_epu16(magnitude(r.s0, r.s1), magnitude(r.s2, r.s3)),
                                          _mm_max_epu16(magnitude(r.s4, r.s5), magnitude(r.s6, r.s7)));
    const bool small = within_bound(largest, k.small_ac);
    if (!small && !within_bound(largest, k.medium_ac)) return false;
    const auto dc = static_cast<std::uint32_t>(coefs[0]);
    clear_block_avx2(reinterpret_cast<__m256i*>(coefs.data()));

    // Column pass on the rows, then the transpose: vector c is then column
    // c of the column pass's results, lane r row r.
    idct_1d_avx2<Lanes16>(r, k);
    SmallRows c = transpose_small(r);
    if (small) {
        small_row_pass(c, dc, out.data(), k);
        return true;
    }
    // The row pass in 32-bit lanes, as idct_dequantised_avx2's, with the DC
    // added to the first column, wrapping as the column pass would.
    Rows w{_mm256_add_epi32(_mm256_cvtepi16_epi32(c.s0), _mm256_set1_epi32(static_cast<int>(dc))),
           _mm256_cvtepi16_epi32(c.s1),
           _mm256_cvtepi16_epi32(c.s2),
           _mm256_cvtepi16_epi32(c.s3),
           _mm256_cvtepi16_epi32(c.s4),
           _mm256_cvtepi16_epi32(c.s5),
           _mm256_cvtepi16_epi32(c.s6),
           _mm256_cvtepi16_epi32(c.s7)};
    idct_1d_avx2<Lanes32>(w, k);
    store_samples_avx2(w, out.data(), k);
    return true;
}

ORVIK5_TARGET_AVX2 bool idct_4x4_small_avx2(CoefBlock& coefs, std::span<std::uint8_t, 64> out, const IdctConstants& k) {
    // idct_small_avx2 on a block whose other rows and columns are zero
    // (the bound holds a fortiori: fewer coefficients reach each value).
    // Rows 0..3, columns 0..3 in 16-bit lanes: rows 0 and 1 in one vector,
    // 2 and 3 in another; a value beyond 16 bits saturates and fails the
    // bound.
    auto* in = reinterpret_cast<__m128i*>(coefs.data());  // row i's columns 0..3 at in + 2 i
    const __m128i zero = _mm_setzero_si128();
    const __m128i rows01 = _mm_blend_epi16(_mm_packs_epi32(_mm_loadu_si128(in + 0), _mm_loadu_si128(in + 2)), zero, 1);
    const __m128i rows23 = _mm_packs_epi32(_mm_loadu_si128(in + 4), _mm_loadu_si128(in + 6));
    if (!within_bound(magnitude(rows01, rows23), k.small_ac)) return false;
    const auto dc = static_cast<std::uint32_t>(coefs[0]);
    _mm_storeu_si128(in + 0, zero);
    _mm_storeu_si128(in + 2, zero);
    _mm_storeu_si128(in + 4, zero);
    _mm_storeu_si128(in + 6, zero);

    // Column pass: row i in lanes 0..3 of vector i (lanes 4..7 carry the
    // next row along, and are never read), the rows beyond zero.
    SmallRows r{
        rows01, _mm_unpackhi_epi64(rows01, rows01), rows23, _mm_unpackhi_epi64(rows23, rows23), zero, zero, zero, zero};
    idct_1d_avx2<Lanes16>(r, k);
    // Columns 0..3 of the eight rows, transposed: vector c is column c,
    // lane r row r; columns 4..7 are zero.
    const __m128i a0 = _mm_unpacklo_epi16(r.s0, r.s1), a1 = _mm_unpacklo_epi16(r.s2, r.s3);
    const __m128i a2 = _mm_unpacklo_epi16(r.s4, r.s5), a3 = _mm_unpacklo_epi16(r.s6, r.s7);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a1), b1 = _mm_unpackhi_epi32(a0, a1);  // columns 0, 1 | 2, 3 of rows 0..3
    const __m128i b2 = _mm_unpacklo_epi32(a2, a3), b3 = _mm_unpackhi_epi32(a2, a3);  // the same of rows 4..7
    SmallRows c{_mm_unpacklo_epi64(b0, b2),
                _mm_unpackhi_epi64(b0, b2),
                _mm_unpacklo_epi64(b1, b3),
                _mm_unpackhi_epi64(b1, b3),
                zero,
                zero,
                zero,
                zero};
    small_row_pass(c, dc, out.data(), k);
    return true;
}

#endif  // ORVIK5_AVX2

}  // namespace orvik5
