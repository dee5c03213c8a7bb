// The four fixed Huffman codes of the DCT blocks and the decoding of one
// 8 x 8 block of quantised coefficients.
//
// A HuffTable resolves any code with two lookups: the window's top 16 bits
// give the length of the code they begin with, and the code's distance from
// the first code of that length, together with the length, gives the symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitreader.hpp"
#include "quant.hpp"

namespace orvik5 {

struct HuffTable {
    // code_lengths[v]: length of the code that the 16-bit prefix v begins
    // with; 0 only for v = 65535.
    std::array<std::uint8_t, 65536> code_lengths;
    // symbols[i * 256 + L]: symbol of the i-th canonical code of length L.
    std::array<std::uint8_t, 65536> symbols;
    // min_codes[L]: first code of length L, 0xFFFF when there is none.
    std::array<std::uint16_t, 17> min_codes;
};

// Builds a table from a count list (17 entries, entry 0 unused), a symbol
// list and a boundary list of (bound, length) pairs.
void fill_huffman_table(HuffTable& table, std::span<const std::uint32_t, 17> counts,
                        std::span<const std::uint8_t> values, std::span<const std::uint32_t> bounds);

// The four tables of the DCT blocks, held by value so that a decoder keeps
// them in one allocation with its other tables.
struct HuffmanTables {
    HuffTable dc_luma;
    HuffTable ac_luma;
    HuffTable dc_chroma;
    HuffTable ac_chroma;
};

void build_huffman_tables(HuffmanTables& tables);

// Decodes one code from the reader and returns its symbol.
inline std::uint8_t decode_symbol(BitReader& reader, const HuffTable& table) {
    const std::uint32_t v = reader.window >> 16;
    const std::uint32_t len = table.code_lengths[v];  // v < 65536 by its width
    std::uint32_t code = 0;
    if (len != 0) {
        code = reader.window >> (32 - len);
        reader.consume_bits(len);
    }
    const std::uint16_t min_code = checked_at(table.min_codes, len);
    const std::uint32_t offset = (code - min_code) & 0xFFFFu;
    return checked_at(table.symbols, offset * 256 + len);
}

// Reads one block's DC difference and AC coefficients into
// coefs[offset .. offset + 63] (natural order) and returns the new DC value,
// dc_pred plus the difference, wrapping modulo 2^32. Entries the stream
// skips keep their value; the caller clears the buffer per macroblock.
std::int32_t decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table, std::int32_t dc_pred,
                          CoefBuffer& coefs, std::size_t offset);

}  // namespace orvik5
