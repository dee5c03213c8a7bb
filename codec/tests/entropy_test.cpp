// The frame walk's fast entropy decoder against the reference functions,
// beyond what the digest test's frames reach:
//
// - every prefix of the pair lookups, from every starting position, against
//   two steps of the single-symbol lookup (consumed bits, positions, values,
//   where the block ends);
// - the lookups that decoders copy from the process's image, against a
//   build of their own;
// - random bit streams (plain, sparse and dense in ones, the last reaching
//   the long codes) decoded block after block by decode_block and by
//   decode_block_bits, in both its forms (the unchecked one while the block
//   cannot reach the end of the data, as decode_macroblock chooses), with
//   every quantiser of both modes: the same coefficients, dequantised, the
//   same DC values, the same reader state after each block and the highest
//   zig-zag index written; and read past without keeping the coefficients,
//   the same bits and DC values with nothing written.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "entropy.hpp"
#include "format.hpp"
#include "huffman.hpp"
#include "macroblock.hpp"
#include "quant.hpp"

namespace {

using namespace orvik5;

struct Lookups {
    HuffmanTables huffman;
    HuffLookup dc_luma, ac_luma, dc_chroma, ac_chroma;
    HuffPairLookup ac_luma_pairs, ac_chroma_pairs;
};

class FastEntropy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        t_ = new Lookups;
        build_huffman_tables(t_->huffman);
        build_huff_lookup(t_->dc_luma, t_->huffman.dc_luma, false);
        build_huff_lookup(t_->ac_luma, t_->huffman.ac_luma, true);
        build_huff_lookup(t_->dc_chroma, t_->huffman.dc_chroma, false);
        build_huff_lookup(t_->ac_chroma, t_->huffman.ac_chroma, true);
        auto scratch = std::make_unique<PairBuildScratch>();
        build_huff_pair_lookup(t_->ac_luma_pairs, t_->ac_luma, *scratch, AC_LUMA_LONG_CODES);
        build_huff_pair_lookup(t_->ac_chroma_pairs, t_->ac_chroma, *scratch, AC_CHROMA_LONG_CODES);
    }
    static void TearDownTestSuite() {
        delete t_;
        t_ = nullptr;
    }
    static Lookups* t_;
};
Lookups* FastEntropy::t_ = nullptr;

// The number of prefixes from where the pair entry and two single steps
// disagree.
int pair_mismatches(const HuffLookup& single, const HuffPairLookup& pairs) {
    int bad = 0;
    for (unsigned p = 0; p < HUFF_LOOKUP_SIZE; ++p) {
        const HuffPair e = pair_entry(pairs.fields, p);
        if (e.consumed == 0) continue;
        for (unsigned k0 = 1; k0 < 64; ++k0) {
            // Two single-symbol steps, as decode_block takes them.
            unsigned k = k0, used = 0, ref_stores[2][2], ns = 0;
            bool ended = false;
            for (int sym = 0; sym < 2 && !ended; ++sym) {
                const std::uint32_t s = single.entries[(p << used) & (HUFF_LOOKUP_SIZE - 1)];
                if (sym == 1 && (huff_entry_consumed(s) == 0 || huff_entry_consumed(s) > HUFF_LOOKUP_BITS - used))
                    break;
                k += huff_entry_run(s);
                if (k >= 64) {
                    used += huff_entry_code_len(s);
                    ended = true;
                    break;
                }
                used += huff_entry_consumed(s);
                if (huff_entry_value(s) != 0) {
                    ref_stores[ns][0] = k;
                    ref_stores[ns++][1] = static_cast<unsigned>(huff_entry_value(s));
                }
                if (++k == 64) ended = true;
            }
            // The pair entry, as decode_block_bits reads it.
            const unsigned first = k0 + e.first, second = k0 + e.second;
            unsigned pused, pk = 0, pair_stores[2][2], np = 0;
            bool pended;
            auto store = [&](unsigned at, int v) {
                if (v != 0) {
                    pair_stores[np][0] = at;
                    pair_stores[np++][1] = static_cast<unsigned>(v);
                }
            };
            if (second >= 64) {
                pended = true;
                const std::uint32_t s1 = single.entries[p];
                if (first >= 64) {
                    pused = huff_entry_code_len(s1);
                } else {
                    store(first, e.value[0]);
                    pused = huff_entry_consumed(s1);
                    if (first != 63)
                        pused += huff_entry_code_len(single.entries[(p << pused) & (HUFF_LOOKUP_SIZE - 1)]);
                }
            } else {
                store(first, e.value[0]);
                store(second, e.value[1]);
                pused = e.consumed;
                pk = k0 + e.next;
                pended = pk >= 64;
            }
            bool ok = used == pused && ended == pended && (ended || k == pk) && ns == np;
            for (unsigned i = 0; ok && i < ns; ++i) {
                ok = ref_stores[i][0] == pair_stores[i][0] && ref_stores[i][1] == pair_stores[i][1];
            }
            if (!ok) {
                if (bad < 5) ADD_FAILURE() << "prefix " << std::hex << p << std::dec << " from " << k0 << " differs";
                ++bad;
            }
        }
    }
    return bad;
}

TEST_F(FastEntropy, PairEntriesAreTwoSingleSteps) {
    EXPECT_EQ(pair_mismatches(t_->ac_luma, t_->ac_luma_pairs), 0) << "ac_luma";
    EXPECT_EQ(pair_mismatches(t_->ac_chroma, t_->ac_chroma_pairs), 0) << "ac_chroma";
}

