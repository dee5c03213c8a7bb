// Prints the format's constants as the decoding core holds them, as one JSON
// object on standard output, for check_format_constants.py to compare with
// src/quell_bridge/format.py.
//
// Where the core keeps a value out of reach of its headers, the program
// prints what the value makes instead: the built Huffman tables (first codes,
// symbol places and the code length of every 16-bit prefix), the cell that
// an explicit position of all ones paints, and the quantiser scales with
// which the reference macroblock decoder reproduces the decoder's picture.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bitwriter.hpp"
#include "color.hpp"
#include "decoder.hpp"
#include "frame_walk.hpp"
#include "huffman.hpp"
#include "idct.hpp"
#include "macroblock.hpp"
#include "picture.hpp"
#include "quant.hpp"
#include "vq.hpp"
#include "built_tables.hpp"

namespace {

using orvik5_test::BitWriter;

template <typename Range>
std::string json_list(const Range& values) {
    std::string s = "[";
    bool first = true;
    for (const auto& v : values) {
        if (!first) s += ", ";
        first = false;
        s += std::to_string(v);
    }
    return s + "]";
}

// (code, length, symbol) of every code that a table resolves, in the order
// of their 16-bit prefixes: each prefix is decoded on its own, and a code is
// listed at the first prefix that begins it. Prefixes past the last code
// resolve too, to a code of the longest length.
struct Code {
    std::uint32_t code, length, symbol;
};

std::vector<Code> codes_of(const orvik5::HuffTable& table) {
    std::vector<Code> codes;
    for (std::uint32_t v = 0; v < 0x10000; ++v) {
        const std::uint32_t length = table.code_lengths[v];
        if (length == 0) continue;  // the all-ones prefix begins no code
        const std::uint32_t code = v >> (16 - length);
        if (!codes.empty() && codes.back().code == code && codes.back().length == length) continue;
        const std::uint32_t word = v << 16;
        const std::array<std::uint8_t, 8> bytes = {static_cast<std::uint8_t>(word),
                                                   static_cast<std::uint8_t>(word >> 8),
                                                   static_cast<std::uint8_t>(word >> 16),
                                                   static_cast<std::uint8_t>(word >> 24),
                                                   0,
                                                   0,
                                                   0,
                                                   0};
        orvik5::BitReader reader = orvik5::BitReader::make(bytes, 0);
        codes.push_back({code, length, orvik5::decode_symbol(reader, table)});
    }
    return codes;
}

// A built table: min_codes; for each length L 0..16 the 256 symbol places
// symbols[i * 256 + L] (length 0 is what the all-ones prefix resolves to);
// code_lengths as runs [first prefix, length].
std::string json_table(const orvik5::HuffTable& table) {
    std::string rows = "[";
    for (std::size_t len = 0; len <= 16; ++len) {
        std::array<std::uint8_t, 256> row{};
        for (std::size_t i = 0; i < 256; ++i) row[i] = table.symbols[i * 256 + len];
        rows += (len > 0 ? ", " : "") + json_list(row);
    }
    std::string runs = "[";
    for (std::size_t v = 0; v < 0x10000; ++v) {
        if (v != 0 && table.code_lengths[v] == table.code_lengths[v - 1]) continue;
        runs += (v != 0 ? ", [" : "[") + std::to_string(v) + ", " + std::to_string(table.code_lengths[v]) + "]";
    }
    return "{\"min_codes\": " + json_list(table.min_codes) + ", \"symbols\": " + rows + "], \"length_runs\": " + runs +
           "]}";
}

// symbol -> (code, length), for writing streams with the decoder's codes.
using CodeBook = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

CodeBook book_of(const std::vector<Code>& codes) {
    CodeBook book;
    for (const Code& c : codes) book.emplace(c.symbol, std::make_pair(c.code, c.length));  // the first code
    return book;
}

std::uint32_t size_of(std::int32_t v) {
    std::uint32_t m = v < 0 ? static_cast<std::uint32_t>(-v) : static_cast<std::uint32_t>(v);
    std::uint32_t s = 0;
    for (; m != 0; m >>= 1) ++s;
    return s;
}

void put_value(BitWriter& w, std::int32_t v) {
    const std::uint32_t s = size_of(v);
    if (s != 0) w.put(static_cast<std::uint32_t>(v > 0 ? v : v - 1), s);
}

// One block with a coefficient at every position: a DC difference and 63
// AC values of mixed sign and size, so that every quantiser step shows.
void put_full_block(BitWriter& w, const CodeBook& dc, const CodeBook& ac, std::int32_t dc_diff) {
    const auto& d = dc.at(size_of(dc_diff));
    w.put(d.first, d.second);
    put_value(w, dc_diff);
    for (std::int32_t k = 1; k < 64; ++k) {
        const std::int32_t v = (k % 2 != 0 ? 1 : -1) * (1 + k % 3);
        const auto& a = ac.at(size_of(v));  // run 0
        w.put(a.first, a.second);
        put_value(w, v);
    }
}

// The scales s in 1..64 for which the reference macroblock decoder, with
// tables built from the bases and s, paints the same cell as the decoder.
std::vector<int> matching_scales(std::uint16_t mode, unsigned pair, const orvik5::HuffmanTables& huffman) {
    const bool is_422 = mode == orvik5::MODE_422;
    const auto cell = static_cast<std::size_t>(orvik5::cell_size(mode));
    const CodeBook dc_luma = book_of(codes_of(huffman.dc_luma)), ac_luma = book_of(codes_of(huffman.ac_luma));
    const CodeBook dc_chroma = book_of(codes_of(huffman.dc_chroma)), ac_chroma = book_of(codes_of(huffman.ac_chroma));
    BitWriter w;
    w.put(pair == 0 ? orvik5::DCT : orvik5::DCT_LOW, 4);
    for (int i = 0; i < (is_422 ? 4 : 1); ++i) put_full_block(w, dc_luma, ac_luma, 3 - 2 * i);
    put_full_block(w, dc_chroma, ac_chroma, -2);
    put_full_block(w, dc_chroma, ac_chroma, 1);
    w.put(orvik5::FRAME_END, 4);
    const std::vector<std::uint8_t> frame = orvik5_test::make_frame(mode, w);

    const orvik5::DecodeResult decoded = orvik5::decode_frame(frame, cell, cell, orvik5::Kernels::reference);
    std::vector<int> scales;
    if (!decoded.ok()) return scales;

    const orvik5::ColorLuts luts = orvik5_test::built_color_luts();
    const orvik5::RangeLimit range_limit = orvik5_test::built_range_limit();
    const auto& luma = is_422 ? orvik5::QUANT_LUMA_422 : orvik5::QUANT_LUMA_444;
    for (int s = 1; s <= 64; ++s) {
        const std::array<orvik5::QuantTable, 4> quant = {orvik5::build_quant_table(luma, s),
                                                         orvik5::build_quant_table(orvik5::QUANT_CHROMA, s),
                                                         orvik5::build_quant_table(orvik5::QUANT_LUMA_LOW, s),
                                                         orvik5::build_quant_table(orvik5::QUANT_CHROMA_LOW, s)};
        std::vector<std::uint8_t> pixels(cell * cell * 3);
        const orvik5::PictureView view{pixels.data(), cell, cell};
        orvik5::BitReader reader = orvik5::BitReader::make(frame, 4);
        reader.consume(4);  // the flag
        orvik5::DcPredictors dc{};
        orvik5::decompress_dct(reader, orvik5::clip_cell(view, 0, 0, cell), quant, pair, huffman, dc, is_422, luts,
                               range_limit);
        const auto bytes = decoded.bytes();
        if (std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == pixels) scales.push_back(s);
    }
    return scales;
}

// The cell (column, row) that a VQ1_AT block with both position fields all
// ones paints in a MODE_444 picture of 256 x 256 cells, or (-1, -1).
std::pair<long, long> explicit_all_ones_cell() {
    BitWriter w;
    w.put(orvik5::VQ1_AT, 4).put(0xFFFF, 16);  // the flag, then column and row
    w.put(1, 1).put(0, 2).put(0xFF8080, 24);   // a new white colour in slot 0
    w.put(orvik5::FRAME_END, 4);
    const std::vector<std::uint8_t> frame = orvik5_test::make_frame(orvik5::MODE_444, w);
    const std::uint64_t side = 256 * orvik5::cell_size(orvik5::MODE_444);
    const orvik5::DecodeResult decoded = orvik5::decode_frame(frame, side, side);
    if (!decoded.ok()) return {-1, -1};
    const auto bytes = decoded.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) {
            const std::size_t pixel = i / 3;
            const auto cell = static_cast<std::size_t>(orvik5::cell_size(orvik5::MODE_444));
            return {static_cast<long>(pixel % side / cell), static_cast<long>(pixel / side / cell)};
        }
    }
    return {-1, -1};
}

}  // namespace

