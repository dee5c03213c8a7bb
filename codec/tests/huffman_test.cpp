/*
 * Tests Huffman decoding from table construction up to whole coefficient blocks. The fixture
 * builds one set of four tables, and the tests look at it directly, decode single symbols through
 * it, and compare it with codes worked out independently. The block tests write a bit stream with
 * BitWriter, decode it through a BitReader, and check the returned DC, the coefficients written
 * and the exact number of bits taken. The last test rebuilds the paired lookup entries from the
 * single ones and compares them with what the builders produce. Reader position matters
 * throughout, because one bit too many or too few would corrupt whatever is decoded next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bitwriter.hpp"
#include "entropy.hpp"
#include "huffman.hpp"

namespace {

using orvik5::BitReader;
using orvik5::CoefBuffer;
using orvik5::HuffmanTables;
using orvik5::HuffTable;
using orvik5_test::BitWriter;
using orvik5_test::Code;

constexpr Code ALL_CODES[] = {Code::dc_luma, Code::ac_luma, Code::dc_chroma, Code::ac_chroma};

// Labels failure messages, since most tests loop over several codes and a bare mismatch would not
// tell which table it came from.
const char* name_of(Code c) {
    switch (c) {
        case Code::dc_luma: return "dc_luma";
        case Code::ac_luma: return "ac_luma";
        case Code::dc_chroma: return "dc_chroma";
        case Code::ac_chroma: return "ac_chroma";
    }
    return "?";
}

// Shares one set of tables among the tests of the suite. They are built before the first test and
// freed after the last, so a test must treat them as read-only or it would affect the ones that
// run later.
class Huffman : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tables_ = new HuffmanTables;  // 512 KiB: on the heap
        orvik5::build_huffman_tables(*tables_);
    }
    static void TearDownTestSuite() {
        delete tables_;
        tables_ = nullptr;
    }
    static const HuffTable& table(Code c) {
        switch (c) {
            case Code::dc_luma: return tables_->dc_luma;
            case Code::ac_luma: return tables_->ac_luma;
            case Code::dc_chroma: return tables_->dc_chroma;
            case Code::ac_chroma: return tables_->ac_chroma;
        }
        // Reached only for a value outside the four enumerators; throwing keeps the function from
        // running off its end without returning a reference.
        throw std::logic_error("bad code");
    }
    static HuffmanTables* tables_;
};
HuffmanTables* Huffman::tables_ = nullptr;

// A reader whose window is exactly `window`, with 32 buffered bits behind it.
BitReader reader_with_window(std::uint32_t window) {
    BitReader r;
    r.window = window;
    // With zeros behind the window and a full count of 32, the bits a decode took can be read off
    // as 32 - next_bits. No input data is attached, which is enough for one symbol of at most 16
    // bits.
    r.next_word = 0;
    r.next_bits = 32;
    return r;
}

TEST_F(Huffman, MinCodes) {
    // Marks a length that has no codes. The arrays are indexed by code length: dc_luma has no
    // 1-bit code, its first 3-bit code is 2 (010) and its first 4-bit code is 14 (1110).
    constexpr std::uint16_t N = 0xFFFF;
    const std::pair<Code, std::array<std::uint16_t, 17>> expected[] = {
        {Code::dc_luma, {0, N, 0, 2, 14, 30, 62, 126, 254, 510, N, N, N, N, N, N, N}},
        {Code::ac_luma, {0, N, 0, 4, 10, 26, 58, 120, 248, 502, 1014, 2038, 4084, N, N, 32704, 65410}},
        {Code::dc_chroma, {0, N, 0, 6, 14, 30, 62, 126, 254, 510, 1022, 2046, N, N, N, N, N}},
        {Code::ac_chroma, {0, N, 0, 4, 10, 24, 56, 120, 246, 500, 1014, 2038, 4084, N, 16352, 32706, 65416}},
    };
    for (const auto& [code, mins] : expected) {
        EXPECT_EQ(table(code).min_codes, mins) << name_of(code);
    }
}

TEST_F(Huffman, FixedEntries) {
    for (Code c : ALL_CODES) {
        EXPECT_EQ(table(c).code_lengths[0], 2) << name_of(c);
        // Sixteen 1 bits begin no code in any of the tables; length 0 is what makes a decode stay
        // where it is.
        EXPECT_EQ(table(c).code_lengths[65535], 0) << name_of(c);
        // In ac_luma the code 00 decodes to symbol 0x01, yet entry 0 here is 0, so this array
        // cannot be read as a plain map from prefix to symbol.
        EXPECT_EQ(table(c).symbols[0], 0) << name_of(c);
    }
}

TEST_F(Huffman, DecodeExamples) {
    struct Case {
        std::string bits;
        Code code;
        std::uint8_t symbol;
        // Bits the reader must advance by. It is the code's length for a real code, the table's
        // longest length for a prefix that begins no code, and 0 for sixteen 1 bits.
        unsigned consumed;
    };
    const std::string ones16(16, '1');
    const std::vector<Case> cases = {
        {"00", Code::dc_luma, 0, 2},
        {"010", Code::dc_luma, 1, 3},
        {"110", Code::dc_luma, 5, 3},
        {"1110", Code::dc_luma, 6, 4},
        {"111111110", Code::dc_luma, 11, 9},
        {"1111111110", Code::dc_luma, 0, 9},  // begins no code
        {ones16, Code::dc_luma, 0, 0},
        {"00", Code::dc_chroma, 0, 2},
        {"01", Code::dc_chroma, 1, 2},
        {"10", Code::dc_chroma, 2, 2},
        {"110", Code::dc_chroma, 3, 3},
        {"11111111110", Code::dc_chroma, 11, 11},
        {ones16, Code::dc_chroma, 0, 0},
        {"00", Code::ac_luma, 0x01, 2},
        {"01", Code::ac_luma, 0x02, 2},
        {"100", Code::ac_luma, 0x03, 3},
        {"1010", Code::ac_luma, 0x00, 4},
        {"11111111001", Code::ac_luma, 0xF0, 11},
        {"111111111000000", Code::ac_luma, 0x82, 15},
        {"1111111110000010", Code::ac_luma, 0x09, 16},
        {"1111111111111110", Code::ac_luma, 0xFA, 16},
        {ones16, Code::ac_luma, 0, 0},
        {"00", Code::ac_chroma, 0x00, 2},
        {"01", Code::ac_chroma, 0x01, 2},
        {"1111111111111110", Code::ac_chroma, 0xFA, 16},
        {ones16, Code::ac_chroma, 0, 0},
    };
    for (const auto& c : cases) {
        // Whatever follows the code must not change the result.
        for (bool filler : {false, true}) {
            BitWriter w;
            // Forty filler bits are enough to complete the 16-bit prefix even after a 2-bit code,
            // so the lookup index is fully determined by the case and the filler.
            w.put(c.bits).fill(filler, 40);
            const auto data = w.bytes(2);
            BitReader r = BitReader::make(data, 0);
            const std::uint32_t before = r.window;
            EXPECT_EQ(orvik5::decode_symbol(r, table(c.code)), c.symbol)
                << name_of(c.code) << " " << c.bits << " filler " << filler;
            EXPECT_EQ(orvik5_test::consumed_bits(r, 0), c.consumed)
                << name_of(c.code) << " " << c.bits << " filler " << filler;
            // Taking nothing must also leave the window itself unshifted, which the bit count
            // alone would not prove.
            if (c.consumed == 0) {
                EXPECT_EQ(r.window, before);
            }
        }
    }
}

TEST_F(Huffman, PrefixesThatBeginNoCode) {
    // Each range starts just past the last code. For dc_luma that is 111111110 (510, 9 bits), so
    // the first free prefix is 511 << 7 = 65408; for dc_chroma it is 2047 << 5 = 65504. The AC
    // codes run up to 1111111111111110, which leaves them only 65535, tested below.
    const std::tuple<Code, unsigned, unsigned> ranges[] = {
        {Code::dc_luma, 65408, 9},
        {Code::dc_chroma, 65504, 11},
    };
    for (const auto& [code, first, len] : ranges) {
        for (std::uint32_t v = first; v < 65535; ++v) {
            // The low half is arbitrary: it lies behind the 16-bit prefix and must not influence
            // the result.
            BitReader r = reader_with_window(v << 16 | 0x1234);
            ASSERT_EQ(orvik5::decode_symbol(r, table(code)), 0) << name_of(code) << " " << v;
            ASSERT_EQ(r.next_bits, 32 - static_cast<int>(len)) << name_of(code) << " " << v;
        }
    }
    for (Code c : ALL_CODES) {
        BitReader r = reader_with_window(0xFFFFFFFFu);
        EXPECT_EQ(orvik5::decode_symbol(r, table(c)), 0) << name_of(c);
        EXPECT_EQ(r.window, 0xFFFFFFFFu) << name_of(c);
        EXPECT_EQ(r.next_bits, 32) << name_of(c);
    }
}

// For every 16-bit prefix, the table gives the symbol and length of the
// canonical code that the prefix begins with, as built here from the count
// and symbol lists alone. Prefixes that begin no code give symbol 0 with the
// table's longest length, except 65535, which consumes nothing.
TEST_F(Huffman, EveryPrefixMatchesTheCanonicalCode) {
    for (Code c : ALL_CODES) {
        const auto words = orvik5_test::canonical_code(c);
        unsigned longest = 0;
        // -1 marks a prefix that no code has claimed yet; 0 would not do, as it is a valid symbol.
        std::vector<int> sym(65536, -1);
        std::vector<unsigned> len(65536, 0);
        for (const auto& w : words) {
            longest = std::max(longest, w.length);
            // A code of length n owns every 16-bit prefix that starts with it. Code 010 (2, 3
            // bits) covers 2 << 13 = 16384 up to, but not including, 3 << 13 = 24576.
            const std::uint32_t lo = w.code << (16 - w.length);
            const std::uint32_t hi = (w.code + 1) << (16 - w.length);
            for (std::uint32_t v = lo; v < hi; ++v) {
                // No code may be the start of another, so each prefix is claimed at most once. An
                // overlap here means the reference list is wrong, not the table under test.
                ASSERT_EQ(sym[v], -1) << "codes overlap";
                sym[v] = w.symbol;
                len[v] = w.length;
            }
        }
        const HuffTable& t = table(c);
        for (std::uint32_t v = 0; v < 65536; ++v) {
            unsigned want_len = len[v];
            int want_sym = sym[v];
            if (want_sym < 0) {
                want_len = v == 65535 ? 0 : longest;
                want_sym = 0;
            }
            ASSERT_EQ(t.code_lengths[v], want_len) << name_of(c) << " prefix " << v;
            // The multiplication varies the bits behind the prefix from one v to the next, so a
            // decoder that looked past 16 bits would be caught.
            BitReader r = reader_with_window(v << 16 | (v * 7919u & 0xFFFFu));
            ASSERT_EQ(orvik5::decode_symbol(r, t), want_sym) << name_of(c) << " prefix " << v;
            ASSERT_EQ(r.next_bits, 32 - static_cast<int>(want_len)) << name_of(c) << " prefix " << v;
        }
    }
}

// Builds into a second, freshly allocated object and compares it with the shared one, so the
// result must not depend on an earlier build or on where the tables live.
TEST_F(Huffman, BuildingTwiceGivesIdenticalTables) {
    const auto again = std::make_unique<HuffmanTables>();
    orvik5::build_huffman_tables(*again);
    const std::pair<const HuffTable*, const HuffTable*> pairs[] = {
        {&again->dc_luma, &tables_->dc_luma},
        {&again->ac_luma, &tables_->ac_luma},
        {&again->dc_chroma, &tables_->dc_chroma},
        {&again->ac_chroma, &tables_->ac_chroma},
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(a->code_lengths, b->code_lengths);
        EXPECT_EQ(a->symbols, b->symbols);
        EXPECT_EQ(a->min_codes, b->min_codes);
    }
}

// ---------------------------------------------------------------------------
// decode_block

constexpr std::int32_t UNTOUCHED = 0x5A5A5A5A;

using orvik5_test::zigzag;

// One stream with the outcome expected of decode_block. The coefficient positions in writes are
// relative to the block's start, and an entry not listed there must keep its old contents.
struct BlockCase {
    std::string name;
    BitWriter stream;
    bool luma;
    std::int32_t dc_pred;
    // Both the return value and the predictor for the next block of the component: dc_pred plus
    // the decoded difference, wrapped to 32 bits.
    std::int32_t dc;
    std::vector<std::pair<unsigned, std::int32_t>> writes;  // natural position in the block, value
    // Where decoding must stop, which can be short of the stream's end, as with the sixteen 1
    // bits.
    std::size_t consumed;
};

std::vector<BlockCase> block_cases() {
    std::vector<BlockCase> cases;
    constexpr std::int32_t MAX = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t MIN = std::numeric_limits<std::int32_t>::min();
    {
        BitWriter w;
        // The DC code 010 means one value bit, and 1 gives +1, so 5 becomes 6. Then 00 is run 0
        // with one value bit, and 0 gives -1 at index 1; 1010 ends the block. That is 3 + 1 + 2 +
        // 1 + 4 = 11 bits.
        w.put("010 1 00 0 1010");
        cases.push_back({"luma example", w, true, 5, 6, {{0, 6}, {1, -1}}, 11});
    }
    {
        BitWriter w;
        // Symbol 0 has no value bits, so the difference is 0 and the predictor comes back
        // unchanged.
        w.put("00 1010");
        cases.push_back({"DC symbol 0", w, true, -77, -77, {{0, -77}}, 6});
    }
    {
        BitWriter w;
        w.dc(Code::dc_chroma, -3).eob(Code::ac_chroma);
        cases.push_back({"EOB right after DC", w, false, 10, 7, {{0, 7}}, 2 + 2 + 2});
    }
    {
        // Runs of sixteen zeros reach k = 49, then run 15 takes k to 64: the
        // block ends and the size bit of 0xF1 stays in the reader.
        BitWriter w;
        w.put("00");
        for (int i = 0; i < 3; ++i) w.symbol(Code::ac_luma, 0xF0);
        w.symbol(Code::ac_luma, 0xF1);
        cases.push_back({"three ZRL then 0xF1", w, true, 0, 0, {{0, 0}}, 2 + 3 * 11 + 16});
    }
    {
        BitWriter w;
        w.put("00");
        // Each 0xF0 moves k on by 16, so four of them take it from 1 to 65. The block must end
        // there without an end-of-block code and without a write past its 64 entries.
        for (int i = 0; i < 4; ++i) w.symbol(Code::ac_luma, 0xF0);
        cases.push_back({"four ZRL", w, true, 0, 0, {{0, 0}}, 2 + 4 * 11});
    }
    {
        // Zig-zag index 63 is the last coefficient: no end-of-block follows.
        BitWriter w;
        w.dc(Code::dc_luma, 1);
        for (int i = 0; i < 3; ++i) w.symbol(Code::ac_luma, 0xF0);
        w.ac(Code::ac_luma, 14, -9);  // k = 49 + 14 = 63
        const std::size_t bits = w.size();
        cases.push_back({"coefficient at index 63", w, true, 0, 1, {{0, 1}, {63, -9}}, bits});
    }
    {
        BitWriter w;
        std::vector<std::pair<unsigned, std::int32_t>> writes = {{0, 3}};
        w.dc(Code::dc_luma, 3);
        for (unsigned k = 1; k < 64; ++k) {
            // Magnitude k with alternating sign makes every value distinct, so a coefficient put
            // at the wrong position cannot go unnoticed.
            const std::int32_t v = static_cast<std::int32_t>(k) * (k % 2 ? 1 : -1);
            w.ac(Code::ac_luma, 0, v);
            writes.push_back({zigzag()[k], v});
        }
        const std::size_t bits = w.size();
        cases.push_back({"63 coefficients in zig-zag order", w, true, 0, 3, writes, bits});
    }
    {
        BitWriter w;
        w.dc(Code::dc_chroma, 0).ac(Code::ac_chroma, 0, 1).ac(Code::ac_chroma, 5, -2).ac(Code::ac_chroma, 0, 3);
        w.eob(Code::ac_chroma);
        const std::size_t bits = w.size();
        // After the value at index 1, k is 2; a run of 5 puts -2 at index 7, and the next one
        // follows at 8. The expected positions go through zigzag() because the buffer is in
        // natural order.
        cases.push_back({"chroma runs", w, false, 4, 4, {{0, 4}, {1, 1}, {zigzag()[7], -2}, {zigzag()[8], 3}}, bits});
    }
    {
        BitWriter w;
        w.fill(true, 16);
        // The DC lookup gives symbol 0 and takes nothing, so the AC lookup meets the same sixteen
        // 1 bits. Its symbol 0 ends the block, which is why bad input stops here instead of
        // looping.
        cases.push_back({"sixteen 1 bits at DC", w, true, 42, 42, {{0, 42}}, 0});
    }
    {
        BitWriter w;
        w.put("00").fill(true, 16);
        // The DC code 00 takes 2 bits, then the AC lookup hits the sixteen 1 bits and ends the
        // block without taking more.
        cases.push_back({"sixteen 1 bits at AC", w, false, 42, 42, {{0, 42}}, 2});
    }
    {
        // A DCT block of zero bits: DC code 00, then 63 times AC code 00 with
        // a 0 size bit, each -1.
        BitWriter w;
        // The length is 2 + 63 * 3 = 191 bits: the DC code, then a 2-bit code and one value bit
        // for each AC coefficient.
        w.fill(false, 191);
        std::vector<std::pair<unsigned, std::int32_t>> writes = {{0, 9}};
        for (unsigned p = 1; p < 64; ++p) writes.push_back({p, -1});
        cases.push_back({"zero bits, luma", w, true, 9, 9, writes, 191});
    }
    {
        BitWriter w;
        // The same zero bits end a chroma block at once, because 00 is the end of block in
        // ac_chroma.
        w.fill(false, 4);
        cases.push_back({"zero bits, chroma", w, false, 9, 9, {{0, 9}}, 4});
    }
    {
        BitWriter w;
        w.dc(Code::dc_luma, 1).eob(Code::ac_luma);
        // The sum must wrap as unsigned arithmetic does: INT32_MAX + 1 becomes INT32_MIN.
        cases.push_back({"DC wraps above INT32_MAX", w, true, MAX, MIN, {{0, MIN}}, 3 + 1 + 4});
    }
    {
        BitWriter w;
        w.dc(Code::dc_chroma, -2047).eob(Code::ac_chroma);
        // MIN + 5 - 2047 lies 2042 below MIN, and wrapping turns that into MAX - 2041.
        cases.push_back({"DC wraps below INT32_MIN", w, false, MIN + 5, MAX - 2041, {{0, MAX - 2041}}, 11 + 11 + 2});
    }
    {
        BitWriter w;
        // The 9-bit code is symbol 11, so 11 value bits follow. All ones is the top of that size,
        // 2^11 - 1 = 2047; all zeros, in the next case, is the bottom, -2047.
        w.put("111111110").fill(true, 11).eob(Code::ac_luma);
        cases.push_back({"DC difference 2047", w, true, 1, 2048, {{0, 2048}}, 9 + 11 + 4});
    }
    {
        BitWriter w;
        w.put("111111110").fill(false, 11).eob(Code::ac_luma);
        cases.push_back({"DC difference -2047", w, true, 0, -2047, {{0, -2047}}, 9 + 11 + 4});
    }
    {
        BitWriter w;
        w.put("11111111110").fill(true, 11).eob(Code::ac_chroma);
        cases.push_back({"chroma DC difference 2047", w, false, -2047, 0, {{0, 0}}, 11 + 11 + 2});
    }
    return cases;
}

// The window of a reader over `data` that has consumed `bits` bits.
std::uint32_t window_after(const std::vector<std::uint8_t>& data, std::size_t bits) {
    BitReader r = BitReader::make(data, 0);
    // Steps of at most 31 keep each call below the window's 32 bits. For 191 bits the loop runs
    // six times and leaves 5 for the last call.
    for (; bits > 31; bits -= 31) r.consume_bits(31);
    r.consume_bits(static_cast<std::uint32_t>(bits));
    return r.window;
}

TEST_F(Huffman, DecodeBlock) {
    for (const auto& c : block_cases()) {
        // The first and the last 64-entry block of the buffer, so that a decoder ignoring the
        // offset, or writing beyond its block, fails.
        for (std::size_t offset : {std::size_t{0}, std::size_t{320}}) {
            // A marker after the block's bits, so that stopping early or late
            // shows in the window.
            BitWriter w = c.stream;
            w.put("1");
            const auto data = w.bytes(4);
            BitReader r = BitReader::make(data, 0);
            CoefBuffer coefs;
            // decode_block stores just the coefficients it decodes and does not clear the rest, so
            // a caller that needs zeros must provide them. The fill makes any extra write visible.
            coefs.fill(UNTOUCHED);
            const HuffTable& dc = table(c.luma ? Code::dc_luma : Code::dc_chroma);
            const HuffTable& ac = table(c.luma ? Code::ac_luma : Code::ac_chroma);

            EXPECT_EQ(orvik5::decode_block(r, dc, ac, c.dc_pred, coefs, offset), c.dc) << c.name;
            EXPECT_EQ(orvik5_test::consumed_bits(r, 0), c.consumed) << c.name;
            // Compares the actual upcoming bits as well as the count, so a reader whose count is
            // right but whose window is misaligned still fails.
            EXPECT_EQ(r.window, window_after(data, c.consumed)) << c.name;
            CoefBuffer expected;
            expected.fill(UNTOUCHED);
            for (const auto& [pos, value] : c.writes) expected[offset + pos] = value;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                EXPECT_EQ(coefs[i], expected[i]) << c.name << " offset " << offset << " entry " << i;
            }
        }
    }
}

TEST_F(Huffman, BlockEndingAtIndex63LeavesTheNextBlockIntact) {
    BitWriter w;
    w.dc(Code::dc_luma, 2);
    // These 63 coefficients fill the block up to index 63, so no end of block is written. A
    // decoder that expected one would eat the start of the next block.
    for (unsigned k = 1; k < 64; ++k) w.ac(Code::ac_luma, 0, 1);
    // The next block: DC +5, one coefficient, end of block.
    w.dc(Code::dc_luma, 5).ac(Code::ac_luma, 1, 7).eob(Code::ac_luma);
    const auto data = w.bytes(2);
    BitReader r = BitReader::make(data, 0);
    CoefBuffer coefs{};
    EXPECT_EQ(orvik5::decode_block(r, table(Code::dc_luma), table(Code::ac_luma), 0, coefs, 0), 2);
    // The first block's DC of 2 is passed on as predictor, and 2 + 5 = 7. The run of 1 then skips
    // index 1 and puts the other 7 at zig-zag index 2.
    EXPECT_EQ(orvik5::decode_block(r, table(Code::dc_luma), table(Code::ac_luma), 2, coefs, 64), 7);
    EXPECT_EQ(coefs[64], 7);
    EXPECT_EQ(coefs[64 + zigzag()[2]], 7);
    EXPECT_EQ(orvik5_test::consumed_bits(r, 0), w.size());
}

}  // namespace

namespace {

// The fast lookups: the two ways of building the pair entries give the same
// bytes as their definition (first symbol at p, second at (p << c1) mod 2^N,
// paired when both fit and the first is no end of block; an end of block
// takes no position and adds HUFF_PAIR_ENDED to the next; a prefix left to
// the single lookup has only its second position, HUFF_PAIR_SINGLE), the
// constant long codes are what the built table gives, and a long code's
// entry completed with its value bits is what the full table resolves.
TEST_F(Huffman, FastLookupsMatchTheirDefinition) {
    using namespace orvik5;
    for (const Code c : {Code::ac_luma, Code::ac_chroma}) {
        SCOPED_TRACE(name_of(c));
        HuffLookup single;
        build_huff_lookup(single, table(c), true);
        HuffPairLookup expected;
        std::memset(&expected, 0, sizeof expected);
        for (std::uint32_t p = 0; p < HUFF_LOOKUP_SIZE; ++p) {
            const std::uint32_t e1 = single.entries[p], c1 = huff_entry_consumed(e1), run1 = huff_entry_run(e1);
            // Shifting out the first code brings zeros in at the bottom, which are not stream
            // bits. The entry found may therefore rest on made-up bits, and it counts only if c1 +
            // c2 fits the lookup width, as checked below.
            const std::uint32_t e2 = single.entries[(p << c1) & (HUFF_LOOKUP_SIZE - 1)];
            const std::uint32_t c2 = huff_entry_consumed(e2);
            // A consumed count of 0 means the lookup's bits do not settle the symbol, so neither
            // half of a pair may have it.
            const bool both = c1 != 0 && run1 != HUFF_END_OF_BLOCK_RUN && c2 != 0 && c1 + c2 <= HUFF_LOOKUP_BITS;
            const bool ends_second = both && huff_entry_run(e2) == HUFF_END_OF_BLOCK_RUN;
            const bool ends_first = c1 != 0 && run1 == HUFF_END_OF_BLOCK_RUN;
            const std::uint32_t at_first = ends_first ? 0 : run1;
            // Positions are relative to the current index. With runs 2 and 3 the coefficients land
            // at 2 and 2 + 1 + 3 = 6, and next is 7. If the second does not fit, at_second and
            // next are both 3; if it is an end of block, next is 3 + HUFF_PAIR_ENDED.
            const std::uint32_t at_second = ends_first ? 0 : run1 + 1 + (both && !ends_second ? huff_entry_run(e2) : 0);
            const std::uint32_t next = ends_first    ? HUFF_PAIR_ENDED
                                       : ends_second ? run1 + 1 + HUFF_PAIR_ENDED
                                       : both        ? at_second + 1
                                                     : at_second;
            const HuffPair entry = {static_cast<std::uint8_t>(both ? c1 + c2 : c1),
                                    static_cast<std::uint8_t>(at_first),
                                    static_cast<std::uint8_t>(at_second),
                                    static_cast<std::uint8_t>(next),
                                    {static_cast<std::int16_t>(huff_entry_value(e1)),
                                     static_cast<std::int16_t>(both ? huff_entry_value(e2) : 0)}};
            const HuffPair single_entry = {0, 0, static_cast<std::uint8_t>(HUFF_PAIR_SINGLE), 0, {0, 0}};
            set_pair_entry(expected.fields, p, c1 == 0 ? single_entry : entry);
        }
        std::vector<void (*)(HuffPairLookup&, const HuffLookup&, orvik5::PairBuildScratch&)> builders = {
            build_huff_pairs_portable};
#if ORVIK5_AVX2
        // Compiled-in AVX2 code may still meet a processor without it, so the builder is added
        // only after a check at run time.
        if (cpu_has_avx2()) builders.push_back(build_huff_pairs_avx2);
#endif
        for (auto* build : builders) {
            HuffPairLookup pairs;
            // Starting from a nonzero pattern shows any field a builder forgets to write; zeroed
            // memory could match the expected zeros by luck.
            std::memset(&pairs, 0xA5, sizeof pairs);
            auto scratch = std::make_unique<orvik5::PairBuildScratch>();
            build(pairs, single, *scratch);
            EXPECT_TRUE(pairs.fields == expected.fields);
        }

        const orvik5::LongCodes& long_codes = c == Code::ac_luma ? AC_LUMA_LONG_CODES : AC_CHROMA_LONG_CODES;
        for (std::uint32_t v = LONG_CODES_FIRST; v < 0x10000; ++v) {
            // The constant table starts at LONG_CODES_FIRST, hence the subtraction, and runs to
            // the last 16-bit prefix.
            ASSERT_EQ(long_codes[v - LONG_CODES_FIRST], long_code_entry(table(c), v)) << std::hex << "prefix " << v;
            for (const std::uint64_t after :
                 {std::uint64_t{0}, ~std::uint64_t{0} >> 16, std::uint64_t{0x5A5A5A5A5A5A}}) {
                // The prefix takes the top 16 bits and the 48 below it stand for the stream that
                // follows, tried as zeros, ones and a mixed pattern because value bits are drawn
                // from there.
                const std::uint64_t bits = std::uint64_t{v} << 48 | after;
                const std::uint32_t known = long_code_entry(table(c), v);
                ASSERT_NE(known, 0u);
                // Passing 0 as the known entry gives the reference result, resolved from the full
                // table alone.
                const std::uint32_t full = resolve_huff_entry(bits, 0, table(c), true);
                const std::uint32_t done =
                    huff_entry_size(known) != 0 ? resolve_huff_entry(bits, known, table(c), true) : known;
                ASSERT_EQ(done, full) << std::hex << "prefix " << v;
            }
        }
    }
}

}  // namespace
