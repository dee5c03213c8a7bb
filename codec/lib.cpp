#include "lib.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "check.hpp"

namespace orvik5 {

// ===========================================================================
// Colour conversion and tile placement

RangeLimit build_range_limit() {
    // Entry 256 + v holds v for v in 0..255; below that everything is 0 and
    // the next 384 entries are 255. Entries 384..1407, indexed by a masked
    // 10-bit IDCT result, add the level shift of 128 and clamp.
    RangeLimit t{};
    for (unsigned v = 0; v < 256; ++v) t[256 + v] = static_cast<std::uint16_t>(v);
    for (unsigned i = 512; i < 896; ++i) t[i] = 255;
    for (unsigned v = 0; v < 128; ++v) t[1280 + v] = static_cast<std::uint16_t>(v);
    return t;
}

ColorLuts build_color_luts() {
    // 16.16 fixed point; every entry rounds on its own (+0.5, then floor).
    ColorLuts t{};
    for (std::size_t i = 0; i < 256; ++i) {
        const std::int32_t c = static_cast<std::int32_t>(i) - 128;
        const std::int32_t y = static_cast<std::int32_t>(i) - 16;
        t.cr_to_r[i] = (c * 104704 + 32768) >> 16;  // 1.59765625
        t.cb_to_b[i] = (c * 132096 + 32768) >> 16;  // 2.015625
        t.cr_to_g[i] = (c * -53248 + 32768) >> 16;  // -0.8125
        t.cb_to_g[i] = (c * -25600 + 32768) >> 16;  // -0.390625
        t.luma[i] = (y * 76284 + 32768) >> 16;      // 1.164
    }
    return t;
}

namespace {

inline std::size_t clamp_index(std::int32_t i) {
    return static_cast<std::size_t>(std::clamp<std::int32_t>(i, 0, RANGE_LIMIT_LEN - 1));
}

inline void put_pixel(std::uint8_t* dst, std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                      const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::int32_t base = luts.luma[y] + 256;
    dst[0] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cr_to_r[cr])]);
    dst[1] = static_cast<std::uint8_t>(
        range_limit[clamp_index(base + luts.cb_to_g[cb] + luts.cr_to_g[cr])]);
    dst[2] = static_cast<std::uint8_t>(range_limit[clamp_index(base + luts.cb_to_b[cb])]);
}

}  // namespace

void yuv_to_rgb(const YuvTile& tile, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                bool is_422, const ColorLuts& luts, const RangeLimit& range_limit) {
    const std::uint64_t size = is_422 ? 16 : 8;
    const std::uint64_t x0 = bx * size;
    const std::uint64_t y0 = by * size;
    // Cell positions are at most 255 or inside the grid, so these products
    // cannot wrap for any picture that fits in memory; the comparisons below
    // keep every write inside the picture regardless.
    if (x0 >= picture.width || y0 >= picture.height) return;
    const std::uint64_t cols = std::min(size, picture.width - x0);
    const std::uint64_t rows = std::min(size, picture.height - y0);
    const std::uint64_t stride = picture.width * 3;
    std::uint8_t* origin = picture.data + (y0 * picture.width + x0) * 3;

    for (std::uint64_t r = 0; r < rows; ++r) {
        std::uint8_t* dst = origin + r * stride;
        for (std::uint64_t c = 0; c < cols; ++c, dst += 3) {
            std::size_t yi, ci;
            if (is_422) {
                const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                yi = 64 * quarter + 8 * (r % 8) + (c % 8);
                ci = 256 + 8 * (r / 2) + (c / 2);
            } else {
                yi = 8 * r + c;
                ci = 64 + 8 * r + c;
            }
            put_pixel(dst, tile[yi], tile[ci], tile[ci + 64], luts, range_limit);
        }
    }
}

// ===========================================================================
// Vector-quantised blocks

