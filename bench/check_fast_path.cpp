// Checks the frame walk's entropy-decoding fast path against the reference
// functions, beyond what the digest test's frames reach:
//
// 1. every prefix of the pair lookups, from every starting position, against
//    two steps of the single-symbol lookup (consumed bits, positions, values,
//    where the block ends);
// 2. random bit streams (plain, sparse and dense in ones) decoded block after
//    block by decode_block and by decode_block_bits, compared coefficient by
//    coefficient (dequantised) and by the reader's window afterwards.
//
//   check_fast_path [TRIALS]      exit status 0 when everything agrees
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include <memory>

#include "entropy.hpp"
#include "huffman.hpp"
#include "quant.hpp"

using namespace orvik5;

namespace {

// Returns how many (prefix, start) cases differ. For each one it replays up to two steps of the
// single lookup, reads the pair entry for the same prefix, and compares the two outcomes.
int check_pairs(const HuffLookup& single, const char* name) {
    auto pairs_storage = std::make_unique<HuffPairLookup>();
    auto scratch = std::make_unique<PairBuildScratch>();
    HuffPairLookup& pairs = *pairs_storage;
    build_huff_pair_lookup(pairs, single, *scratch);
    int bad = 0;
    for (unsigned p = 0; p < HUFF_LOOKUP_SIZE; ++p) {
        const HuffPair& e = pairs.entries[p];
        // An entry that consumes 0 bits resolves no symbol and leaves the prefix to the single
        // lookup, so there is nothing to compare.
        if (e.consumed == 0 || pairs.consumed[p] != e.consumed) continue;
        // Position 0 belongs to the DC coefficient, so AC decoding starts at 1 or later.
        for (unsigned k0 = 1; k0 < 64; ++k0) {
            // Two single-symbol steps, as decode_block takes them.
            unsigned k = k0, used = 0, ref_stores[2][2], ns = 0;
            bool ended = false;
            for (int sym = 0; sym < 2 && !ended; ++sym) {
                const std::uint32_t s = single.entries[(p << used) & (HUFF_LOOKUP_SIZE - 1)];
                // The shift above fills the low bits with zeros, not stream bits. A second symbol
                // therefore counts only if it fits in the prefix bits that the first one left.
                if (sym == 1 && (huff_entry_consumed(s) == 0 || huff_entry_consumed(s) > HUFF_LOOKUP_BITS - used)) break;
                k += huff_entry_run(s);
                // A run past position 63 ends the block before any value bits are read, so only
                // the code's length is used up.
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
                // With k = 5 and a run of 2, the value lands at 7 and the next symbol starts from
                // 8. A value at 63 fills the block, which then ends without a further symbol.
                if (++k == 64) ended = true;
            }
            // The pair entry, as decode_block_bits reads it.
            const unsigned first = k0 + e.first, second = k0 + e.second;
            unsigned pused, pk = 0, pair_stores[2][2], np = 0;
            bool pended;
            // Zero values are dropped, as in the reference steps, so both lists hold only real
            // coefficients.
            auto store = [&](unsigned at, int v) {
                if (v != 0) {
                    pair_stores[np][0] = at;
                    pair_stores[np++][1] = static_cast<unsigned>(v);
                }
            };
            // The block ends inside this pair, so e.consumed may count bits that must stay unread;
            // the count is rebuilt from the single entries.
            if (second >= 64) {
                pended = true;
                const std::uint32_t s1 = single.entries[p];
                if (first >= 64) {
                    pused = huff_entry_code_len(s1);
                } else {
                    store(first, e.value[0]);
                    pused = huff_entry_consumed(s1);
                    // From 60, runs of 0 and 5 give first = 60 and second = 66: the first symbol
                    // counts whole, the second by its code only. With first at 63 the block is
                    // already full and no second code is read.
                    if (first != 63) pused += huff_entry_code_len(single.entries[(p << pused) & (HUFF_LOOKUP_SIZE - 1)]);
                }
            } else {
                store(first, e.value[0]);
                store(second, e.value[1]);
                pused = e.consumed;
                pk = k0 + e.next;
                pended = pk >= 64;
            }
            // Positions are compared only while the block goes on, since pk stays 0 when it ends
            // early.
            bool ok = used == pused && ended == pended && (ended || k == pk) && ns == np;
            for (unsigned i = 0; ok && i < ns; ++i) {
                ok = ref_stores[i][0] == pair_stores[i][0] && ref_stores[i][1] == pair_stores[i][1];
            }
            if (!ok && bad++ < 5) std::printf("%s: prefix %03x from %u differs\n", name, p, k0);
        }
    }
    return bad;
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 20000;
    const auto tables = std::make_unique<HuffmanTables>();
    build_huffman_tables(*tables);
    const HuffmanTables& ht = *tables;
    HuffLookup dcl, acl, dcc, acc;
    build_huff_lookup(dcl, ht.dc_luma, false);
    build_huff_lookup(acl, ht.ac_luma, true);
    build_huff_lookup(dcc, ht.dc_chroma, false);
    build_huff_lookup(acc, ht.ac_chroma, true);
    HuffPairLookup pl, pc;
    auto scratch = std::make_unique<PairBuildScratch>();
    build_huff_pair_lookup(pl, acl, *scratch);
    build_huff_pair_lookup(pc, acc, *scratch);
    int bad = check_pairs(acl, "ac_luma") + check_pairs(acc, "ac_chroma");

    const QuantTable qt = build_quant_table(QUANT_LUMA_422, 16);
    const ZigzagQuant zq = zigzag_quant(qt);
    // The fixed seed makes every run with the same TRIALS test the same streams.
    std::mt19937_64 rng(1);
    for (int trial = 0; trial < trials; ++trial) {
        // 68 to 667 bytes, so the last word is often partial; both readers skip the first 4.
        std::vector<std::uint8_t> data(4 + 64 + rng() % 600);
        const auto kind = rng() % 3;
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(rng());
            // ANDing two random bytes leaves about a quarter of the bits set; the OR below sets
            // about three quarters.
            if (kind == 1) byte &= static_cast<std::uint8_t>(rng());
            if (kind == 2) byte |= static_cast<std::uint8_t>(rng());
        }
        BitReader ref = BitReader::make(data, 4);
        WideBitReader fast = WideBitReader::make(data, 4);
        std::int32_t pred_ref = 0, pred_fast = 0;
        // Blocks follow one another on the same readers and predictors, so an error in one carries
        // into the next.
        for (int block = 0; block < 40; ++block) {
            const bool chroma = rng() & 1;
            CoefBuffer coefs{};
            pred_ref = decode_block(ref, chroma ? ht.dc_chroma : ht.dc_luma,
                                    chroma ? ht.ac_chroma : ht.ac_luma, pred_ref, coefs, 0);
            CoefBlock out{};
            std::uint32_t last;
            BlockBits b = block_bits_of(fast);
            pred_fast = decode_block_bits<false>(b, fast.end, chroma ? dcc : dcl, chroma ? acc : acl,
                                                 chroma ? pc : pl, zq, pred_fast, out, last);
            store_block_bits(fast, b);
            // The reference window always holds 32 bits; the fast reader guarantees that many only
            // after a refill.
            fast.refill();
            bool ok = pred_ref == pred_fast && ref.window == fast.window();
            for (int i = 0; ok && i < 64; ++i) ok = out[i] == dequantise(coefs[i], qt[i]);
            if (!ok) {
                if (bad++ < 5) std::printf("trial %d block %d differs\n", trial, block);
                // Once the two disagree, later blocks of this stream prove nothing, so a trial
                // counts at most one mismatch.
                break;
            }
        }
    }
    std::printf("%s\n", bad == 0 ? "fast path agrees with the reference" : "MISMATCH");
    return bad != 0;
}
