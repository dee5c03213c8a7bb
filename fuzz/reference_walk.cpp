// The frame decoding driver written out step by step over the core's
// reference operations: the checks of the header, the tables, the picture,
// the block walk with its flags, explicit positions, running position and
// block limit. decode_frame's fast walk must give the same outcome.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "check.hpp"
#include "lib.hpp"
#include "outcome.hpp"

namespace fuzz_support {
namespace {

Outcome failure(orvik5::FailureKind kind, std::string message) {
    Outcome o;
    o.kind = static_cast<int>(kind);
    o.message = std::move(message);
    return o;
}

Outcome walk(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height) {
    using namespace orvik5;
    // The order of the checks decides which failure is reported: a five-byte input with an unknown
    // mode fails on the mode, not on its length.
    if (data.size() < 4) return failure(FailureKind::value_error, "codec_data too short (< 4 bytes)");
    const unsigned mode = unsigned{data[2]} << 8 | data[3];
    if (mode != MODE_422 && mode != MODE_444) {
        return failure(FailureKind::value_error, "unknown mode " + std::to_string(mode));
    }
    const bool is_422 = mode == MODE_422;

    // The 0 or 2 handed to decompress_dct below is a position in this array, so the order must
    // stay: normal luma and chroma first, then the low pair.
    const std::array<QuantTable, 4> quant = {
        build_quant_table(is_422 ? QUANT_LUMA_422 : QUANT_LUMA_444, 16),
        build_quant_table(QUANT_CHROMA, 16),
        build_quant_table(QUANT_LUMA_LOW, 16),
        build_quant_table(QUANT_CHROMA_LOW, 16),
    };
    const HuffmanTables huffman = HuffmanTables::build();
    const RangeLimit range_limit = build_range_limit();
    const ColorLuts luts = build_color_luts();

    const std::uint64_t cell = is_422 ? 16 : 8;
    // Rounds up without adding to width first, which could overflow: with 16-pixel cells, width 32
    // gives 2 and width 33 gives 2 + 1 = 3.
    const std::uint64_t blocks_x = width / cell + (width % cell != 0);
    const std::uint64_t blocks_y = height / cell + (height % cell != 0);
    // The fuzz target keeps width * height * 3 far below 2^64.
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width * height * 3));
    if (data.size() < 12) return failure(FailureKind::value_error, "codec_data too short for bitstream init");

    BitReader reader = BitReader::make(data, 4);
    // The predictors, like vq and the running position, live outside the loop because they carry
    // over from block to block.
    DcPredictors dc;
    VqState vq = VqState::initial();
    std::uint64_t x = 0, y = 0;
    const std::uint64_t limit = block_limit(width, height, static_cast<std::uint16_t>(mode));
    const PictureView view{picture.data(), picture.size(), width, height};

    for (std::uint64_t k = 0;; ++k) {
        // This only peeks; the bits are consumed below, once it is known whether a position
        // follows the flag.
        const std::uint32_t w = reader.window;
        const std::uint32_t flag = w >> 28;
        if (flag == FRAME_END) break;
        if (flag == 1 || flag == 2 || flag == 3 || flag == 10 || flag == 11) {
            return failure(FailureKind::value_error, "unknown block flag: " + std::to_string(flag));
        }
        // Flags with the top bit set carry a position, 8 bits each for x and y after the 4-bit
        // flag: a window of 0x80503000 means flag 8, x = 5, y = 3.
        if (flag >= 8) {
            x = (w >> 20) & 0xFF;
            y = (w >> 12) & 0xFF;
            reader.consume_bits(20);
        } else {
            reader.consume_bits(4);
        }
        // Dropping the top bit lets both forms share a case: 12 & 7 is 4, the same as plain flag
        // 4.
        switch (flag & 7) {
            case 0:  // DCT, DCT_AT
                decompress_dct(reader, x, y, view, quant, 0, huffman, dc, is_422, luts, range_limit);
                break;
            case 4:  // DCT_LOW, DCT_LOW_AT
                decompress_dct(reader, x, y, view, quant, 2, huffman, dc, is_422, luts, range_limit);
                break;
            default: {  // VQ1, VQ2, VQ4 and their explicit forms
                const unsigned count = flag % 8 == 5 ? 1 : flag % 8 == 6 ? 2 : 4;
                read_vq_header(reader, vq, count);
                vq_decompress(reader, vq, x, y, view, is_422, luts, range_limit);
                break;
            }
        }
        // Runs after explicit positions too, so a following block without one continues to their
        // right. An x past the last column wraps to the next row, and the last row wraps to the
        // top.
        if (++x >= blocks_x) {
            x = 0;
            if (++y >= blocks_y) y = 0;
        }
        // Tested after the block is decoded: with a limit of 10, FRAME_END may still follow ten
        // blocks, while an eleventh is decoded and then fails, unless it panics first.
        if (k == limit) {
            return failure(FailureKind::value_error, "exceeded block limit without FRAME_END marker");
        }
    }
    Outcome o;
    o.ok = true;
    o.picture = std::move(picture);
    return o;
}

}  // namespace

// Turns a Panic from the core into an outcome that can be compared; other exceptions, such as
// std::bad_alloc, pass through to the caller.
Outcome decode_reference(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height) {
    try {
        return walk(data, width, height);
    } catch (const orvik5::Panic& p) {
        return failure(orvik5::FailureKind::panic, p.message);
    }
}

std::string describe(const Outcome& o) {
    if (o.ok) return "a picture of " + std::to_string(o.picture.size()) + " bytes";
    // Indexed by the numeric value of FailureKind, so the order must match that enum.
    static const char* const kinds[] = {"value_error", "panic", "no_memory"};
    const char* kind = o.kind >= 0 && o.kind < 3 ? kinds[o.kind] : "?";
    return std::string(kind) + " \"" + o.message + "\"";
}

}  // namespace fuzz_support
