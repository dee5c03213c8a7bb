#include "entropy.hpp"

#include "format.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "check.hpp"

namespace orvik5 {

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
static_assert(offsetof(HuffPair, consumed) == 0 && offsetof(HuffPair, first) == 1 && offsetof(HuffPair, second) == 2 &&
              offsetof(HuffPair, next) == 3 && offsetof(HuffPair, value) == 4 && sizeof(HuffPair) == 8);

constexpr std::uint64_t field(std::uint64_t v, std::size_t offset) { return v << (8 * offset); }

// What a lookup entry adds to a pair as its second symbol, with its bit
// count in the low byte (the first symbol's is added to it).
constexpr std::uint64_t as_second(std::uint32_t e) {
    const std::uint64_t run2 = huff_entry_run(e);
    // An end of block takes no position of its own (its zero goes to the
    // one after the first's), and adds HUFF_PAIR_ENDED (its run + 1) to next.
    const std::uint64_t at = run2 == HUFF_END_OF_BLOCK_RUN ? 0 : run2;
    return field(huff_entry_consumed(e), 0) | field(at, 2) | field(run2 + 1, 3) |
           field(static_cast<std::uint16_t>(huff_entry_value(e)), 6);
}

void store_pair(HuffPairLookup& pairs, std::uint32_t p, std::uint64_t word) {
    set_pair_entry(pairs.fields, p,
                   {static_cast<std::uint8_t>(word),
                    static_cast<std::uint8_t>(word >> 8),
                    static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 24),
                    {static_cast<std::int16_t>(word >> 32), static_cast<std::int16_t>(word >> 48)}});
}

// The prefixes that share a first symbol (its code and value bits, c1 of
// them) form a run of 2^(N - c1) from `start`, and the bits after that
// symbol are the offset j in the run shifted up by c1: the second symbol of
// prefix start + j is single.entries[j << c1]. A run's entries are `alone`
// (the first symbol with the second at run1 + 1, value 0, and the next
// coefficient there too) plus, where the second symbol has 1 to `room` bits
// (so that it ends within the prefix and the bits beyond do not matter; no
// room after an end of block), its as_second word.
// The entry of a prefix left to the single lookup: nothing consumed, and a
// second position that is past the block's end from any k.
constexpr std::uint64_t HUFF_PAIR_SINGLE_WORD = field(HUFF_PAIR_SINGLE, 2);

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
    // An end of block as the first symbol puts its zero at k itself, a
    // position still zero, and adds HUFF_PAIR_ENDED to k, as when it is
    // the second symbol: the block then ends on the loop's own test.
    const bool ends = run1 == HUFF_END_OF_BLOCK_RUN;
    const std::uint64_t at1 = ends ? 0 : run1;
    const std::uint64_t alone = field(c1, 0) | field(at1, 1) | field(ends ? 0 : run1 + 1, 2) |
                                field(ends ? HUFF_PAIR_ENDED : run1 + 1, 3) |
                                field(static_cast<std::uint16_t>(huff_entry_value(first)), 4);
    if (c1 == 0 || c1 > N) return {c1, 1, HUFF_PAIR_SINGLE_WORD, 0};  // left to the single lookup (c1 is 0)
    return {c1, 1u << (N - c1), alone, ends ? 0 : std::uint64_t{N - c1}};
}

// The entry of a prefix whose second symbol adds `second`.
constexpr std::uint64_t pair_word(const PairRun& run, std::uint64_t second) {
    const std::uint64_t fits = ((second & 0xFF) - 1) < run.room;  // 0 bits wraps around
    return run.alone + (second & (0 - fits));
}

}  // namespace

void build_huff_pairs_portable(HuffPairLookup& pairs, const HuffLookup& single, PairBuildScratch&) {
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
ORVIK5_TARGET_AVX2 void build_huff_pairs_avx2(HuffPairLookup& pairs, const HuffLookup& single,
                                              PairBuildScratch& scratch) {
    constexpr std::uint32_t N = HUFF_LOOKUP_BITS;
    constexpr std::size_t SIZE = HUFF_LOOKUP_SIZE;
    // Level c starts at 2 SIZE - 2^(N + 1 - c); level 0 is every entry.
    std::uint64_t* const levels = scratch.levels.data();
    auto level = [&](std::uint32_t c) { return levels + (2 * SIZE - (SIZE >> c) * 2); };
    static_assert(SIZE % 8 == 0);
    const __m256i value_bits = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
    const __m256i six_bits = _mm256_set1_epi32(63);
    for (std::size_t q = 0; q < SIZE; q += 8) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(single.entries.data() + q));
        const __m256i run2 = _mm256_and_si256(_mm256_srli_epi32(e, 10), six_bits);
        const __m256i at2 = _mm256_andnot_si256(_mm256_cmpeq_epi32(run2, six_bits), run2);  // as as_second
        const __m256i low =
            _mm256_or_si256(_mm256_and_si256(e, six_bits),
                            _mm256_or_si256(_mm256_slli_epi32(at2, 16),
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
    // Four words to their fields: within each half, the two words' bytes
    // by field (consumed, first, second, next, then the two values);
    // then the halves' dwords interleaved, so that each field of the four
    // words is in one run, bytes 0..15 holding the byte fields in pairs of
    // words, bytes 16..31 the values.
    const __m256i by_field = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 5, 12, 13, 6, 7, 14, 15, 0, 8, 1, 9, 2, 10,
                                              3, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const __m256i halves = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i by_word = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15, 0, 1, 2, 3, 4, 5, 6,
                                             7, 8, 9, 10, 11, 12, 13, 14, 15);
    HuffPairFields& f = pairs.fields;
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
            const __m256i fields =
                _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(w, by_field), halves), by_word);
            const __m128i bytes = _mm256_castsi256_si128(fields);
            const __m128i values = _mm256_extracti128_si256(fields, 1);
            const std::uint32_t four[4] = {static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)),
                                           static_cast<std::uint32_t>(_mm_extract_epi32(bytes, 1)),
                                           static_cast<std::uint32_t>(_mm_extract_epi32(bytes, 2)),
                                           static_cast<std::uint32_t>(_mm_extract_epi32(bytes, 3))};
            std::memcpy(f.consumed.data() + at, &four[0], 4);
            std::memcpy(f.first.data() + at, &four[1], 4);
            std::memcpy(f.second.data() + at, &four[2], 4);
            std::memcpy(f.next.data() + at, &four[3], 4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(f.first_value.data() + at), values);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(f.second_value.data() + at),
                             _mm_unpackhi_epi64(values, values));
        }
        p += run.count;
    }
}
#endif