// decode_block_bits<Inside, Keep> on the reader's state, as the macroblock
// decoder calls it.
template <bool Keep>
std::int32_t fast_block(WideBitReader& reader, const Lookups& t, bool chroma, const ZigzagQuant& quant,
                        std::int32_t pred, CoefBlock& out, std::uint32_t& last) {
    reader.refill();  // as the macroblock decoder does before its first block
    BlockBits b = block_bits_of(reader);
    const HuffLookup& dc = chroma ? t.dc_chroma : t.dc_luma;
    const HuffLookup& ac = chroma ? t.ac_chroma : t.ac_luma;
    const HuffPairLookup& pairs = chroma ? t.ac_chroma_pairs : t.ac_luma_pairs;
    std::int32_t v;
    if (reader.bytes_left() >= MAX_BLOCK_BYTES + 4) {
        v = decode_block_bits<true, Keep>(b, reader.end, dc, ac, pairs, quant, pred, out, last);
    } else {
        v = decode_block_bits<false, Keep>(b, reader.end, dc, ac, pairs, quant, pred, out, last);
    }
    store_block_bits(reader, b);
    return v;
}

TEST_F(FastEntropy, RandomStreamsDecodeAsTheReference) {
    const Lookups& t = *t_;
    const std::array<const QuantBase*, 5> bases = {&QUANT_LUMA_422, &QUANT_LUMA_444, &QUANT_CHROMA, &QUANT_LUMA_LOW,
                                                   &QUANT_CHROMA_LOW};
    std::vector<QuantTable> quant;
    std::vector<ZigzagQuant> zigzag;
    for (const auto* base : bases) {
        quant.push_back(build_quant_table(*base, 16));
        zigzag.push_back(zigzag_quant(quant.back()));
    }
    std::mt19937_64 rng(1);
    int bad = 0;
    for (int trial = 0; trial < 4000 && bad == 0; ++trial) {
        // Long streams in most trials, so that the unchecked form runs.
        std::vector<std::uint8_t> data(4 + 64 + rng() % (trial % 4 == 0 ? 600 : 6000));
        const auto kind = rng() % 3;
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(rng());
            if (kind == 1) byte &= static_cast<std::uint8_t>(rng());
            if (kind == 2) byte |= static_cast<std::uint8_t>(rng());
        }
        BitReader ref = BitReader::make(data, 4);
        WideBitReader fast = WideBitReader::make(data, 4);
        WideBitReader skip = WideBitReader::make(data, 4);
        std::int32_t pred_ref = 0, pred_fast = 0, pred_skip = 0;
        for (int block = 0; block < 60; ++block) {
            const bool chroma = rng() & 1;
            const std::size_t q = rng() % quant.size();
            CoefBuffer coefs{};
            pred_ref = decode_block(ref, chroma ? t.huffman.dc_chroma : t.huffman.dc_luma,
                                    chroma ? t.huffman.ac_chroma : t.huffman.ac_luma, pred_ref, coefs, 0);
            alignas(32) CoefBlock out{}, untouched{};
            std::uint32_t last = 99, skip_last = 99;
            pred_fast = fast_block<true>(fast, t, chroma, zigzag[q], pred_fast, out, last);
            pred_skip = fast_block<false>(skip, t, chroma, zigzag[q], pred_skip, untouched, skip_last);
            fast.refill();
            skip.refill();
            bool ok = pred_ref == pred_fast && ref.window == fast.window() && last <= 63;
            std::uint32_t highest = 0;  // the highest zig-zag index the reference set
            for (std::uint32_t i = 0; ok && i < 64; ++i) {
                const std::int32_t c = coefs[ZIGZAG_TO_NATURAL[i]];
                ok = out[ZIGZAG_TO_NATURAL[i]] == dequantise(c, quant[q][ZIGZAG_TO_NATURAL[i]]);
                if (c != 0) highest = i;
            }
            ok = ok && highest <= last;
            ok = ok && pred_skip == pred_fast && skip.window() == fast.window() && skip.next == fast.next;
            for (const std::int32_t c : untouched) ok = ok && c == 0;
            if (!ok) {
                ADD_FAILURE() << "trial " << trial << " block " << block << " differs";
                ++bad;
                break;
            }
        }
    }
}

// Every decoder but the first copies its lookups from the image the first
// built: each copy must be that build, entry for entry, and read the full
// tables of its own decoder, which the first one's do not outlive.
TEST(BuiltinEntropyLookups, CopiesAreABuildOnTheirOwnTables) {
    auto scratch = std::make_unique<PairBuildScratch>();
    auto built = std::make_unique<EntropyLookups>();
    for (int decoder = 0; decoder < 3; ++decoder) {
        SCOPED_TRACE(decoder);
        auto huffman = std::make_unique<HuffmanTables>();
        build_huffman_tables(*huffman);
        auto copy = std::make_unique<EntropyLookups>();
        builtin_entropy_lookups(*copy, *huffman, *scratch);
        build_entropy_lookups(*built, *huffman, *scratch);
        const std::pair<const HuffLookup*, const HuffLookup*> singles[] = {{&copy->dc_luma, &built->dc_luma},
                                                                           {&copy->ac_luma, &built->ac_luma},
                                                                           {&copy->dc_chroma, &built->dc_chroma},
                                                                           {&copy->ac_chroma, &built->ac_chroma}};
        for (const auto& [c, b] : singles) {
            EXPECT_EQ(c->entries, b->entries);
            EXPECT_EQ(c->table, b->table);
        }
        EXPECT_EQ(copy->ac_luma.table, &huffman->ac_luma);
        const std::pair<const HuffPairLookup*, const HuffPairLookup*> pairs[] = {
            {&copy->ac_luma_pairs, &built->ac_luma_pairs}, {&copy->ac_chroma_pairs, &built->ac_chroma_pairs}};
        for (const auto& [c, b] : pairs) {
            EXPECT_TRUE(c->fields == b->fields);
            EXPECT_EQ(c->long_codes, b->long_codes);
        }
    }
}

}  // namespace
