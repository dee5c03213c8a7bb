#include "huffman.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace orvik5 {
namespace {

// Code counts per length 1..16 (entry 0 unused) and symbols, in canonical
// order, of the four standard baseline tables.
constexpr std::array<std::uint32_t, 17> DC_LUMA_COUNTS = {0, 0, 1, 5, 1, 1, 1, 1, 1,
                                                          1, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint32_t, 17> DC_CHROMA_COUNTS = {0, 0, 3, 1, 1, 1, 1, 1, 1,
                                                            1, 1, 1, 0, 0, 0, 0, 0};
constexpr std::array<std::uint32_t, 17> AC_LUMA_COUNTS = {0, 0, 2, 1, 3, 3, 2, 4, 3,
                                                          5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint32_t, 17> AC_CHROMA_COUNTS = {0, 0, 2, 1, 2, 4, 4, 3, 4,
                                                            7, 5, 4, 4, 0, 1, 2, 0x77};

constexpr std::array<std::uint8_t, 12> DC_SYMBOLS = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr std::array<std::uint8_t, 162> AC_LUMA_SYMBOLS = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

constexpr std::array<std::uint8_t, 162> AC_CHROMA_SYMBOLS = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

// (bound, length) pairs: the 16-bit prefixes from the previous bound up to
// bound - 1 begin codes of that length. The leading (0, 0) pair is skipped;
// the last pair reaches 65535 and so also covers the all-ones prefixes that
// begin no code.
constexpr std::array<std::uint32_t, 26> DC_LUMA_BOUNDS = {
    0,     0, 16384, 2, 24576, 3, 32768, 3, 40960, 3, 49152, 3, 57344,
    3,     61440, 4, 63488, 5, 64512, 6, 65024, 7, 65280, 8, 65535, 9,
};

constexpr std::array<std::uint32_t, 78> AC_LUMA_BOUNDS = {
    0,     0,  16384, 2,  32768, 2,  40960, 3,  45056, 4,  49152, 4,  53248, 4,  55296,
    5,     57344, 5,  59392, 5,  60416, 6,  61440, 6,  61952, 7,  62464, 7,  62976, 7,
    63488, 7,  63744, 8,  64000, 8,  64256, 8,  64384, 9,  64512, 9,  64640, 9,  64768,
    9,     64896, 9,  64960, 10, 65024, 10, 65088, 10, 65152, 10, 65216, 10, 65248, 11,
    65280, 11, 65312, 11, 65344, 11, 65360, 12, 65376, 12, 65392, 12, 65408, 12, 65410,
    15,    65535, 16,
};

constexpr std::array<std::uint32_t, 26> DC_CHROMA_BOUNDS = {
    0,     0,  16384, 2, 32768, 2, 49152, 2, 57344, 3, 61440, 4, 63488,
    5,     64512, 6, 65024, 7, 65280, 8, 65408, 9, 65472, 10, 65535, 11,
};

constexpr std::array<std::uint32_t, 90> AC_CHROMA_BOUNDS = {
    0,     0,  16384, 2,  32768, 2,  40960, 3,  45056, 4,  49152, 4,  51200, 5,  53248,
    5,     55296, 5,  57344, 5,  58368, 6,  59392, 6,  60416, 6,  61440, 6,  61952, 7,
    62464, 7,  62976, 7,  63232, 8,  63488, 8,  63744, 8,  64000, 8,  64128, 9,  64256,
    9,     64384, 9,  64512, 9,  64640, 9,  64768, 9,  64896, 9,  64960, 10, 65024, 10,
    65088, 10, 65152, 10, 65216, 10, 65248, 11, 65280, 11, 65312, 11, 65344, 11, 65360,
    12,    65376, 12, 65392, 12, 65408, 12, 65412, 14, 65414, 15, 65416, 15, 65535, 16,
};

}  // namespace

std::unique_ptr<HuffTable> load_huffman_table(std::span<const std::uint32_t, 17> counts,
                                              std::span<const std::uint8_t> values,
                                              std::span<const std::uint32_t> bounds) {
    // Every byte is written exactly once, so the arrays start uninitialised
    // instead of being cleared and then overwritten.
    auto table = std::make_unique_for_overwrite<HuffTable>();
    fill_huffman_table(*table, counts, values, bounds);
    return table;
}

void fill_huffman_table(HuffTable& out, std::span<const std::uint32_t, 17> counts,
                        std::span<const std::uint8_t> values, std::span<const std::uint32_t> bounds) {
    HuffTable* const table = &out;
    table->symbols.fill(0);
    table->min_codes.fill(0);

    // Symbols: the i-th code of length L lands at i * 256 + L. Only the first
    // 256 codes of one length have a place; later ones still use up a value.
    std::size_t k = 0;
    for (std::uint32_t len = 1; len <= 16; ++len) {
        for (std::uint32_t i = 0; i < counts[len]; ++i, ++k) {
            const std::uint64_t p = std::uint64_t{i} * 256 + len;
            if (p <= 0xFFFF) table->symbols[p] = checked_at(values, k);
        }
    }

    // Canonical code assignment: the first code of each length follows the
    // last code of the previous length, shifted left by one.
    std::uint32_t code = 0;
    for (std::uint32_t len = 1; len <= 16; ++len) {
        table->min_codes[len] = counts[len] != 0 ? static_cast<std::uint16_t>(code) : 0xFFFF;
        code = (code + counts[len]) * 2;
    }

    // Lengths: walk the boundary pairs once, moving on by at most one pair
    // per prefix, so prefix v gets the length of the pair in force at v.
    // While the pair's bound lies above v, every prefix up to the bound gets
    // the same length: those runs are filled at once. Prefix 65535 begins
    // no code and gets length 0.
    auto& lengths = table->code_lengths;
    lengths[0] = 2;
    lengths[0xFFFF] = 0;
    std::size_t m = 2;
    auto length_at = [&](std::size_t i) -> std::uint8_t {
        return i < bounds.size() ? static_cast<std::uint8_t>(bounds[i]) : 0;
    };
    std::uint8_t current = length_at(m + 1);
    std::uint32_t bound = checked_at(bounds, m);
    std::uint32_t v = 1;
    while (v < 0xFFFF) {
        if (bound > v) {
            const std::uint32_t end = std::min<std::uint32_t>(bound, 0xFFFF);
            std::fill(lengths.begin() + v, lengths.begin() + end, current);
            v = end;
        } else {
            m += 2;
            bound = checked_at(bounds, m);
            current = length_at(m + 1);
            lengths[v++] = current;
        }
    }
}

void build_huffman_tables(HuffmanTableSet& set) {
    fill_huffman_table(set.dc_luma, DC_LUMA_COUNTS, DC_SYMBOLS, DC_LUMA_BOUNDS);
    fill_huffman_table(set.ac_luma, AC_LUMA_COUNTS, AC_LUMA_SYMBOLS, AC_LUMA_BOUNDS);
    fill_huffman_table(set.dc_chroma, DC_CHROMA_COUNTS, DC_SYMBOLS, DC_CHROMA_BOUNDS);
    fill_huffman_table(set.ac_chroma, AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS, AC_CHROMA_BOUNDS);
}

HuffmanTables HuffmanTables::build() {
    HuffmanTables t;
    t.dc_luma = load_huffman_table(DC_LUMA_COUNTS, DC_SYMBOLS, DC_LUMA_BOUNDS);
    t.ac_luma = load_huffman_table(AC_LUMA_COUNTS, AC_LUMA_SYMBOLS, AC_LUMA_BOUNDS);
    t.dc_chroma = load_huffman_table(DC_CHROMA_COUNTS, DC_SYMBOLS, DC_CHROMA_BOUNDS);
    t.ac_chroma = load_huffman_table(AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS, AC_CHROMA_BOUNDS);
    return t;
}

std::int32_t decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table,
                          std::int32_t dc_pred, CoefBuffer& coefs, std::size_t offset) {
    const std::uint32_t dc_size = decode_symbol(reader, dc_table);
    std::int32_t dc = dc_pred;
    if (dc_size != 0) {
        const std::int32_t diff = reader.read_extended(dc_size);
        dc = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) +
                                       static_cast<std::uint32_t>(diff));
    }
    checked_at(coefs, offset) = dc;

    std::uint32_t k = 1;
    while (true) {
        const std::uint32_t symbol = decode_symbol(reader, ac_table);
        const std::uint32_t size = symbol & 15;
        const std::uint32_t run = symbol >> 4;
        if (size == 0) {
            if (run != 15) break;  // end of block
            k += 16;               // sixteen zeros
            if (k >= 64) break;
            continue;
        }
        k += run;
        if (k >= 64) break;  // a run past the block's end: its value bits stay unread
        const std::int32_t value = reader.read_extended(size);
        checked_at(coefs, offset + ZIGZAG_TO_NATURAL[k]) = value;
        if (++k == 64) break;
    }
    return dc;
}