void build_huff_pair_lookup(HuffPairLookup& pairs, const HuffLookup& single, PairBuildScratch& scratch,
                            const LongCodes& long_codes) {
#if ORVIK5_AVX2
    if (cpu_has_avx2()) {
        build_huff_pairs_avx2(pairs, single, scratch);
    } else {
        build_huff_pairs_portable(pairs, single, scratch);
    }
#else
    build_huff_pairs_portable(pairs, single, scratch);
#endif
    pairs.long_codes = &long_codes;
}

namespace {

// The long codes of a code list: for each prefix, the canonical code it
// begins with (the first code of each length follows the last of the length
// before, shifted left by one), in long_code_entry's form. The all-ones
// prefix begins no code: as the built table reads it, a code of length 0
// whose symbol is 0, an end of block that consumes nothing.
template <std::size_t N>
constexpr LongCodes make_long_codes(const std::array<std::uint32_t, 17>& counts,
                                    const std::array<std::uint8_t, N>& symbols) {
    LongCodes out{};
    for (std::uint32_t v = LONG_CODES_FIRST; v < 0x10000; ++v) {
        std::uint32_t len = 0, symbol = 0, first = 0, k = 0;
        for (std::uint32_t l = 1; l <= 16; ++l) {
            const std::uint32_t code = v >> (16 - l);
            if (code >= first && code - first < counts[l]) {
                len = l;
                symbol = symbols[k + code - first];
                break;
            }
            k += counts[l];
            first = (first + counts[l]) * 2;
        }
        const std::uint32_t size = symbol & 15, run = symbol >> 4;
        out[v - LONG_CODES_FIRST] = size == 0 ? huff_entry(len, 0, run == 15 ? 15 : HUFF_END_OF_BLOCK_RUN, 0)
                                              : huff_entry(0, size, run, static_cast<std::int32_t>(len));
    }
    return out;
}

}  // namespace

constexpr LongCodes AC_LUMA_LONG_CODES = make_long_codes(AC_LUMA_COUNTS, AC_LUMA_SYMBOLS);
constexpr LongCodes AC_CHROMA_LONG_CODES = make_long_codes(AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS);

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

void build_entropy_lookups(EntropyLookups& t, const HuffmanTables& huffman, PairBuildScratch& scratch) {
    build_huff_lookup(t.dc_luma, huffman.dc_luma, false);
    build_huff_lookup(t.ac_luma, huffman.ac_luma, true);
    build_huff_lookup(t.dc_chroma, huffman.dc_chroma, false);
    build_huff_lookup(t.ac_chroma, huffman.ac_chroma, true);
    build_huff_pair_lookup(t.ac_luma_pairs, t.ac_luma, scratch, AC_LUMA_LONG_CODES);
    build_huff_pair_lookup(t.ac_chroma_pairs, t.ac_chroma, scratch, AC_CHROMA_LONG_CODES);
}

namespace {
// The image of builtin_entropy_lookups, once a call has built it. Never
// freed, as a thread may still decode while the process ends.
std::atomic<const EntropyLookups*> builtin_lookups_image{nullptr};

// Points the single lookups at the full tables behind them (none: null).
void point_lookups_at(EntropyLookups& t, const HuffmanTables* huffman) {
    t.dc_luma.table = huffman ? &huffman->dc_luma : nullptr;
    t.ac_luma.table = huffman ? &huffman->ac_luma : nullptr;
    t.dc_chroma.table = huffman ? &huffman->dc_chroma : nullptr;
    t.ac_chroma.table = huffman ? &huffman->ac_chroma : nullptr;
}
}  // namespace

void builtin_entropy_lookups(EntropyLookups& t, const HuffmanTables& huffman, PairBuildScratch& scratch) {
    const EntropyLookups* image = builtin_lookups_image.load(std::memory_order_acquire);
    if (image == nullptr) {
        // Built here, and kept unless another thread kept its own first. Its
        // table pointers are cleared: the caller's tables do not outlive it.
        std::unique_ptr<EntropyLookups> built(new (std::nothrow) EntropyLookups);
        if (!built) {  // the next call tries again
            build_entropy_lookups(t, huffman, scratch);
            return;
        }
        build_entropy_lookups(*built, huffman, scratch);
        point_lookups_at(*built, nullptr);
        if (builtin_lookups_image.compare_exchange_strong(image, built.get(), std::memory_order_acq_rel)) {
            image = built.release();
        }
    }
    t = *image;
    point_lookups_at(t, &huffman);
}

}  // namespace orvik5
