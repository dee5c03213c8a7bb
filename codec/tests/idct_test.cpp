#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "idct.hpp"
#include "quant.hpp"
#include "thrown.hpp"
#include "built_tables.hpp"

namespace {

using orvik5::CoefBuffer;
using orvik5::QuantTable;

// ---------------------------------------------------------------------------
// Reference transform: int64 arithmetic, wrapped to 32 bits after every step.

std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }
std::int32_t add(std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} + b); }
std::int32_t sub(std::int32_t a, std::int32_t b) { return wrap(std::int64_t{a} - b); }
// The 32-bit product, then an arithmetic shift by 8.
std::int32_t fix_mul(std::int32_t x, std::int64_t k) { return wrap(std::int64_t{x} * k) >> 8; }

std::array<std::int32_t, 8> ref_idct_1d(const std::array<std::int32_t, 8>& s) {
    const std::int32_t tmp10 = add(s[0], s[4]);
    const std::int32_t tmp11 = sub(s[0], s[4]);
    const std::int32_t tmp13 = add(s[2], s[6]);
    const std::int32_t tmp12 = sub(fix_mul(sub(s[2], s[6]), 362), tmp13);
    const std::int32_t tmp0 = add(tmp10, tmp13);
    const std::int32_t tmp3 = sub(tmp10, tmp13);
    const std::int32_t tmp1 = add(tmp11, tmp12);
    const std::int32_t tmp2 = sub(tmp11, tmp12);

    const std::int32_t z13 = add(s[5], s[3]);
    const std::int32_t z10 = sub(s[5], s[3]);
    const std::int32_t z11 = add(s[1], s[7]);
    const std::int32_t z12 = sub(s[1], s[7]);
    const std::int32_t tmp7 = add(z11, z13);
    const std::int32_t t11 = fix_mul(sub(z11, z13), 362);
    const std::int32_t z5 = fix_mul(add(z10, z12), 473);
    const std::int32_t t10 = sub(fix_mul(z12, 277), z5);
    const std::int32_t t12 = add(fix_mul(z10, -669), z5);
    const std::int32_t tmp6 = sub(t12, tmp7);
    const std::int32_t tmp5 = sub(t11, tmp6);
    const std::int32_t tmp4 = add(t10, tmp5);

    return {add(tmp0, tmp7), add(tmp1, tmp6), add(tmp2, tmp5), sub(tmp3, tmp4),
            add(tmp3, tmp4), sub(tmp2, tmp5), sub(tmp1, tmp6), sub(tmp0, tmp7)};
}

// Full transform down every column (no shortcut), then along every row; the
// sample is the descaled value, taken modulo 1024 as a signed 10-bit number,
// plus 128 and clamped.
std::array<std::uint8_t, 64> ref_idct(const std::int32_t* coef, const QuantTable& q) {
    std::array<std::int32_t, 64> ws{};
    for (unsigned u = 0; u < 8; ++u) {
        std::array<std::int32_t, 8> col;
        for (unsigned v = 0; v < 8; ++v) col[v] = wrap((std::int64_t{coef[u + 8 * v]} * q[u + 8 * v]) >> 16);
        const auto out = ref_idct_1d(col);
        for (unsigned v = 0; v < 8; ++v) ws[u + 8 * v] = out[v];
    }
    std::array<std::uint8_t, 64> samples{};
    for (unsigned r = 0; r < 8; ++r) {
        std::array<std::int32_t, 8> row;
        for (unsigned c = 0; c < 8; ++c) row[c] = ws[8 * r + c];
        const auto out = ref_idct_1d(row);
        for (unsigned c = 0; c < 8; ++c) {
            std::int32_t v = (out[c] >> 3) & 1023;
            if (v >= 512) v -= 1024;
            samples[8 * r + c] = static_cast<std::uint8_t>(std::clamp(v + 128, 0, 255));
        }
    }
    return samples;
}