VqState VqState::initial() {
    VqState vq{};
    vq.entry_slot = {0, 1, 2, 3};
    vq.color_cache = {0x008080, 0xFF8000, 0x808080, 0xC08000};
    vq.index_bits = 0;
    return vq;
}

void read_vq_header(BitReader& reader, VqState& vq, unsigned count) {
    vq.index_bits = count == 1 ? 0 : count == 2 ? 1 : 2;
    for (unsigned i = 0; i < count; ++i) {
        // Each entry: a "new" bit, a 2-bit slot, and with "new" a 24-bit
        // Y, Cb, Cr colour that replaces the slot's cached one.
        const std::uint32_t v = reader.window;
        const std::uint32_t slot = (v >> 29) & 3;
        checked_at(vq.entry_slot, i) = slot;
        if (v >> 31) {
            vq.color_cache[slot] = (v >> 5) & 0xFFFFFF;
            reader.consume_bits(27);
        } else {
            reader.consume_bits(3);
        }
    }
}

void vq_decompress(BitReader& reader, const VqState& vq, std::uint64_t bx, std::uint64_t by,
                   const PictureView& picture, bool is_422, const ColorLuts& luts,
                   const RangeLimit& range_limit) {
    // The colour of each of the 64 pixel indices, Y << 16 | Cb << 8 | Cr.
    std::array<std::uint32_t, 64> colors;
    if (vq.index_bits == 0) {
        colors.fill(vq.color_cache[vq.entry_slot[0] & 3]);
    } else {
        const std::uint32_t bits = vq.index_bits;
        for (auto& color : colors) {
            const std::uint32_t e = (reader.window >> (32 - bits)) & 3;
            color = vq.color_cache[vq.entry_slot[e] & 3];
            reader.consume_bits(bits);
        }
    }

    YuvTile tile{};
    if (!is_422) {
        for (std::size_t p = 0; p < 64; ++p) {
            tile[p] = static_cast<std::uint8_t>(colors[p] >> 16);
            tile[64 + p] = static_cast<std::uint8_t>(colors[p] >> 8);
            tile[128 + p] = static_cast<std::uint8_t>(colors[p]);
        }
    } else {
        // A 16 x 16 cell: index p covers the 2 x 2 pixels at row 2 (p / 8),
        // column 2 (p % 8), which is exactly one half-resolution chroma
        // sample of the macroblock layout.
        for (std::size_t r = 0; r < 16; ++r) {
            for (std::size_t c = 0; c < 16; ++c) {
                const std::size_t quarter = (c >= 8 ? 1u : 0u) + (r >= 8 ? 2u : 0u);
                const std::size_t p = 8 * (r / 2) + c / 2;
                tile[64 * quarter + 8 * (r % 8) + (c % 8)] = static_cast<std::uint8_t>(colors[p] >> 16);
            }
        }
        for (std::size_t p = 0; p < 64; ++p) {
            tile[256 + p] = static_cast<std::uint8_t>(colors[p] >> 8);
            tile[320 + p] = static_cast<std::uint8_t>(colors[p]);
        }
    }
    yuv_to_rgb(tile, bx, by, picture, is_422, luts, range_limit);
}

// ===========================================================================
// DCT macroblocks