int main() {
    std::string out = "{\n";
    auto field = [&out](const std::string& name, const std::string& value) {
        if (out.size() > 2) out += ",\n";
        out += "  \"" + name + "\": " + value;
    };

    field("MODE_422", std::to_string(orvik5::MODE_422));
    field("MODE_444", std::to_string(orvik5::MODE_444));
    field("CELL_422", std::to_string(orvik5::cell_size(orvik5::MODE_422)));
    field("CELL_444", std::to_string(orvik5::cell_size(orvik5::MODE_444)));

    const std::pair<const char*, orvik5::BlockFlag> flags[] = {
        {"DCT", orvik5::DCT},
        {"DCT_LOW", orvik5::DCT_LOW},
        {"VQ1", orvik5::VQ1},
        {"VQ2", orvik5::VQ2},
        {"VQ4", orvik5::VQ4},
        {"DCT_AT", orvik5::DCT_AT},
        {"FRAME_END", orvik5::FRAME_END},
        {"DCT_LOW_AT", orvik5::DCT_LOW_AT},
        {"VQ1_AT", orvik5::VQ1_AT},
        {"VQ2_AT", orvik5::VQ2_AT},
        {"VQ4_AT", orvik5::VQ4_AT},
    };
    std::string flag_json = "{";
    for (const auto& [name, value] : flags) {
        if (flag_json.size() > 1) flag_json += ", ";
        flag_json += "\"" + std::string(name) + "\": " + std::to_string(value);
    }
    field("flags", flag_json + "}");
    field("INVALID_FLAGS", json_list(orvik5::INVALID_FLAGS));

    // [width, height, mode, limit]: sizes where the minimum, the pixel count
    // and the cell count each decide.
    const std::array<std::array<std::uint64_t, 3>, 9> sizes = {{{0, 0, orvik5::MODE_422},
                                                                {1, 1, orvik5::MODE_444},
                                                                {640, 480, orvik5::MODE_422},
                                                                {1024, 768, orvik5::MODE_444},
                                                                {1920, 1080, orvik5::MODE_422},
                                                                {513, 513, orvik5::MODE_444},
                                                                {2049, 7, orvik5::MODE_444},
                                                                {65535, 65535, orvik5::MODE_422},
                                                                {4097, 4097, orvik5::MODE_444}}};
    std::string limits = "[";
    for (const auto& s : sizes) {
        if (limits.size() > 1) limits += ", ";
        const auto limit = orvik5::block_limit(s[0], s[1], static_cast<std::uint16_t>(s[2]));
        limits += json_list(std::array<std::uint64_t, 4>{s[0], s[1], s[2], limit});
    }
    field("block_limits", limits + "]");

    const auto [x, y] = explicit_all_ones_cell();
    field("explicit_all_ones_cell", "[" + std::to_string(x) + ", " + std::to_string(y) + "]");

    field("VQ_CACHE_START", json_list(orvik5::VqState::initial().color_cache));

    const orvik5::ColorLuts luts = orvik5_test::built_color_luts();
    field("color_luts", "{\"cr_to_r\": " + json_list(luts.cr_to_r) + ", \"cb_to_b\": " + json_list(luts.cb_to_b) +
                            ", \"cr_to_g\": " + json_list(luts.cr_to_g) + ", \"cb_to_g\": " + json_list(luts.cb_to_g) +
                            ", \"luma\": " + json_list(luts.luma) + "}");

    field("QUANT_LUMA_422", json_list(orvik5::QUANT_LUMA_422));
    field("QUANT_LUMA_444", json_list(orvik5::QUANT_LUMA_444));
    field("QUANT_CHROMA", json_list(orvik5::QUANT_CHROMA));
    field("QUANT_LUMA_LOW", json_list(orvik5::QUANT_LUMA_LOW));
    field("QUANT_CHROMA_LOW", json_list(orvik5::QUANT_CHROMA_LOW));
    field("ZIGZAG_TO_NATURAL", json_list(orvik5::ZIGZAG_TO_NATURAL));

    const auto huffman = std::make_unique<orvik5::HuffmanTables>();
    orvik5::build_huffman_tables(*huffman);
    field("huffman", "{\"dc_luma\": " + json_table(huffman->dc_luma) + ", \"ac_luma\": " +
                         json_table(huffman->ac_luma) + ", \"dc_chroma\": " + json_table(huffman->dc_chroma) +
                         ", \"ac_chroma\": " + json_table(huffman->ac_chroma) + "}");

    // Per mode and quantiser pair (0 normal, 2 low).
    field("quant_scales", "{\"422 normal\": " + json_list(matching_scales(orvik5::MODE_422, 0, *huffman)) +
                              ", \"444 normal\": " + json_list(matching_scales(orvik5::MODE_444, 0, *huffman)) +
                              ", \"444 low\": " + json_list(matching_scales(orvik5::MODE_444, 2, *huffman)) + "}");

    out += "\n}\n";
    std::fputs(out.c_str(), stdout);
    return 0;
}