namespace {

// The code that the 16-bit prefix v begins with, as decode_symbol finds it.
struct Code {
    std::uint32_t len;
    std::uint32_t symbol;
};

Code code_at(const HuffTable& table, std::uint32_t v) {
    const std::uint32_t len = table.code_lengths[v & 0xFFFF];
    const std::uint16_t min_code = checked_at(table.min_codes, len);
    const std::uint32_t code = len != 0 ? (v & 0xFFFF) >> (16 - len) : 0u;
    const std::uint32_t offset = (code - min_code) & 0xFFFFu;
    return {len, checked_at(table.symbols, offset * 256 + len)};
}

// The entry for a resolved code of length len and its symbol; `after` holds
// the bits that follow the code, left-aligned (at least 15 of them valid).
std::uint32_t symbol_entry(std::uint32_t len, std::uint32_t symbol, bool ac, std::uint64_t after) {
    std::uint32_t size = symbol;
    std::uint32_t run = 0;
    if (ac) {
        size = symbol & 15;
        run = symbol >> 4;
        if (size == 0) return huff_entry(len, 0, run == 15 ? 15 : HUFF_END_OF_BLOCK_RUN, 0);
    } else if (size == 0) {
        return huff_entry(len, 0, 0, 0);
    }
    checked_at(EXTEND_OFFSETS, size);  // a DC size above 15 fails here, as in read_extended
    const auto v = static_cast<std::uint32_t>(after >> (64 - size));
    return huff_entry(len + size, size, run, extend_bits(v, size));
}

}  // namespace

