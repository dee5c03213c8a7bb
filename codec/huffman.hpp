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
#include <memory>
#include <span>

#include "bitreader.hpp"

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
std::unique_ptr<HuffTable> load_huffman_table(std::span<const std::uint32_t, 17> counts,
                                              std::span<const std::uint8_t> values,
                                              std::span<const std::uint32_t> bounds);

struct HuffmanTables {
    std::unique_ptr<HuffTable> dc_luma;
    std::unique_ptr<HuffTable> ac_luma;
    std::unique_ptr<HuffTable> dc_chroma;
    std::unique_ptr<HuffTable> ac_chroma;

    static HuffmanTables build();
};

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

// Row-major position of each coefficient in zig-zag order.
inline constexpr std::array<std::uint8_t, 64> ZIGZAG_TO_NATURAL = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

inline constexpr std::size_t COEF_BUFFER_LEN = 384;
using CoefBuffer = std::array<std::int32_t, COEF_BUFFER_LEN>;

// Reads one block's DC difference and AC coefficients into
// coefs[offset .. offset + 63] (natural order) and returns the new DC value,
// dc_pred plus the difference, wrapping modulo 2^32. Entries the stream
// skips keep their value; the caller clears the buffer per macroblock.
std::int32_t decode_block(BitReader& reader, const HuffTable& dc_table, const HuffTable& ac_table,
                          std::int32_t dc_pred, CoefBuffer& coefs, std::size_t offset);

}  // namespace orvik5
