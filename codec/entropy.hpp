// The fast entropy decoder of the frame walk: lookups made from the Huffman
// tables that resolve a code and its value bits at once, two AC symbols where
// both fit, and the decoding of one block on the reader's state held in
// registers. Every bit consumed is that of `decode_block` (huffman.hpp).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitreader.hpp"
#include "huffman.hpp"
#include "quant.hpp"
#include "simd.hpp"

namespace orvik5 {

//
// A HuffLookup resolves, with one lookup on the next HUFF_LOOKUP_BITS bits,
// every code that fits in them and, when they fit too, the value bits that
// follow it. Each entry packs
//
//   bits 0..5    bits to consume for code and value together (the shift
//                count comes first, for the critical path); 0 when the
//                entry does not resolve them (see below)
//   bits 6..9    the size of the value bits
//   bits 10..15  AC: zig-zag steps to the coefficient (the run); 63 for an
//                end of block, which so always runs past the last position
//   bits 16..31  the value, signed; DC: the difference
//
// An entry of 0 is a prefix that the lookup leaves to the full table (a
// code longer than the lookup, or the all-ones prefix); an entry with
// nothing to consume but a size has its code resolved, and the code's
// length in bits 16..31. `resolve_huff_entry` completes both kinds from the
// full table, exactly as `decode_symbol` and `read_extended` would; only
// such a resolved entry may consume nothing (the all-ones prefix, which
// decode_symbol reads as symbol 0 of length 0).
// A sixteen-zero symbol (0xF0) is a run of 15 with the value 0: storing that
// zero is harmless and leaves k where the run of 16 would.
inline constexpr unsigned HUFF_LOOKUP_BITS = 10;
inline constexpr std::size_t HUFF_LOOKUP_SIZE = std::size_t{1} << HUFF_LOOKUP_BITS;

struct HuffLookup {
    std::array<std::uint32_t, HUFF_LOOKUP_SIZE> entries;
    const HuffTable* table;  // the full table behind it
};

inline constexpr std::uint32_t HUFF_END_OF_BLOCK_RUN = 63;

// What an end of block as a pair entry's second symbol adds to the steps to
// the next coefficient (see HuffPair): k is then HUFF_PAIR_ENDED + 1 more
// than the highest index written, so at least 65, where a block whose last
// coefficient is at index 63 leaves k at exactly 64. It is the end of
// block's run plus one, so a second symbol's fields are made alike for all.
inline constexpr std::uint32_t HUFF_PAIR_ENDED = 64;
static_assert(HUFF_PAIR_ENDED == HUFF_END_OF_BLOCK_RUN + 1);

// The second position of a prefix that the pair lookup leaves to the single
// one: past the block's end from any k.
inline constexpr std::uint32_t HUFF_PAIR_SINGLE = 64;

constexpr std::uint32_t huff_entry(std::uint32_t consumed, std::uint32_t size, std::uint32_t run, std::int32_t value) {
    return consumed | size << 6 | run << 10 | static_cast<std::uint32_t>(value) << 16;
}
constexpr std::uint32_t huff_entry_consumed(std::uint32_t e) { return e & 63; }
constexpr std::uint32_t huff_entry_size(std::uint32_t e) { return (e >> 6) & 15; }
constexpr std::uint32_t huff_entry_run(std::uint32_t e) { return (e >> 10) & 63; }
constexpr std::int32_t huff_entry_value(std::uint32_t e) { return static_cast<std::int32_t>(e) >> 16; }
// The code alone, without its value bits (for a run past the block's end).
constexpr std::uint32_t huff_entry_code_len(std::uint32_t e) { return huff_entry_consumed(e) - huff_entry_size(e); }

// Builds the lookup of a table; `ac` selects the (run, size) reading of the
// symbols, else they are DC sizes.
void build_huff_lookup(HuffLookup& lookup, const HuffTable& table, bool ac);

// For AC tables: a lookup that resolves two symbols at once where the
// first (with its value bits) and the second (with its own) both fit in the
// HUFF_LOOKUP_BITS. Positions are given as steps from k, the zig-zag index
// of the next coefficient to decode:
//
//   consumed  bits of both symbols (of the first alone when there is no
//             second), an end of block's code included; 0: left to the
//             single lookup, and then every other field 0 but second,
//             HUFF_PAIR_SINGLE
//   first     steps to the first coefficient (its run); 0 for an end of
//             block, whose value 0 is then stored harmlessly at k, a
//             position still zero
//   second    steps to the second coefficient (first + 1 + its run); first
//             + 1 when there is no second or it is an end of block, whose
//             value is then 0: stored harmlessly at a position still zero;
//             0 after an end of block as the first symbol
//   next      steps to the coefficient after them; with an end of block,
//             HUFF_PAIR_ENDED more than the steps past the symbol before it
//             (none for an end of block as the first symbol)
//   value     the two values (at most 8 bits each within the lookup)
//
// An end of block is so known from the entry that holds it, as the first
// symbol or after a coefficient: its code is consumed with the rest and k
// runs past 64, and the loop leaves on the test that follows every step,
// the one exit that the end of most blocks takes. The blocks that end where
// second reaches 64 take end_in_pair, which counts the bits again from the
// single lookup: a block whose coefficients reach index 63 or run past it.
// The prefixes left to the single lookup take the same exit, on their
// second position, so that a step tests one rare case, not two.
//
// The fields are whole bytes so that the decoder loads them instead of
// shifting them out (the loop is short of shift units, not of loads), and
// the lookup keeps each in an array of its own (HuffPairFields).
struct HuffPair {
    std::uint8_t consumed;
    std::uint8_t first;
    std::uint8_t second;
    std::uint8_t next;
    std::int16_t value[2];
};

// The codes longer than the lookup begin with six 1 bits in both AC
// tables. For each 16-bit prefix from here on, a table of long codes holds
// the code's entry as the single lookup would give it if it were wide
// enough (see long_code_entry). The two AC tables' are constants, made from
// the code lists when the core is compiled.
inline constexpr std::uint32_t LONG_CODES_FIRST = 0xFC00;
using LongCodes = std::array<std::uint32_t, 0x10000 - LONG_CODES_FIRST>;
extern const LongCodes AC_LUMA_LONG_CODES;
extern const LongCodes AC_CHROMA_LONG_CODES;

// The pair entries, a field to an array, each indexed by the prefix: every
// load of the decoder's step then takes the prefix as its index, where
// whole entries need their address computed first (two more instructions
// a step, in a loop that issue width bounds), and the critical path is the
// load of `consumed` and the shift by it.
struct HuffPairFields {
    std::array<std::uint8_t, HUFF_LOOKUP_SIZE> consumed, first, second, next;
    std::array<std::int16_t, HUFF_LOOKUP_SIZE> first_value, second_value;