void build_huff_lookup(HuffLookup& lookup, const HuffTable& table, bool ac) {
    // One code at a time: a code of length L <= HUFF_LOOKUP_BITS owns the
    // 2^(HUFF_LOOKUP_BITS - L) lookup prefixes that begin with it. Its entry
    // is resolved only when code_lengths gives L at both ends of the code's
    // 16-bit prefixes (lengths are constant over each code of a prefix code,
    // as in all four tables); anything else is left to the full table.
    constexpr std::uint32_t N = HUFF_LOOKUP_BITS;
    lookup.table = &table;
    auto& entries = lookup.entries;
    std::uint32_t p = 0;
    while (p < HUFF_LOOKUP_SIZE) {
        const std::uint32_t len = table.code_lengths[p << (16 - N)];
        if (len == 0 || len > N) {
            entries[p++] = 0;
            continue;
        }
        const std::uint32_t code = p >> (N - len);
        const std::uint32_t end = (code + 1) << (N - len);  // past the code's last prefix
        if (table.code_lengths[(((code + 1) << (16 - len)) - 1) & 0xFFFF] != len) {
            std::fill(entries.begin() + p, entries.begin() + end, 0u);
            p = end;
            continue;
        }
        const std::uint32_t offset = (code - table.min_codes[len]) & 0xFFFFu;
        const std::uint32_t symbol = checked_at(table.symbols, offset * 256 + len);
        std::uint32_t size = symbol, run = 0, fixed = 0;
        bool has_fixed = true;
        if (ac) {
            size = symbol & 15;
            run = symbol >> 4;
            if (size == 0) fixed = huff_entry(len, 0, run == 15 ? 15 : HUFF_END_OF_BLOCK_RUN, 0);
        } else if (size == 0) {
            fixed = huff_entry(len, 0, 0, 0);
        } else if (size > 15) {
            fixed = 0;  // left to the full table, which fails on it as decode_block does
        }
        if (size != 0 && size <= 15) {
            if (len + size > N) {
                fixed = huff_entry(0, size, run, static_cast<std::int32_t>(len));
            } else {
                has_fixed = false;
            }
        }
        if (has_fixed) {
            std::fill(entries.begin() + p, entries.begin() + end, fixed);
        } else {
            // The value bits follow the code within the prefix; the bits
            // after them do not matter, so each value fills a run.
            const std::uint32_t repeat = 1u << (N - len - size);
            for (std::uint32_t v = 0; v < (1u << size); ++v) {
                const std::uint32_t e = huff_entry(len + size, size, run, extend_bits(v, size));
                std::fill(entries.begin() + p + v * repeat, entries.begin() + p + (v + 1) * repeat, e);
            }
        }
        p = end;
    }
}

