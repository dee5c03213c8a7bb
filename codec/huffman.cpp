#include "huffman.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "format.hpp"

namespace orvik5 {
namespace {

// (bound, length) pairs, as fill_huffman_table reads them: the 16-bit
// prefixes from the previous bound up to bound - 1 begin codes of that
// length. Derived from the counts, one pair for the codes of each length in
// canonical order: the codes of length L end where the first code of length
// L plus their count, shifted up to 16 bits, begins. A leading (0, 0) pair
// is skipped; the last pair reaches 65535 and so also covers the prefixes
// past the last code, and the all-ones prefix, which begins no code.
struct CodeBounds {
    std::array<std::uint32_t, 2 * 17> pairs{};
    std::size_t size = 2;

    constexpr std::span<const std::uint32_t> view() const { return {pairs.data(), size}; }
};

constexpr CodeBounds code_bounds(const std::array<std::uint32_t, 17>& counts) {
    CodeBounds b;
    std::uint32_t code = 0;  // the first code of the length
    for (std::uint32_t len = 1; len <= 16; ++len) {
        if (counts[len] != 0) {
            code += counts[len];
            b.pairs[b.size++] = code << (16 - len);
            b.pairs[b.size++] = len;
        }
        code *= 2;
    }
    b.pairs[b.size - 2] = 0xFFFF;
    return b;
}

constexpr CodeBounds DC_LUMA_BOUNDS = code_bounds(DC_LUMA_COUNTS);
constexpr CodeBounds AC_LUMA_BOUNDS = code_bounds(AC_LUMA_COUNTS);
constexpr CodeBounds DC_CHROMA_BOUNDS = code_bounds(DC_CHROMA_COUNTS);
constexpr CodeBounds AC_CHROMA_BOUNDS = code_bounds(AC_CHROMA_COUNTS);
}  // namespace

void fill_huffman_table(HuffTable& out, std::span<const std::uint32_t, 17> counts, std::span<const std::uint8_t> values,
                        std::span<const std::uint32_t> bounds) {
    HuffTable* const table = &out;
    table->symbols.fill(0);
    table->min_codes.fill(0);

    // Symbols: the i-th code of length L lands at i * 256 + L. Only the first
    // 256 codes of one length have a place; later ones still use up a value.
    std::size_t k = 0;
    for (std::uint32_t len = 1; len <= 16; ++len) {
        for (std::uint32_t i = 0; i < counts[len]; ++i, ++k) {
            const std::uint64_t p = std::uint64_t{i} * 256 + len;
            if (p <= 0xFFFF) table->symbols[static_cast<std::size_t>(p)] = checked_at(values, k);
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

void build_huffman_tables(HuffmanTables& set) {
    fill_huffman_table(set.dc_luma, DC_LUMA_COUNTS, DC_SYMBOLS, DC_LUMA_BOUNDS.view());
    fill_huffman_table(set.ac_luma, AC_LUMA_COUNTS, AC_LUMA_SYMBOLS, AC_LUMA_BOUNDS.view());
    fill_huffman_table(set.dc_chroma, DC_CHROMA_COUNTS, DC_SYMBOLS, DC_CHROMA_BOUNDS.view());
    fill_huffman_table(set.ac_chroma, AC_CHROMA_COUNTS, AC_CHROMA_SYMBOLS, AC_CHROMA_BOUNDS.view());
}

std::int32_t decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table, std::int32_t dc_pred,
                          CoefBuffer& coefs, std::size_t offset) {
    const std::uint32_t dc_size = decode_symbol(reader, dc_table);
    std::int32_t dc = dc_pred;
    if (dc_size != 0) {
        const std::int32_t diff = reader.read_extended(dc_size);
        dc = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc_pred) + static_cast<std::uint32_t>(diff));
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

}  // namespace orvik5