    bool operator==(const HuffPairFields&) const = default;
};

struct HuffPairLookup {
    HuffPairFields fields;
    // The long codes of the table (AC_LUMA_LONG_CODES or AC_CHROMA_LONG_CODES).
    const LongCodes* long_codes;
};

// The entry of prefix p, gathered from its fields.
inline HuffPair pair_entry(const HuffPairFields& f, std::size_t p) {
    p &= HUFF_LOOKUP_SIZE - 1;
    return {f.consumed[p], f.first[p], f.second[p], f.next[p], {f.first_value[p], f.second_value[p]}};
}

// Stores `e` as the entry of prefix p.
inline void set_pair_entry(HuffPairFields& f, std::size_t p, const HuffPair& e) {
    p &= HUFF_LOOKUP_SIZE - 1;
    f.consumed[p] = e.consumed;
    f.first[p] = e.first;
    f.second[p] = e.second;
    f.next[p] = e.next;
    f.first_value[p] = e.value[0];
    f.second_value[p] = e.value[1];
}

// The entry of the AC code that the 16-bit prefix v begins with, in the
// single lookup's form for a code it knows: the code alone when it has value
// bits (consumed 0, their size, the run, and the code's length as the
// value), else complete (an end of block or sixteen zeros). Never 0.
std::uint32_t long_code_entry(const HuffTable& table, std::uint32_t v);

// Working storage of the pair lookup's builder: 16 KiB, too much for the
// stack of a small thread, so the caller keeps it with its tables.
struct alignas(32) PairBuildScratch {
    std::array<std::uint64_t, 2 * HUFF_LOOKUP_SIZE> levels;
};

// The pair lookup of an AC table, with its long codes.
void build_huff_pair_lookup(HuffPairLookup& pairs, const HuffLookup& single, PairBuildScratch& scratch,
                            const LongCodes& long_codes);

// Its fields (not long_codes) in plain C++ and, where built, with AVX2;
// build_huff_pair_lookup takes the one the processor runs.
void build_huff_pairs_portable(HuffPairLookup& pairs, const HuffLookup& single, PairBuildScratch& scratch);
#if ORVIK5_AVX2
void build_huff_pairs_avx2(HuffPairLookup& pairs, const HuffLookup& single, PairBuildScratch& scratch);
#endif

// The lookups of the four Huffman tables that the fast decoder reads, made
// from the full tables.
struct EntropyLookups {
    HuffLookup dc_luma, ac_luma, dc_chroma, ac_chroma;
    HuffPairLookup ac_luma_pairs, ac_chroma_pairs;
};

void build_entropy_lookups(EntropyLookups& t, const HuffmanTables& huffman, PairBuildScratch& scratch);

// build_entropy_lookups for tables that build_huffman_tables made, which
// are the same for every decoder: the first call builds the lookups into an
// image kept for the life of the process, and every call copies that image
// and points the copy at its own `huffman`. A copy takes a fraction of a
// build, which is most of what a small frame costs after the Huffman tables
// themselves. A call that cannot allocate the image builds its own lookups,
// and the next call tries again.
void builtin_entropy_lookups(EntropyLookups& t, const HuffmanTables& huffman, PairBuildScratch& scratch);

// The complete entry for the code at the top of `bits` (at least 32 valid
// bits), given its lookup entry `e` that left something open.
std::uint32_t resolve_huff_entry(std::uint64_t bits, std::uint32_t e, const HuffTable& table, bool ac);

// JPEG EXTEND of an s-bit value (1 <= s <= 15), as read_extended.
constexpr std::int32_t extend_bits(std::uint32_t v, std::uint32_t s) {
    // The offset applies when the top bit is 0 (without a branch: that bit
    // is as good as random).
    const std::uint32_t negative = ((v >> (s - 1)) & 1u) - 1u;  // all ones or 0
    return static_cast<std::int32_t>(v + (static_cast<std::uint32_t>(EXTEND_OFFSETS[s & 15]) & negative));
}

// At most 27 DC bits and 63 coefficients of at most 26 bits each: a block
// never takes 256 bytes.
inline constexpr std::size_t MAX_BLOCK_BYTES = 256;

// The reader's state as scalars, for the block decoder's loop: copied
// field by field (a copy of the whole struct becomes vector moves, which
// stall on the caller's just-written fields) and kept in registers.
struct BlockBits {
    std::uint64_t bits;
    std::uint32_t count;
    const std::uint8_t* next;
};

[[gnu::always_inline]] inline void consume_block_bits(BlockBits& b, std::uint32_t n) {
    b.bits <<= n;
    b.count -= n;
}

template <bool Inside>
[[gnu::always_inline]] inline void refill_block_bits(BlockBits& b, const std::uint8_t* end) {
    if constexpr (Inside) {
        // WideBitReader::refill_inside on the scalars.
        std::uint32_t w;
        std::memcpy(&w, b.next, 4);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
        b.bits |= (std::uint64_t{w} << 32) >> (b.count & 63);
        b.next += 4 - ((b.count >> 3) & 4);
        b.count |= 32;
    } else {
        WideBitReader r;
        r.next = b.next;
        r.end = end;
        r.bits = b.bits;
        r.count = b.count;
        r.refill();
        b.next = r.next;
        b.bits = r.bits;
        b.count = r.count;
    }
}

// The entry of an AC code longer than the lookup: from the long codes when
// the code begins with six 1 bits (as all of them do in both AC tables),
// else from the full table.
[[gnu::always_inline]] inline std::uint32_t long_ac_entry(std::uint64_t bits, const HuffLookup& ac_lookup,
                                                          const HuffPairLookup& ac_pairs) {
    const auto top = static_cast<std::uint32_t>(bits >> 48);
    if (top < LONG_CODES_FIRST) return resolve_huff_entry(bits, 0, *ac_lookup.table, true);
    return (*ac_pairs.long_codes)[(top - LONG_CODES_FIRST) & 0x3FF];
}

// Stores the coefficient decoded at zig-zag index `at`, dequantised, at its
// natural position (see ZigzagQuant): the position is loaded as the entry's
// top byte on its own, and the multiplication takes the entry from memory,
// so that no copy of it in a register is shifted.
[[gnu::always_inline]] inline void put_coefficient(CoefBlock& block, const ZigzagQuant& quant, std::uint32_t at,
                                                   std::int32_t value) {
    const std::uint64_t& q = quant.entries[at & 63];
    block[natural_byte_of(q) & 63] = dequantise_at(value, q);
}

// A pair entry within which the block ends where second reaches 64: at its
// first symbol (a run past the end, or a run of sixteen zeros that reaches
// it: only its code is consumed), at position 63 (the second symbol is not
// read), or at its second symbol (a run past the end: only its code follows
// the first).
// `first` is the first symbol's position, `value` its value. Returns the
// highest zig-zag index written (with Keep).
template <bool Keep>
[[gnu::always_inline]] inline std::uint32_t end_in_pair(BlockBits& b, std::size_t prefix, std::uint32_t k,
                                                        std::uint32_t first, std::int32_t value,
                                                        const HuffLookup& ac_lookup, const ZigzagQuant& quant,
                                                        CoefBlock& block) {
    const std::uint32_t s1 = ac_lookup.entries[prefix];
    if (first >= 64) {
        consume_block_bits(b, huff_entry_code_len(s1));
        return k - 1;
    }
    if constexpr (Keep) put_coefficient(block, quant, first, value);
    std::uint32_t n = huff_entry_consumed(s1);
    if (first != 63) n += huff_entry_code_len(ac_lookup.entries[(prefix << n) & (HUFF_LOOKUP_SIZE - 1)]);
    consume_block_bits(b, n);
    return first;
}

// decode_block on the scalar state, for the frame walk: reads through the
// lookups and stores each coefficient already dequantised into `block`
// (natural order; all zero on entry, and only the decoded positions are
// written). Returns the new DC value and sets `last` to the highest zig-zag
// index written (0 for a block with nothing but its DC). Consumes exactly
// the bits decode_block would. With `Inside`, the caller has made sure that
// the block cannot reach the last four bytes of the data. Without `Keep` the
// block is only read past: its bits consumed, its DC value returned, and
// `block` left as it is. Needs at least HUFF_LOOKUP_BITS valid bits, as a
// refill leaves them, and leaves at least as many itself: a macroblock
// refills before its first block, and each block after it starts where the
// one before left the bits.
template <bool Inside, bool Keep = true>
[[gnu::always_inline]] inline std::int32_t decode_block_bits(BlockBits& b, const std::uint8_t* end,
                                                             const HuffLookup& dc_lookup, const HuffLookup& ac_lookup,
                                                             const HuffPairLookup& ac_pairs, const ZigzagQuant& quant,
                                                             std::int32_t dc_pred, CoefBlock& block,
                                                             std::uint32_t& last) {
    // The DC's prefix is taken before the refill, as the loop's are (see
    // below).
    const auto dc_prefix = static_cast<std::size_t>(b.bits >> (64 - HUFF_LOOKUP_BITS));
    refill_block_bits<Inside>(b, end);
    std::uint32_t e = dc_lookup.entries[dc_prefix];
    if (huff_entry_consumed(e) == 0) [[unlikely]] {
        // A code or value longer than the lookup may leave fewer valid bits
        // than the loop's first prefix needs: refilled after it.
        e = resolve_huff_entry(b.bits, e, *dc_lookup.table, false);
        consume_block_bits(b, huff_entry_consumed(e));
        refill_block_bits<Inside>(b, end);
    } else {
        consume_block_bits(b, huff_entry_consumed(e));
    }
    const std::int32_t dc = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                                      static_cast<std::uint32_t>(huff_entry_value(e)));
    if constexpr (Keep) block[0] = dequantise_at(dc, quant.entries[0]);