void decompress_dct(BitReader& reader, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                    const std::array<QuantTable, 4>& quant_tables, unsigned pair,
                    const HuffmanTables& huffman, DcPredictors& dc, bool is_422,
                    const ColorLuts& luts, const RangeLimit& range_limit) {
    const QuantTable& luma_q = checked_at(quant_tables, pair);
    const QuantTable& chroma_q = checked_at(quant_tables, pair + 1);
    CoefBuffer coefs{};
    YuvTile tile{};

    // All blocks are entropy-decoded first, in stream order, each luma block
    // predicted from the one before it; then all are transformed.
    const std::size_t luma_blocks = is_422 ? 4 : 1;
    for (std::size_t b = 0; b < luma_blocks; ++b) {
        dc.y = decode_block(reader, *huffman.dc_luma, *huffman.ac_luma, dc.y, coefs, 64 * b);
    }
    const std::size_t cb_offset = 64 * luma_blocks;
    const std::size_t cr_offset = cb_offset + 64;
    dc.cb = decode_block(reader, *huffman.dc_chroma, *huffman.ac_chroma, dc.cb, coefs, cb_offset);
    dc.cr = decode_block(reader, *huffman.dc_chroma, *huffman.ac_chroma, dc.cr, coefs, cr_offset);

    for (std::size_t b = 0; b < luma_blocks; ++b) {
        idct_transform(coefs, 64 * b, luma_q, tile, 64 * b, range_limit);
    }
    idct_transform(coefs, cb_offset, chroma_q, tile, cb_offset, range_limit);
    idct_transform(coefs, cr_offset, chroma_q, tile, cr_offset, range_limit);

    yuv_to_rgb(tile, bx, by, picture, is_422, luts, range_limit);
}

// ===========================================================================
// Frame decoding

namespace {

// Failures of the frame's structure; the messages are part of the interface.
struct FrameError {
    std::string message;
};

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

struct FrameContext {
    std::span<const std::uint8_t> data;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    bool is_422 = false;
    std::array<QuantTable, 4> quant_tables{};
    HuffmanTables huffman_tables;
    RangeLimit range_limit{};
    ColorLuts color_luts{};
    std::uint8_t* picture = nullptr;  // borrowed from the caller's storage
    std::size_t picture_len = 0;
    std::uint64_t blocks_x = 0;
    std::uint64_t blocks_y = 0;
    std::uint64_t block_limit = 0;
};

void walk(FrameContext& f) {
    const PictureView picture{f.picture, f.picture_len, f.width, f.height};
    BitReader reader = BitReader::make(f.data, 4);
    DcPredictors dc;
    VqState vq = VqState::initial();
    std::uint64_t block_x = 0;
    std::uint64_t block_y = 0;

    // The explicit kinds carry the cell as two 8-bit fields after the flag.
    auto take_position = [&](std::uint32_t w) {
        block_x = (w >> 20) & 0xFF;
        block_y = (w >> 12) & 0xFF;
        reader.consume_bits(20);
    };
    auto dct = [&](unsigned pair) {
        decompress_dct(reader, block_x, block_y, picture, f.quant_tables, pair, f.huffman_tables, dc,
                       f.is_422, f.color_luts, f.range_limit);
    };
    auto vq_block = [&](unsigned count) {
        read_vq_header(reader, vq, count);
        vq_decompress(reader, vq, block_x, block_y, picture, f.is_422, f.color_luts, f.range_limit);
    };

    for (std::uint64_t k = 0;; ++k) {
        const std::uint32_t w = reader.window;
        const std::uint32_t flag = w >> 28;
        switch (flag) {
            case DCT:        reader.consume_bits(4); dct(0); break;
            case DCT_LOW:    reader.consume_bits(4); dct(2); break;
            case VQ1:        reader.consume_bits(4); vq_block(1); break;
            case VQ2:        reader.consume_bits(4); vq_block(2); break;
            case VQ4:        reader.consume_bits(4); vq_block(4); break;
            case DCT_AT:     take_position(w); dct(0); break;
            case DCT_LOW_AT: take_position(w); dct(2); break;
            case VQ1_AT:     take_position(w); vq_block(1); break;
            case VQ2_AT:     take_position(w); vq_block(2); break;
            case VQ4_AT:     take_position(w); vq_block(4); break;
            case FRAME_END:  return;
            default:         throw FrameError{"unknown block flag: " + std::to_string(flag)};
        }

        // The running position moves on row by row and wraps to the top; an
        // explicit position outside the grid is brought back the same way.
        if (++block_x >= f.blocks_x) {
            block_x = 0;
            if (++block_y >= f.blocks_y) block_y = 0;
        }
        if (k == f.block_limit) throw FrameError{"exceeded block limit without FRAME_END marker"};
    }
}

void decode_into(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height,
                 AllocatePicture allocate, void* context) {
    if (data.size() < 4) throw FrameError{"codec_data too short (< 4 bytes)"};
    const std::uint16_t mode = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    if (mode != MODE_422 && mode != MODE_444) throw FrameError{"unknown mode " + std::to_string(mode)};

    auto f = std::make_unique<FrameContext>();
    f->data = data;
    f->width = width;
    f->height = height;
    f->is_422 = mode == MODE_422;

    f->quant_tables[0] = build_quant_table(f->is_422 ? QUANT_LUMA_422 : QUANT_LUMA_444, 16);
    f->quant_tables[1] = build_quant_table(QUANT_CHROMA, 16);
    f->quant_tables[2] = build_quant_table(QUANT_LUMA_LOW, 16);
    f->quant_tables[3] = build_quant_table(QUANT_CHROMA_LOW, 16);
    f->huffman_tables = HuffmanTables::build();
    f->range_limit = build_range_limit();
    f->color_luts = build_color_luts();

    const std::uint64_t cell = f->is_422 ? 16 : 8;
    f->blocks_x = ceil_div(width, cell);
    f->blocks_y = ceil_div(height, cell);

    std::uint64_t pixels, len;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 3, &len) ||
        len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        len > std::numeric_limits<std::size_t>::max()) {
        panic("capacity overflow");
    }
    f->picture_len = static_cast<std::size_t>(len);
    if (len != 0) {
        f->picture = allocate(context, f->picture_len);
        if (f->picture == nullptr) throw std::bad_alloc();
    }

    if (data.size() < 12) throw FrameError{"codec_data too short for bitstream init"};
    f->block_limit = block_limit(width, height, mode);
    walk(*f);
}

}  // namespace