class Idct : public ::testing::Test {
protected:
    const orvik5::RangeLimit range_limit = orvik5_test::built_range_limit();
    const QuantTable table0 = orvik5::build_quant_table(orvik5::QUANT_LUMA_422, 16);

    // Transforms block 0 of `coefs` with table q.
    std::array<std::uint8_t, 64> run(const CoefBuffer& coefs, const QuantTable& q) const {
        std::array<std::uint8_t, 64> out{};
        orvik5::idct_transform(coefs, 0, q, out, range_limit);
        return out;
    }
};

TEST_F(Idct, UniformBlocks) {
    struct Case {
        std::int32_t dc;
        std::uint8_t sample;
    };
    const Case cases[] = {
        {0, 128}, {8, 137}, {-8, 119}, {-1, 126}, {7, 135}, {1000, 229},  // 9000 descales to 1125, which wraps to 101
    };
    for (const auto& c : cases) {
        CoefBuffer coefs{};
        coefs[0] = c.dc;
        const auto out = run(coefs, table0);
        for (unsigned i = 0; i < 64; ++i) ASSERT_EQ(out[i], c.sample) << "DC " << c.dc << " sample " << i;
    }
}

TEST_F(Idct, SingleFirstHarmonic) {
    const std::uint8_t expected[8] = {138, 136, 133, 130, 125, 122, 119, 117};

    CoefBuffer along_row{};
    along_row[1] = 10;  // row 0, column 1
    const auto row = run(along_row, table0);
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(row[8 * r + c], expected[c]) << r << "," << c;
    }

    CoefBuffer down_column{};
    down_column[8] = 10;  // row 1, column 0
    const auto col = run(down_column, table0);
    for (unsigned r = 0; r < 8; ++r) {
        for (unsigned c = 0; c < 8; ++c) EXPECT_EQ(col[8 * r + c], expected[r]) << r << "," << c;
    }
}

// Random blocks against the reference, with many columns that hold only a
// row-0 coefficient (the decoder's shortcut) and extreme values that make
// every stage wrap.
TEST_F(Idct, MatchesReferenceOnRandomBlocks) {
    const QuantTable tables[] = {
        table0,
        orvik5::build_quant_table(orvik5::QUANT_LUMA_444, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA, 16),
        orvik5::build_quant_table(orvik5::QUANT_LUMA_LOW, 16),
        orvik5::build_quant_table(orvik5::QUANT_CHROMA_LOW, 16),
    };
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
    const std::int32_t extremes[] = {MIN, MAX, MIN + 1, MAX - 1, -1, 1, 0, 1 << 30, -(1 << 30)};
    std::mt19937 rng(7u);
    auto value = [&](unsigned kind) -> std::int32_t {
        switch (kind) {
            case 0: return 0;
            case 1: return static_cast<std::int32_t>(rng() % 4095) - 2047;
            case 2: return extremes[rng() % std::size(extremes)];
            default: return static_cast<std::int32_t>(rng());
        }
    };
    for (int trial = 0; trial < 4000; ++trial) {
        const QuantTable& q = tables[static_cast<unsigned>(trial) % std::size(tables)];
        CoefBuffer coefs{};
        for (unsigned u = 0; u < 8; ++u) {
            const unsigned column_kind = static_cast<unsigned>(rng() % 3);  // 0: row 0 only, 1: sparse, 2: dense
            const unsigned kind = 1 + static_cast<unsigned>(rng() % 3);
            coefs[u] = value(kind);
            for (unsigned v = 1; v < 8; ++v) {
                if (column_kind == 0) continue;
                if (column_kind == 1 && rng() % 4 != 0) continue;
                coefs[u + 8 * v] = value(kind);
            }
        }
        ASSERT_EQ(run(coefs, q), ref_idct(coefs.data(), q)) << "trial " << trial;
    }
}

TEST_F(Idct, OffsetSelectsTheBlock) {
    CoefBuffer coefs;
    coefs.fill(12345);  // other blocks must not be read
    std::fill(coefs.begin() + 320, coefs.end(), 0);
    coefs[320] = 8;
    std::array<std::uint8_t, 64> out;
    out.fill(0xEE);
    orvik5::idct_transform(coefs, 320, table0, out, range_limit);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], 137) << "sample " << i;
}