namespace {

// A pair entry is put together as one 64-bit word with its fields in the
// struct's byte order (each field stays within its bytes, so words add up
// field by field).
static_assert(offsetof(HuffPair, consumed) == 0 && offsetof(HuffPair, first) == 1 &&
              offsetof(HuffPair, second) == 2 && offsetof(HuffPair, next) == 3 &&
              offsetof(HuffPair, value) == 4 && sizeof(HuffPair) == 8);

constexpr std::uint64_t field(std::uint64_t v, std::size_t offset) { return v << (8 * offset); }

// What a lookup entry adds to a pair as its second symbol, with its bit
// count in the low byte (the first symbol's is added to it).
constexpr std::uint64_t as_second(std::uint32_t e) {
    const std::uint64_t run2 = huff_entry_run(e);
    return field(huff_entry_consumed(e), 0) | field(run2, 2) | field(run2 + 1, 3) |
           field(static_cast<std::uint16_t>(huff_entry_value(e)), 6);
}

void store_pair(HuffPairLookup& pairs, std::uint32_t p, std::uint64_t word) {
    HuffPair& pair = pairs.entries[p & (HUFF_LOOKUP_SIZE - 1)];
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&pair, &word, sizeof pair);
    } else {
        pair.consumed = static_cast<std::uint8_t>(word);
        pair.first = static_cast<std::uint8_t>(word >> 8);
        pair.second = static_cast<std::uint8_t>(word >> 16);
        pair.next = static_cast<std::uint8_t>(word >> 24);
        pair.value[0] = static_cast<std::int16_t>(word >> 32);
        pair.value[1] = static_cast<std::int16_t>(word >> 48);
    }
    pairs.consumed[p & (HUFF_LOOKUP_SIZE - 1)] = static_cast<std::uint8_t>(word);
}

// The prefixes that share a first symbol (its code and value bits, c1 of
// them) form a run of 2^(N - c1) from `start`, and the bits after that
// symbol are the offset j in the run shifted up by c1: the second symbol of
// prefix start + j is single.entries[j << c1]. A run's entries are `alone`
// (the first symbol with the second at run1 + 1, value 0, and the next
// coefficient there too) plus, where the second symbol has 1 to `room` bits
// (so that it ends within the prefix and the bits beyond do not matter; no
// room after an end of block), its as_second word.
struct PairRun {
    std::uint32_t c1;
    std::uint32_t count;  // 1 for a prefix left to the single lookup
    std::uint64_t alone;
    std::uint64_t room;
};

