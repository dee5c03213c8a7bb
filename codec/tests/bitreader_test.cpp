#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "bitreader.hpp"
#include "bitwriter.hpp"
#include "thrown.hpp"

namespace {

using orvik5::BitReader;
using Bytes = std::vector<std::uint8_t>;

BitReader reader_over(const Bytes& data, std::size_t start) {
    return BitReader::make(std::span<const std::uint8_t>(data), start);
}

// Bit i of the stream that starts at byte `start`, modelled bit by bit:
// 32-bit little-endian words from `start` on, each from bit 31 down; a last
// group of one to three bytes is a word whose missing upper bytes are 0;
// zero bits after that.
bool stream_bit(const Bytes& data, std::size_t start, std::uint64_t i) {
    const std::uint64_t word = i / 32;
    const unsigned bit_in_word = 31 - static_cast<unsigned>(i % 32);
    const std::uint64_t byte_index = start + 4 * word + bit_in_word / 8;
    if (byte_index >= data.size()) return false;
    return ((data[byte_index] >> (bit_in_word % 8)) & 1) != 0;
}

// n (0..32) stream bits from position i on, left-aligned in 32 bits.
std::uint32_t stream_bits(const Bytes& data, std::size_t start, std::uint64_t i, unsigned n) {
    std::uint32_t v = 0;
    for (unsigned k = 0; k < n; ++k) {
        if (stream_bit(data, start, i + k)) v |= 1u << (31 - k);
    }
    return v;
}

const Bytes EXAMPLE = {0x00, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};

TEST(BitReader, ConstructionOverExampleBytes) {
    const BitReader r = reader_over(EXAMPLE, 4);
    EXPECT_EQ(r.window, 0x12345678u);
    EXPECT_EQ(r.next_word, 0x9ABCDEF0u);
    EXPECT_EQ(r.next_bits, 32);
    EXPECT_EQ(r.pos, 12u);
    EXPECT_EQ(r.window >> 28, 1u);
}

TEST(BitReader, ConsumeStepsOverExampleBytes) {
    BitReader r = reader_over(EXAMPLE, 4);

    // Buffered bits suffice: nothing is loaded.
    r.consume_bits(4);
    EXPECT_EQ(r.window, 0x23456789u);
    EXPECT_EQ(r.next_word, 0xABCDEF00u);
    EXPECT_EQ(r.next_bits, 28);
    EXPECT_EQ(r.pos, 12u);

    // Exactly next_bits: a word is loaded (past the end, so 0) and next_bits
    // returns to 32.
    r.consume_bits(28);
    EXPECT_EQ(r.window, 0x9ABCDEF0u);
    EXPECT_EQ(r.next_word, 0u);
    EXPECT_EQ(r.next_bits, 32);
    EXPECT_EQ(r.pos, 12u);

    r.consume_bits(31);
    EXPECT_EQ(r.window, 0u);
    EXPECT_EQ(r.next_bits, 1);

    // Zero bits go on for ever past the end.
    for (int i = 0; i < 10; ++i) r.consume_bits(31);
    EXPECT_EQ(r.window, 0u);
    EXPECT_EQ(r.pos, 12u);
    EXPECT_GE(r.next_bits, 1);
    EXPECT_LE(r.next_bits, 32);
}

TEST(BitReader, ConsumingExactlyNextBitsLoadsAWord) {
    Bytes data(4 + 16);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x11 * i + 3);
    BitReader r = reader_over(data, 4);
    r.consume_bits(5);
    ASSERT_EQ(r.next_bits, 27);
    ASSERT_EQ(r.pos, 12u);
    r.consume_bits(27);
    EXPECT_EQ(r.next_bits, 32);
    EXPECT_EQ(r.pos, 16u);
    EXPECT_EQ(r.window, stream_bits(data, 4, 32, 32));
    EXPECT_EQ(r.next_word, stream_bits(data, 4, 64, 32));
}

TEST(BitReader, ConsumeZeroChangesNothing) {
    Bytes data(4 + 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x5B * i + 1);
    BitReader r = reader_over(data, 4);
    // At the start, with a partly used next_word, at next_bits 1, past the end.
    for (unsigned step : {0u, 13u, 18u, 31u, 31u, 31u, 31u}) {
        r.consume_bits(step);
        const BitReader before = r;
        r.consume_bits(0);
        EXPECT_EQ(r.window, before.window);
        EXPECT_EQ(r.next_word, before.next_word);
        EXPECT_EQ(r.next_bits, before.next_bits);
        EXPECT_EQ(r.pos, before.pos);
    }
}