TEST_F(Idct, OffsetBeyondTheBufferPanics) {
    CoefBuffer coefs{};
    std::array<std::uint8_t, 64> out{};
    const auto failure = orvik5_test::thrown([&] { orvik5::idct_transform(coefs, 321, table0, out, range_limit); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, orvik5::FailureCode::index_out_of_bounds);
    EXPECT_EQ(failure->value, orvik5::COEF_BUFFER_LEN);
    EXPECT_EQ(failure->index, 321u + 63);
}

#if ORVIK5_AVX2
// The AVX2 transforms of dequantised blocks against the portable one, on
// random blocks with values that make every stage wrap: the full transform
// on any block, the 4 x 4 one on blocks within its corner (as the decoder
// calls it, up to zig-zag index 9). Both must leave the block zero.
TEST_F(Idct, Avx2TransformsMatchThePortableOne) {
    if (!orvik5::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    const orvik5::IdctConstants k = orvik5::idct_constants_avx2();
    std::mt19937 rng(11u);
    auto value = [&]() -> std::int32_t {
        switch (rng() % 4) {
            case 0: return 0;
            case 1: return static_cast<std::int32_t>(rng() % 8191) - 4095;
            case 2:
                return static_cast<std::int32_t>(rng() % 2) ? std::numeric_limits<std::int32_t>::max()
                                                            : std::numeric_limits<std::int32_t>::min();
            default: return static_cast<std::int32_t>(rng());
        }
    };
    for (int trial = 0; trial < 4000; ++trial) {
        const bool corner = trial % 2 == 0;
        alignas(32) orvik5::CoefBlock block{};
        for (std::size_t i = 0; i < 64; ++i) {
            if (corner && (i % 8 >= 4 || i / 8 >= 4)) continue;
            if (rng() % 3 == 0) block[i] = value();
        }
        orvik5::CoefBlock copy = block;
        std::array<std::uint8_t, 64> expected{}, got{};
        orvik5::idct_dequantised(copy, expected, range_limit);
        if (corner) {
            orvik5::idct_4x4_dequantised_avx2(block, got, k);
        } else {
            orvik5::idct_dequantised_avx2(block, got, k);
        }
        ASSERT_EQ(got, expected) << "trial " << trial;
        ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](std::int32_t c) { return c == 0; })) << trial;
    }
}
// The 16-bit transforms: the portable one's samples for every block whose
// AC coefficients stay within the bound (with them at the bound, and any
// DC), and a refusal that leaves the block as it was for any beyond what
// the transform takes, also when only one coefficient lies one beyond it or
// beyond 16 bits. The whole block's transform takes both passes in 16-bit
// lanes within the small bound and the column pass alone within the medium
// one; the 4 x 4 one takes blocks within its corner, as the decoder calls
// it, and only the small bound.
TEST_F(Idct, SmallTransformsMatchOrRefuse) {
    if (!orvik5::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 here";
    const orvik5::IdctConstants k = orvik5::idct_constants_avx2();
    constexpr std::int32_t SMALL = orvik5::IDCT_SMALL_AC, MEDIUM = orvik5::IDCT_MEDIUM_AC;
    struct Transform {
        const char* name;
        bool (*run)(orvik5::CoefBlock&, std::span<std::uint8_t, 64>, const orvik5::IdctConstants&);
        bool corner;
        std::int32_t bound;  // of the coefficients drawn
        std::int32_t limit;  // of what the transform takes
    };
    const Transform transforms[] = {{"8 x 8, small", orvik5::idct_small_avx2, false, SMALL, MEDIUM},
                                    {"8 x 8, medium", orvik5::idct_small_avx2, false, MEDIUM, MEDIUM},
                                    {"4 x 4", orvik5::idct_4x4_small_avx2, true, SMALL, SMALL}};
    for (const Transform& t : transforms) {
        const std::int32_t BOUND = t.bound;
        std::mt19937 rng(13u);
        std::vector<std::size_t> positions;  // the AC positions the transform takes
        for (std::size_t i = 1; i < 64; ++i) {
            if (!t.corner || (i % 8 < 4 && i / 8 < 4)) positions.push_back(i);
        }
        for (int trial = 0; trial < 20000; ++trial) {
            alignas(32) orvik5::CoefBlock block{};
            block[0] =
                trial % 3 == 0 ? static_cast<std::int32_t>(rng()) : static_cast<std::int32_t>(rng() % 4096) - 2048;
            const unsigned density = trial % 4 == 3 ? 4 : 1 + rng() % 4;  // of every four positions
            for (const std::size_t i : positions) {
                if (rng() % 4 >= density) continue;
                // Every fourth block all at the bound, with random signs: the
                // largest values on the way.
                block[i] = rng() % 8 == 0 || trial % 4 == 3
                               ? (rng() % 2 ? BOUND : -BOUND)
                               : static_cast<std::int32_t>(rng() % (2 * BOUND + 1)) - BOUND;
            }
            const bool refused = trial % 4 == 1;
            if (refused) {
                const std::int32_t beyond[] = {t.limit + 1, -t.limit - 1, 40000, -40000,
                                               std::numeric_limits<std::int32_t>::min()};
                block[positions[rng() % positions.size()]] = beyond[rng() % std::size(beyond)];
            }
            orvik5::CoefBlock copy = block;
            std::array<std::uint8_t, 64> expected{}, got{};
            orvik5::idct_dequantised(copy, expected, range_limit);
            const orvik5::CoefBlock before = block;
            const bool done = t.run(block, got, k);
            ASSERT_EQ(done, !refused) << t.name << ", trial " << trial;
            if (refused) {
                ASSERT_EQ(block, before) << t.name << ", trial " << trial;
                ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](std::uint8_t b) { return b == 0; }))
                    << t.name << ", trial " << trial;
                continue;
            }
            ASSERT_EQ(got, expected) << t.name << ", trial " << trial;
            ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](std::int32_t c) { return c == 0; }))
                << t.name << ", trial " << trial;
        }
    }
}
// The bounds of the 16-bit transforms, derived: every value on the way is
// a linear form over the 63 AC coefficients plus the error of the roundings
// before it (each scaled product floors, losing less than 1), so its
// magnitude is at most the bound times the sum of the form's magnitudes
// plus the largest error. Every value must fit 16 bits, and every input of
// a product 16 bits after its shift (by 2, or 3 for -669): in both passes
// with the small bound, in the column pass with the medium one.
TEST(IdctBound, BoundedCoefficientsKeepEveryValueWithin16Bits) {
    struct Value {
        std::array<double, 64> form{};
        double low = 0, high = 0;  // the roundings' error
    };
    auto add = [](const Value& a, const Value& b) {
        Value v;
        for (std::size_t i = 0; i < 64; ++i) v.form[i] = a.form[i] + b.form[i];
        v.low = a.low + b.low;
        v.high = a.high + b.high;
        return v;
    };
    auto sub = [](const Value& a, const Value& b) {
        Value v;
        for (std::size_t i = 0; i < 64; ++i) v.form[i] = a.form[i] - b.form[i];
        v.low = a.low - b.high;
        v.high = a.high - b.low;
        return v;
    };
    // The largest share of its limit that a value reaches with the small
    // bound, over both passes, and with the medium one, over the column pass.
    double worst = 0, worst_columns = 0;
    bool in_columns = true;
    auto need = [&](const Value& v, double limit) {
        double l1 = 0;
        for (double f : v.form) l1 += std::abs(f);
        const double error = std::max(std::abs(v.low), std::abs(v.high));
        worst = std::max(worst, (orvik5::IDCT_SMALL_AC * l1 + error) / limit);
        if (in_columns) worst_columns = std::max(worst_columns, (orvik5::IDCT_MEDIUM_AC * l1 + error) / limit);
    };
    auto scaled = [&](const Value& x, double k, unsigned shift) {
        need(x, std::ldexp(1.0, static_cast<int>(15 - shift)) - 1);
        Value v;
        for (std::size_t i = 0; i < 64; ++i) v.form[i] = x.form[i] * k / 256;
        v.low = std::min(x.low * k, x.high * k) / 256 - 1;
        v.high = std::max(x.low * k, x.high * k) / 256;
        return v;
    };
    auto pass = [&](std::array<Value, 8>& s) {
        const Value tmp10 = add(s[0], s[4]), tmp11 = sub(s[0], s[4]), tmp13 = add(s[2], s[6]);
        const Value tmp12 = sub(scaled(sub(s[2], s[6]), 362, 2), tmp13);
        const Value tmp0 = add(tmp10, tmp13), tmp3 = sub(tmp10, tmp13), tmp1 = add(tmp11, tmp12),
                    tmp2 = sub(tmp11, tmp12);
        const Value z13 = add(s[5], s[3]), z10 = sub(s[5], s[3]), z11 = add(s[1], s[7]), z12 = sub(s[1], s[7]);
        const Value tmp7 = add(z11, z13), t11 = scaled(sub(z11, z13), 362, 2), z5 = scaled(add(z10, z12), 473, 2);
        const Value t10 = sub(scaled(z12, 277, 2), z5), t12 = add(scaled(z10, -669, 3), z5);
        const Value tmp6 = sub(t12, tmp7), tmp5 = sub(t11, tmp6), tmp4 = add(t10, tmp5);
        s = {add(tmp0, tmp7), add(tmp1, tmp6), add(tmp2, tmp5), sub(tmp3, tmp4),
             add(tmp3, tmp4), sub(tmp2, tmp5), sub(tmp1, tmp6), sub(tmp0, tmp7)};
        for (const Value* v : {&tmp10, &tmp11, &tmp13, &tmp12, &tmp0, &tmp3, &tmp1, &tmp2, &z13,  &z10,
                               &z11,   &z12,   &tmp7,  &t11,   &z5,   &t10,  &t12,  &tmp6, &tmp5, &tmp4}) {
            need(*v, 32767);
        }
        for (const Value& v : s) need(v, 32767);
    };
    std::array<std::array<Value, 8>, 8> columns;  // [column][row]
    for (std::size_t c = 0; c < 8; ++c) {
        for (std::size_t r = 0; r < 8; ++r) {
            if (r + c > 0) columns[c][r].form[8 * r + c] = 1;  // the DC is left out
        }
        pass(columns[c]);
    }
    in_columns = false;
    for (std::size_t r = 0; r < 8; ++r) {
        std::array<Value, 8> row;
        for (std::size_t c = 0; c < 8; ++c) row[c] = columns[c][r];
        pass(row);
    }
    EXPECT_LT(worst, 1.0);
    EXPECT_LT(worst_columns, 1.0);
    // The bounds are not far below what this argument allows.
    EXPECT_GT(worst * (orvik5::IDCT_SMALL_AC + 1) / orvik5::IDCT_SMALL_AC, 1.0);
    EXPECT_GT(worst_columns * (orvik5::IDCT_MEDIUM_AC + 1) / orvik5::IDCT_MEDIUM_AC, 1.0);
}
#endif

TEST(RangeLimit, Entries) {
    const orvik5::RangeLimit range_limit = orvik5_test::built_range_limit();
    const std::pair<unsigned, unsigned> cases[] = {
        {0, 0},     {255, 0}, {256, 0},  {300, 44}, {511, 255}, {512, 255},
        {895, 255}, {896, 0}, {1279, 0}, {1280, 0}, {1300, 20}, {1407, 127},
    };
    for (const auto& [index, value] : cases) EXPECT_EQ(range_limit[index], value) << "entry " << index;
}

}  // namespace