std::uint64_t block_limit(std::uint64_t width, std::uint64_t height, std::uint16_t mode) noexcept {
    // The pixel count over 64, but never fewer than the cells of the grid:
    // a frame must be able to paint every cell of a picture whose size is
    // not a multiple of the cell size.
    const std::uint64_t cell = mode == MODE_422 ? 16 : 8;
    const std::uint64_t cells = saturating_mul(ceil_div(width, cell), ceil_div(height, cell));
    return std::max({std::uint64_t{4096}, saturating_mul(width, height) >> 6, cells});
}

std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> data, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate,
                                         void* context) noexcept {
    try {
        decode_into(data, width, height, allocate, context);
        return std::nullopt;
    } catch (const FrameError& e) {
        return Failure{FailureKind::value_error, e.message, {}, 0};
    } catch (const Panic& p) {
        return Failure{FailureKind::panic, p.message, p.where.file_name(), p.where.line()};
    } catch (const std::bad_alloc&) {
        return Failure{FailureKind::no_memory, "out of memory", {}, 0};
    } catch (...) {
        return Failure{FailureKind::panic, "unexpected internal failure", __FILE__, __LINE__};
    }
}

DecodeResult decode_frame(std::span<const std::uint8_t> data, std::uint64_t width,
                          std::uint64_t height) noexcept {
    DecodeResult result;
    auto allocate = [](void* context, std::size_t len) -> std::uint8_t* {
        auto& r = *static_cast<DecodeResult*>(context);
        r.picture.reset(static_cast<std::uint8_t*>(std::calloc(len, 1)));
        r.size = r.picture ? len : 0;
        return r.picture.get();
    };
    result.failure = decode_frame_into(data, width, height, allocate, &result);
    if (result.failure) {
        result.picture.reset();
        result.size = 0;
    }
    return result;
}

// ===========================================================================
// Internal checks

void panic(std::string message, std::source_location where) {
    throw Panic{std::move(message), where};
}

void panic_index(std::size_t len, std::size_t index, std::source_location where) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
              std::to_string(index),
          where);
}

}  // namespace orvik5