TEST(BitReader, PartialLastWord) {
    const Bytes data = {0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};
    BitReader r = reader_over(data, 4);
    EXPECT_EQ(r.window, 0x0000CDABu);
    EXPECT_EQ(r.next_word, 0u);
    EXPECT_EQ(r.pos, 6u);
    // The group's missing upper bytes come first in the stream.
    r.consume_bits(16);
    EXPECT_EQ(r.window, 0xCDAB0000u);
}

TEST(BitReader, StartAtOrPastTheEndReadsZeros) {
    const Bytes three = {0x12, 0x34, 0x56};
    BitReader r = reader_over(three, 4);
    EXPECT_EQ(r.window, 0u);
    EXPECT_EQ(r.next_word, 0u);
    EXPECT_EQ(r.pos, 4u);
    EXPECT_EQ(r.next_bits, 32);
    for (int i = 0; i < 5; ++i) {
        r.consume_bits(29);
        EXPECT_EQ(r.window, 0u);
        EXPECT_EQ(r.pos, 4u);
    }

    BitReader at_end = reader_over(EXAMPLE, EXAMPLE.size());
    EXPECT_EQ(at_end.window, 0u);
    EXPECT_EQ(at_end.next_word, 0u);
    EXPECT_EQ(at_end.pos, EXAMPLE.size());

    BitReader empty = BitReader::make({}, 0);
    empty.consume_bits(31);
    EXPECT_EQ(empty.window, 0u);
    EXPECT_EQ(empty.pos, 0u);
}

// Any sequence of consume_bits(0..31) keeps window equal to the next 32 bits
// of the stream and next_word equal to the next_bits bits after it.
TEST(BitReader, RandomConsumeSequencesFollowTheStreamOrder) {
    std::mt19937 rng(20240611u);
    for (int trial = 0; trial < 300; ++trial) {
        Bytes data(rng() % 41);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());
        const std::size_t start = rng() % (data.size() + 1);
        BitReader r = reader_over(data, start);
        std::uint64_t consumed = 0;
        const std::uint64_t stream_len = 32 * ((data.size() - start + 3) / 4);
        for (int step = 0; step < 60; ++step) {
            const unsigned n = rng() % 32;
            r.consume_bits(n);
            consumed += n;
            ASSERT_EQ(r.window, stream_bits(data, start, consumed, 32))
                << "trial " << trial << " step " << step << " n " << n;
            ASSERT_GE(r.next_bits, 1);
            ASSERT_LE(r.next_bits, 32);
            const auto nb = static_cast<unsigned>(r.next_bits);
            ASSERT_EQ(r.next_word, stream_bits(data, start, consumed + 32, nb))
                << "trial " << trial << " step " << step;
            // Bytes before pos are exactly the buffered stream, until the
            // reader has loaded past the end.
            ASSERT_LE(r.pos, data.size());
            const std::uint64_t buffered_to = consumed + 32 + nb;
            if (r.pos < data.size()) {
                ASSERT_EQ(buffered_to, 32 * ((r.pos - start + 3) / 4));
            } else {
                ASSERT_GE(buffered_to, stream_len);
            }
        }
    }
}

TEST(BitReader, ReadExtended) {
    struct Case {
        const char* bits;
        unsigned n;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"1", 1, 1},
        {"0", 1, -1},
        {"010", 3, -5},
        {"110", 3, 6},
        {"100", 3, 4},
        {"011", 3, -4},
        {"00000000000", 11, -2047},
        {"11111111111", 11, 2047},
        {"10000000000", 11, 1024},
        {"01111111111", 11, -1024},
        {"111111111111111", 15, 32767},
        {"000000000000000", 15, -32767},
    };
    for (const auto& c : cases) {
        // The value's bits, then a marker that must be next in the window.
        orvik5_test::BitWriter w;
        w.put(c.bits).put("1011");
        const Bytes data = w.bytes(2);
        BitReader r = reader_over(data, 0);
        EXPECT_EQ(r.read_extended(c.n), c.expected) << c.bits;
        EXPECT_EQ(orvik5_test::consumed_bits(r, 0), c.n) << c.bits;
        EXPECT_EQ(r.window >> 28, 0xBu) << c.bits;
    }
}

TEST(BitReader, ReadExtendedAboveFifteenBitsPanics) {
    const Bytes data(8, 0xFF);
    BitReader r = reader_over(data, 0);
    const auto failure = orvik5_test::thrown([&] { r.read_extended(16); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, orvik5::FailureCode::index_out_of_bounds);
    EXPECT_EQ(failure->value, 16u);  // the table's length
    EXPECT_EQ(failure->index, 16u);
    EXPECT_EQ(failure->kind(), orvik5::FailureKind::panic);
    EXPECT_NE(failure->file, nullptr);
}

}  // namespace