PairRun pair_run(const HuffLookup& single, std::uint32_t start) {
    constexpr std::uint32_t N = HUFF_LOOKUP_BITS;
    const std::uint32_t first = single.entries[start & (HUFF_LOOKUP_SIZE - 1)];
    const std::uint32_t c1 = huff_entry_consumed(first);
    const std::uint32_t run1 = huff_entry_run(first);
    const std::uint64_t alone = field(c1, 0) | field(run1, 1) | field(run1 + 1, 2) | field(run1 + 1, 3) |
                                field(static_cast<std::uint16_t>(huff_entry_value(first)), 4);
    if (c1 == 0 || c1 > N) return {c1, 1, alone, 0};  // left to the single lookup (c1 is 0)
    return {c1, 1u << (N - c1), alone, run1 == HUFF_END_OF_BLOCK_RUN ? 0 : std::uint64_t{N - c1}};
}

// The entry of a prefix whose second symbol adds `second`.
constexpr std::uint64_t pair_word(const PairRun& run, std::uint64_t second) {
    const std::uint64_t fits = ((second & 0xFF) - 1) < run.room;  // 0 bits wraps around
    return run.alone + (second & (0 - fits));
}

}  // namespace

void build_huff_pairs_portable(HuffPairLookup& pairs, const HuffLookup& single) {
    // Each first symbol's fields are found once per run, and only the second
    // symbol is looked up per prefix, without branches (they would follow
    // the table and be mispredicted).
    for (std::uint32_t p = 0; p < HUFF_LOOKUP_SIZE;) {
        const PairRun run = pair_run(single, p);
        const std::uint32_t stride = run.count == 1 ? 0 : 1u << run.c1;
        for (std::uint32_t j = 0, q = 0; j < run.count; ++j, q += stride) {
            store_pair(pairs, p + j, pair_word(run, as_second(single.entries[q & (HUFF_LOOKUP_SIZE - 1)])));
        }
        p += run.count;
    }
}