    auto put = [&](std::uint32_t at, std::int32_t value) __attribute__((always_inline)) {
        if constexpr (Keep) put_coefficient(block, quant, at, value);
    };
    // k: the zig-zag index of the next coefficient; every index below it
    // is decoded, so the highest written is k - 1 until the block ends.
    std::uint32_t k = 1;
    // The loop refills every other step, and takes that step's prefix from
    // the bits before the refill: the refill's word then joins the bits
    // while the prefix's lookup loads, instead of before it, and leaves the
    // chain of lookups (top bits, their count, the shift). That needs the
    // prefix's bits valid before the refill: after a refill at least 32
    // bits are, and two steps take at most HUFF_LOOKUP_BITS each, which
    // leaves enough for the next prefix (the refill only appends below the
    // valid bits), as does the DC step before the loop. The single-symbol
    // path refills for itself and leaves at least 32 valid.
    static_assert(32 - 2 * HUFF_LOOKUP_BITS >= HUFF_LOOKUP_BITS);
    while (true) {
#pragma GCC unroll 2
        for (unsigned step = 0; step < 2; ++step) {
            const auto prefix = static_cast<std::size_t>(b.bits >> (64 - HUFF_LOOKUP_BITS));
            if (step == 0) refill_block_bits<Inside>(b, end);
            const HuffPairFields& p = ac_pairs.fields;
            const std::uint32_t consumed = p.consumed[prefix];
            const std::uint32_t first = k + p.first[prefix];
            const std::uint32_t second = k + p.second[prefix];
            if (second >= 64) [[unlikely]] {
                if (consumed == 0) {
                    // One symbol, through the single lookup: its value bits read
                    // here when the lookup knows the code, else the full table.
                    refill_block_bits<Inside>(b, end);
                    e = ac_lookup.entries[prefix];
                    if (e == 0) e = long_ac_entry(b.bits, ac_lookup, ac_pairs);  // a code longer than the lookup
                    if (huff_entry_consumed(e) == 0 && huff_entry_size(e) != 0) {
                        // The code is known, its value bits follow it.
                        const auto len = static_cast<std::uint32_t>(huff_entry_value(e));
                        const std::uint32_t size = huff_entry_size(e);
                        e = huff_entry(len + size, size, huff_entry_run(e),
                                       extend_bits(static_cast<std::uint32_t>((b.bits << len) >> (64 - size)), size));
                    }
                    const std::uint32_t at = k + huff_entry_run(e);
                    if (at >= 64) {  // end of block, or a run past it: the value bits stay unread
                        consume_block_bits(b, huff_entry_code_len(e));
                        last = k - 1;
                        return dc;
                    }
                    consume_block_bits(b, huff_entry_consumed(e));
                    refill_block_bits<Inside>(b, end);
                    put(at, huff_entry_value(e));
                    k = at + 1;
                    if (k == 64) break;
                    continue;
                }
                last = end_in_pair<Keep>(b, prefix, k, first, p.first_value[prefix], ac_lookup, quant, block);
                return dc;
            }
            put(first, p.first_value[prefix]);
            put(second, p.second_value[prefix]);
            consume_block_bits(b, consumed);
            k += p.next[prefix];
            if (k >= 64) break;
        }
        if (k >= 64) break;
    }
    // k is 64 after a coefficient at index 63, else past an end of block.
    last = k == 64 ? 63 : k - HUFF_PAIR_ENDED - 1;
    return dc;
}

inline BlockBits block_bits_of(const WideBitReader& reader) {
    BlockBits b;
    b.bits = reader.bits;
    b.count = reader.count;
    b.next = reader.next;
    return b;
}

inline void store_block_bits(WideBitReader& reader, const BlockBits& b) {
    reader.bits = b.bits;
    reader.count = b.count;
    reader.next = b.next;
}

}  // namespace orvik5
