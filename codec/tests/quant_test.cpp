/*
 * Checks how quantiser tables are built from base steps and a scale, and how they are repacked in
 * zig-zag order for the fast decoder. A step is base * 16 / scale, truncated and clamped to
 * 1..255, then multiplied by the AAN factors of its position and by 65536. The tests pin known
 * entries, the clamping and wrapping of steps, the position of entries, the agreement of both
 * table forms and the scales that must be refused.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "check.hpp"
#include "quant.hpp"
#include "thrown.hpp"

namespace {

using orvik5::build_quant_table;
using orvik5::QuantBase;
using orvik5::QuantTable;

// The same base in all 64 places, so differences between entries of the built table come from the
// AAN factors alone.
QuantBase uniform(std::int32_t v) {
    QuantBase b;
    b.fill(v);
    return b;
}

TEST(QuantTable, BuiltInEntries) {
    const QuantTable luma_422 = build_quant_table(orvik5::QUANT_LUMA_422, 16);
    const QuantTable luma_444 = build_quant_table(orvik5::QUANT_LUMA_444, 16);
    const QuantTable chroma = build_quant_table(orvik5::QUANT_CHROMA, 16);
    const QuantTable luma_low = build_quant_table(orvik5::QUANT_LUMA_LOW, 16);
    const QuantTable chroma_low = build_quant_table(orvik5::QUANT_CHROMA_LOW, 16);
    struct Case {
        const char* table;
        const QuantTable& t;
        unsigned index;
        std::int64_t value;
    };
    // Scale 16 leaves the base steps as they are. Luma 422 entry 0 is 9 * 65536 = 589824; entry 1
    // is 6 * 1.387039845 * 65536 = 545406.26, truncated to 545406.
    const Case cases[] = {
        {"luma 422", luma_422, 0, 589824},   {"luma 422", luma_422, 1, 545406},      {"luma 422", luma_422, 63, 274374},
        {"luma 444", luma_444, 0, 131072},   {"luma 444", luma_444, 63, 59863},      {"chroma", chroma, 9, 378250},
        {"luma low", luma_low, 36, 5570560}, {"chroma low", chroma_low, 3, 6781472},
    };
    for (const auto& c : cases) EXPECT_EQ(c.t[c.index], c.value) << c.table << " entry " << c.index;

    for (const QuantTable* t : {&luma_422, &luma_444, &chroma, &luma_low, &chroma_low}) {
        for (std::int64_t e : *t) {
            // The lower bound is reached exactly, by entry 63 of the 4:4:4 luma table above. The
            // upper bound is above 255 * 65536 because the AAN factors apply after the clamp.
            EXPECT_GE(e, 59863);
            EXPECT_LE(e, 18627020);
        }
    }
}

// Entry 0 (row 0, column 0) carries no AAN factor, so it is step * 65536;
// entry 1 (column 1) carries AAN_SCALE[1].
TEST(QuantTable, StepsAndClamps) {
    struct Case {
        std::int32_t base;
        std::int32_t scale;
        std::int64_t step;
    };
    const Case cases[] = {
        {1, 32, 1},                                                                      // 16 / 32 = 0, clamped up to 1
        {2, 32, 1},                                                                      // 32 / 32 = 1, also below 2
        {3, 32, 1},                                                                      // 48 / 32 = 1 (truncated)
        {4, 32, 2},          {5, 32, 2},     {185, 32, 92}, {15, 1, 240}, {16, 1, 255},  // 256 clamped down
        {185, 1, 255},       {0, 16, 1},     {-5, 16, 1},   {20, -16, 1},                // -20: negative steps become 1
        {-20, -16, 20},      {400, 16, 255}, {7, 3, 37},                                 // 112 / 3 = 37.33, truncated
        {0x10000000, 16, 1},                                                             // base * 16 wraps to 0
        {0x08000000, 16, 1},                                                             // base * 16 wraps to INT32_MIN
    };
    for (const auto& c : cases) {
        const QuantTable t = build_quant_table(uniform(c.base), c.scale);
        EXPECT_EQ(t[0], c.step * 65536) << "base " << c.base << " scale " << c.scale;
        // Entry 36 is row 4, column 4, where both factors are 1.0, so it must equal entry 0.
        EXPECT_EQ(t[36], c.step * 65536) << "base " << c.base << " scale " << c.scale;
        // The expected value is computed in double and truncated by the cast, not rounded. Step 2
        // gives 181802.09 and so 181802.
        EXPECT_EQ(t[1], static_cast<std::int64_t>(static_cast<double>(c.step) * 1.387039845 * 65536.0))
            << "base " << c.base << " scale " << c.scale;
    }
}

TEST(QuantTable, EntriesKeepTheirPosition) {
    QuantBase base;
    // Distinct steps from 1 to 64, none of them clamped. Entries 4 and 32 must come out as 5 and
    // 33 times 65536, so a table with rows and columns swapped would fail.
    for (unsigned k = 0; k < 64; ++k) base[k] = static_cast<std::int32_t>(k + 1);
    const QuantTable t = build_quant_table(base, 16);
    // Rows and columns 0 and 4 have the factor 1.0.
    for (unsigned k : {0u, 4u, 32u, 36u}) EXPECT_EQ(t[k], std::int64_t{k + 1} * 65536) << k;
}

// The zig-zag entries of every built-in table give each index's natural
// position and the dequantisation by its multiplier, for coefficients up
// to the extremes of a wrapped DC value.
TEST(QuantTable, ZigzagEntriesDequantiseAsTheirTable) {
    const std::int32_t coefs[] = {0, 1, -1, 179, -180, 32767, -32767, 1 << 26, INT32_MAX, INT32_MIN};
    for (const QuantBase* base : {&orvik5::QUANT_LUMA_422, &orvik5::QUANT_LUMA_444, &orvik5::QUANT_CHROMA,
                                  &orvik5::QUANT_LUMA_LOW, &orvik5::QUANT_CHROMA_LOW}) {
        const QuantTable t = build_quant_table(*base, 16);
        const orvik5::ZigzagQuant z = orvik5::zigzag_quant(t);
        for (unsigned k = 0; k < 64; ++k) {
            // The packed entries are indexed in zig-zag order but the plain table in natural
            // order, so the table is looked up through this mapping before the products are
            // compared.
            const unsigned natural = orvik5::ZIGZAG_TO_NATURAL[k];
            EXPECT_EQ(orvik5::natural_of(z.entries[k]), natural) << k;
            EXPECT_EQ(orvik5::natural_byte_of(z.entries[k]), natural) << k;  // in either byte order
            for (const std::int32_t c : coefs) {
                EXPECT_EQ(orvik5::dequantise_at(c, z.entries[k]), orvik5::dequantise(c, t[natural]))
                    << "index " << k << " coefficient " << c;
            }
        }
    }
}

// A negative scale is not refused as such, since -16 is accepted above. The two cases here are
// those where the 32-bit division has no defined result: division by zero and a quotient of 2^31.
TEST(QuantTable, InvalidScalesPanic) {
    using orvik5_test::thrown;
    const auto zero = thrown([] { build_quant_table(orvik5::QUANT_CHROMA, 0); });
    // Asserted, not just expected, because the next line dereferences the optional.
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(zero->code, orvik5::FailureCode::internal);
    // INT32_MIN / -1 does not fit in 32 bits.
    const auto overflow = thrown([] { build_quant_table(uniform(0x08000000), -1); });
    ASSERT_TRUE(overflow.has_value());
    EXPECT_EQ(overflow->code, orvik5::FailureCode::internal);
}

}  // namespace