#if ORVIK5_AVX2
// The same entries as build_huff_pairs_portable, four at a time. The second
// symbols of a run, single.entries[j << c1], are made contiguous first: level
// c holds as_second(single.entries[j << c]) for j < 2^(N - c), each level the
// even words of the one before.
ORVIK5_TARGET_AVX2 void build_huff_pairs_avx2(HuffPairLookup& pairs, const HuffLookup& single) {
    constexpr std::uint32_t N = HUFF_LOOKUP_BITS;
    constexpr std::size_t SIZE = HUFF_LOOKUP_SIZE;
    // Level c starts at 2 SIZE - 2^(N + 1 - c); level 0 is every entry.
    alignas(32) std::uint64_t levels[2 * SIZE];
    auto level = [&](std::uint32_t c) { return levels + (2 * SIZE - (SIZE >> c) * 2); };
    static_assert(SIZE % 8 == 0);
    const __m256i value_bits = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m256i six_bits = _mm256_set1_epi32(63);
    for (std::size_t q = 0; q < SIZE; q += 8) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(single.entries.data() + q));
        const __m256i run2 = _mm256_and_si256(_mm256_srli_epi32(e, 10), six_bits);
        const __m256i low = _mm256_or_si256(
            _mm256_and_si256(e, six_bits),
            _mm256_or_si256(_mm256_slli_epi32(run2, 16),
                            _mm256_slli_epi32(_mm256_add_epi32(run2, _mm256_set1_epi32(1)), 24)));
        const __m256i high = _mm256_and_si256(e, value_bits);  // the value, already in bits 16..31
        const __m256i a = _mm256_unpacklo_epi32(low, high), b = _mm256_unpackhi_epi32(low, high);
        _mm256_store_si256(reinterpret_cast<__m256i*>(levels + q), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_store_si256(reinterpret_cast<__m256i*>(levels + q + 4), _mm256_permute2x128_si256(a, b, 0x31));
    }
    for (std::uint32_t c = 1; c <= N; ++c) {
        const std::uint64_t* from = level(c - 1);
        std::uint64_t* to = level(c);
        const std::size_t n = SIZE >> c;
        std::size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(from + 2 * j));
            const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(from + 2 * j + 4));
            _mm256_store_si256(reinterpret_cast<__m256i*>(to + j),
                               _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(x, y), 0xD8));
        }
        for (; j < n; ++j) to[j] = from[2 * j];
    }

    const __m256i low_byte = _mm256_set1_epi64x(0xFF);
    const __m256i minus_one = _mm256_set1_epi64x(-1);
    // Byte 0 of each word to bytes 0..3 of the vector, via each half.
    const __m256i consumed_bytes = _mm256_setr_epi8(0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                    0, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    for (std::uint32_t p = 0; p < SIZE;) {
        const PairRun run = pair_run(single, p);
        if (run.count < 4) {
            for (std::uint32_t j = 0; j < run.count; ++j) {
                // No room: no second symbol, and no level to take it from.
                store_pair(pairs, p + j, pair_word(run, run.room == 0 ? 0 : level(run.c1)[j]));
            }
            p += run.count;
            continue;
        }
        const std::uint64_t* second = level(run.c1);
        const __m256i alone = _mm256_set1_epi64x(static_cast<long long>(run.alone));
        const __m256i room = _mm256_set1_epi64x(static_cast<long long>(run.room));
        for (std::uint32_t j = 0; j < run.count; j += 4) {
            const __m256i s = _mm256_load_si256(reinterpret_cast<const __m256i*>(second + j));
            const __m256i t = _mm256_add_epi64(_mm256_and_si256(s, low_byte), minus_one);  // bits - 1
            const __m256i fits = _mm256_and_si256(_mm256_cmpgt_epi64(room, t), _mm256_cmpgt_epi64(t, minus_one));
            const __m256i w = _mm256_add_epi64(alone, _mm256_and_si256(s, fits));
            const std::size_t at = (p + j) & (SIZE - 1) & ~std::size_t{3};
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs.entries.data() + at), w);
            const __m256i bytes = _mm256_shuffle_epi8(w, consumed_bytes);
            const std::uint32_t four = static_cast<std::uint32_t>(_mm256_extract_epi16(bytes, 0)) |
                                       static_cast<std::uint32_t>(_mm256_extract_epi16(bytes, 8)) << 16;
            std::memcpy(pairs.consumed.data() + at, &four, 4);
        }
        p += run.count;
    }
}
#endif

void build_huff_pair_lookup(HuffPairLookup& pairs, const HuffLookup& single) {
#if ORVIK5_AVX2
    if (cpu_has_avx2()) {
        build_huff_pairs_avx2(pairs, single);
    } else {
        build_huff_pairs_portable(pairs, single);
    }
#else
    build_huff_pairs_portable(pairs, single);
#endif
    pairs.long_codes.fill(0);
}

std::uint32_t long_code_entry(const HuffTable& table, std::uint32_t v) {
    const Code code = code_at(table, v);
    const std::uint32_t size = code.symbol & 15, run = code.symbol >> 4;
    return size == 0 ? huff_entry(code.len, 0, run == 15 ? 15 : HUFF_END_OF_BLOCK_RUN, 0)
                     : huff_entry(0, size, run, static_cast<std::int32_t>(code.len));
}

std::uint32_t resolve_huff_entry(std::uint64_t bits, std::uint32_t e, const HuffTable& table, bool ac) {
    if (e != 0) {  // the code is known, its value bits are not
        const auto len = static_cast<std::uint32_t>(huff_entry_value(e));
        const std::uint32_t size = huff_entry_size(e);
        const auto v = static_cast<std::uint32_t>((bits << len) >> (64 - size));
        return huff_entry(len + size, size, huff_entry_run(e), extend_bits(v, size));
    }
    const Code code = code_at(table, static_cast<std::uint32_t>(bits >> 48));
    return symbol_entry(code.len, code.symbol, ac, bits << code.len);
}

}  // namespace orvik5
