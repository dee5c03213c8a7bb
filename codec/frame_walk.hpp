// The frame walk: the block stream of one frame, from the first flag to
// FRAME_END, painted onto a target.
//
// This is the one place that reads block flags. Each block opens with a
// 4-bit flag; the explicit kinds (flags 8 and up) carry their cell as two
// 8-bit fields after it, the others take the running position, which moves
// on row by row after every block and wraps to the top. The walk reads at
// most block_limit + 1 flags, the last of which must be FRAME_END: a frame
// holds at most block_limit blocks. Before a block paints its cell, the walk
// records the cell as painted and, for a target that keeps them, saves its
// pixels.
//
// The walk is one template over a kernel set, which decodes the blocks and
// paints them in the picture's pixel format: `FastKernels` (the frame walk's
// own fast forms, on a WideBitReader, with the portable or the AVX2
// instruction set) and `ReferenceKernels` (the plain block decoders on a
// BitReader, which the fast ones are tested against). All consume the same
// bits and write the same bytes.
//
// The same walk also runs without a picture (`Paints` false): every block is
// decoded as when painting, so the walk reads exactly the same bits and
// meets the same failures, but no cell is written, only recorded as
// painted, and what the walk meets is counted (`FrameCounts`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "bitreader.hpp"
#include "check.hpp"
#include "color.hpp"
#include "format.hpp"
#include "kernels.hpp"
#include "huffman.hpp"
#include "idct.hpp"
#include "macroblock.hpp"
#include "picture.hpp"
#include "quant.hpp"
#include "simd.hpp"
#include "simd128.hpp"
#include "vq.hpp"

namespace orvik5 {

// Every table a walk reads, for both modes; built once per decoder.
// The tables that every block reads come first, side by side; the full
// Huffman tables, which only long codes reach, and the reference kernels'
// quantisers last.
struct DecoderTables {
    EntropyLookups entropy;
    std::array<ZigzagQuant, 4> zigzag_422, zigzag_444;  // luma, chroma, low luma, low chroma
    RangeLimit range_limit;
    ColorLuts color_luts;
    std::array<QuantTable, 4> quant_422, quant_444;
    HuffmanTables huffman;
    PairBuildScratch scratch;  // used while the pair lookups are built
};

// Builds every table of `t` (the same for every decoder and every frame).
void build_decoder_tables(DecoderTables& t);

// Paints the blocks of a frame (at least 12 bytes, valid mode) onto the
// target, whose `painted` is already sized for the frame's grid. Throws the
// failure of a broken stream, std::bad_alloc when a cell cannot be saved.
void walk_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
                Kernels kernels);

// walk_frame onto a picture of one pixel format, defined in
// frame_walk_layout.hpp and built for each layout in a file of its own.
template <typename Format>
void walk_as(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
             Kernels kernels);

// The walk of walk_frame without painting: target.picture gives only the
// size (its data is never touched), target.painted records the cells the
// frame paints, and `counts` what the walk met, also when it throws.
void count_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
                 FrameCounts& counts, Kernels kernels);

// What the kernels of one walk share: the stream, the tables and the state
// that runs through the whole frame.
template <typename Reader>
struct WalkState {
    Reader reader;
    const DecoderTables& tables;
    const bool is_422;
    const std::array<QuantTable, 4>& quant;
    const QuantSet& zigzag;
    DcPredictors dc{};
    VqState vq = VqState::initial();
    VqPixelMemo vq_pixels{};        // the fast kernels' converted colours: of the VQ cache
    PixelMemo flat_pixel{};         // and of the last flat cell
    alignas(32) CoefBlock coefs{};  // all zero between blocks
    alignas(32) YuvTile tile{};
};

// The instruction sets of the fast kernels: the inverse DCT, the macroblock
// decoder compiled for the same target and, where there is one, the
// converter of whole cells. `Chroma` false: the macroblock's chroma blocks
// are decoded but not transformed (a grey picture needs only the luma).
struct PortableIsa {
    struct Constants {};
    static Constants constants() { return {}; }
    static void idct(CoefBlock& coefs, std::uint32_t, std::span<std::uint8_t, 64> out, const RangeLimit& range_limit,
                     const Constants&) {
        idct_dequantised(coefs, out, range_limit);
    }
    template <bool Chroma>
    [[gnu::noinline]] static bool macroblock(WideBitReader& reader, const EntropyLookups& t, const QuantSet& quant,
                                             unsigned pair, bool is_422, DcPredictors& dc, CoefBlock& coefs,
                                             YuvTile& tile, const RangeLimit& range_limit) {
        return decode_macroblock<PortableIsa, Chroma>(reader, t, quant, pair, is_422, dc, coefs, tile, range_limit);
    }
    static constexpr bool has_cell_converter = false;
};

#if ORVIK5_AVX2
struct Avx2Isa {
    using Constants = IdctConstants;
    ORVIK5_TARGET_AVX2 static Constants constants() { return idct_constants_avx2(); }
    // `last`: the highest zig-zag index of the block's coefficients; up to
    // index 9 they all lie in the top-left 4 x 4. A block whose AC
    // coefficients are all small enough takes one or both passes of the
    // transform in 16-bit lanes.
    ORVIK5_TARGET_AVX2 static void idct(CoefBlock& coefs, std::uint32_t last, std::span<std::uint8_t, 64> out,
                                        const RangeLimit&, const IdctConstants& k) {
        if (last <= 9) {
            if (!idct_4x4_small_avx2(coefs, out, k)) idct_4x4_dequantised_avx2(coefs, out, k);
        } else if (!idct_small_avx2(coefs, out, k)) {
            idct_dequantised_avx2(coefs, out, k);
        }
    }
    // Out of line, so that the decoding loop has the registers to itself.
    template <bool Chroma>
    [[gnu::noinline]] ORVIK5_TARGET_AVX2 static bool macroblock(WideBitReader& reader, const EntropyLookups& t,
                                                                const QuantSet& quant, unsigned pair, bool is_422,
                                                                DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                                                const RangeLimit& range_limit) {
        return decode_macroblock<Avx2Isa, Chroma>(reader, t, quant, pair, is_422, dc, coefs, tile, range_limit);
    }
    static constexpr bool has_cell_converter = true;
    template <typename Format>
    ORVIK5_TARGET_AVX2 static void put_cell(const YuvTile& tile, std::uint8_t* dst, std::size_t stride, bool is_422) {
        put_cell_avx2<Format>(tile, dst, stride, is_422);
    }
    // The painter of VQ blocks of Count colours in 8 x 8 cells, out of line
    // as put_cell is, and one for each count (see FastKernels::vq).
    template <typename Format, unsigned Count>
    [[gnu::noinline]] ORVIK5_TARGET_AVX2 static void paint_vq_8(WideBitReader& reader, const VqState& vq,
                                                                const CellRect& cell, VqPixelMemo& memo,
                                                                const ColorLuts& luts, const RangeLimit& range_limit) {
        paint_vq_8_avx2<Format>(reader, vq, Count, cell, memo, luts, range_limit);
    }
};
#endif

#if ORVIK5_SIMD128
// WebAssembly's 128-bit vectors: the transform, and whole cells of
// four-byte pixels (the canvas's RGBA) converted at once.
struct Simd128Isa {
    struct Constants {};
    static Constants constants() { return {}; }
    static void idct(CoefBlock& coefs, std::uint32_t, std::span<std::uint8_t, 64> out, const RangeLimit&,
                     const Constants&) {
        simd128::idct_dequantised(coefs, out);
    }
    template <bool Chroma>
    [[gnu::noinline]] static bool macroblock(WideBitReader& reader, const EntropyLookups& t, const QuantSet& quant,
                                             unsigned pair, bool is_422, DcPredictors& dc, CoefBlock& coefs,
                                             YuvTile& tile, const RangeLimit& range_limit) {
        return decode_macroblock<Simd128Isa, Chroma>(reader, t, quant, pair, is_422, dc, coefs, tile, range_limit);
    }
    static constexpr bool has_cell_converter = true;
    template <typename Format>
    static constexpr bool converts = Format::SIZE == 4 && !Format::GREY;
    template <typename Format>
    [[gnu::noinline]] static void put_cell(const YuvTile& tile, std::uint8_t* dst, std::size_t stride, bool is_422) {
        if (is_422) {
            simd128::put_cell_422<Format>(tile, dst, stride);
        } else {
            simd128::put_cell_444<Format>(tile, dst, stride);
        }
    }
};
#endif

// Whether the instruction set converts whole cells of the format: every
// format when it has a converter, unless it names the ones it takes.
template <typename Isa, typename Format>
constexpr bool converts_cells() {
    if constexpr (requires { Isa::template converts<Format>; }) {
        return Isa::has_cell_converter && Isa::template converts<Format>;
    } else {
        return Isa::has_cell_converter;
    }
}

// The walk's fast kernels: DCT macroblocks through the lookups, VQ cells and
// flat macroblocks painted from their few colours, whole cells converted by
// the instruction set's converter where it has one; pixels of `Format`.
template <typename Isa, typename Format>
struct FastKernels {
    using Reader = WideBitReader;
    using PixelFormat = Format;

    [[gnu::always_inline]] static void dct(WalkState<Reader>& s, unsigned pair, const CellRect& cell) {
        const DecoderTables& t = s.tables;
        if (Isa::template macroblock<!Format::GREY>(s.reader, t.entropy, s.zigzag, pair, s.is_422, s.dc, s.coefs,
                                                    s.tile, t.range_limit)) {
            if (s.is_422) {
                paint_flat<Format, 16>(s.tile, cell, s.flat_pixel, t.color_luts, t.range_limit);
            } else {
                paint_flat<Format, 8>(s.tile, cell, s.flat_pixel, t.color_luts, t.range_limit);
            }
        } else {
            place(s, cell);
        }
    }

    // A VQ block of Count colours: the walk's dispatch on the block's flag
    // gives it, so that the loops over the colours and the choice of fill or
    // indices take no branch of their own.
    template <unsigned Count>
    [[gnu::always_inline]] static void vq(WalkState<Reader>& s, const CellRect& cell) {
        read_vq_entries(s.reader, s.vq, Count);
        if (s.is_422) {
            paint_vq<Format, 16>(s.reader, s.vq, Count, cell, s.vq_pixels, s.tables.color_luts, s.tables.range_limit);
        } else if constexpr (requires { Isa::template paint_vq_8<Format, Count>; }) {
            Isa::template paint_vq_8<Format, Count>(s.reader, s.vq, cell, s.vq_pixels, s.tables.color_luts,
                                                    s.tables.range_limit);
        } else {
            paint_vq<Format, 8>(s.reader, s.vq, Count, cell, s.vq_pixels, s.tables.color_luts, s.tables.range_limit);
        }
    }

    // Writes the tile into the cell: a whole cell straight through the
    // converter, a clipped one through it into rows that are then clipped;
    // without a converter, the portable conversion.
    [[gnu::always_inline]] static void place(WalkState<Reader>& s, const CellRect& cell) {
        if constexpr (converts_cells<Isa, Format>()) {
            constexpr std::size_t PX = Format::SIZE;
            const std::size_t size = s.is_422 ? 16 : 8;
            if (cell.cols == size && cell.rows == size) {
                Isa::template put_cell<Format>(s.tile, cell.origin, cell.stride, s.is_422);
            } else if (s.is_422) {
                std::uint8_t rows[16][16 * PX];
                Isa::template put_cell<Format>(s.tile, rows[0], 16 * PX, true);
                put_rows<Format, 16>(cell, rows);
            } else {
                std::uint8_t rows[8][8 * PX];
                Isa::template put_cell<Format>(s.tile, rows[0], 8 * PX, false);
                put_rows<Format, 8>(cell, rows);
            }
        } else {
            paint_tile<Format>(s.tile, cell, s.is_422, s.tables.color_luts, s.tables.range_limit);
        }
    }
};

// The plain block decoders, one step at a time.
template <typename Format>
struct ReferenceKernels {
    using Reader = BitReader;
    using PixelFormat = Format;

    static void dct(WalkState<Reader>& s, unsigned pair, const CellRect& cell) {
        YuvTile tile;
        decompress_dct_tile(s.reader, s.quant, pair, s.tables.huffman, s.dc, s.is_422, tile, s.tables.range_limit);
        paint_tile<Format>(tile, cell, s.is_422, s.tables.color_luts, s.tables.range_limit);
    }

    template <unsigned Count>
    static void vq(WalkState<Reader>& s, const CellRect& cell) {
        read_vq_entries(s.reader, s.vq, Count);
        YuvTile tile;
        vq_tile(s.reader, s.vq, s.is_422, tile);
        paint_tile<Format>(tile, cell, s.is_422, s.tables.color_luts, s.tables.range_limit);
    }
};

// The flags that open a block (FRAME_END and the invalid ones do not).
inline constexpr std::uint32_t BLOCK_KINDS = 1u << DCT | 1u << DCT_LOW | 1u << VQ1 | 1u << VQ2 | 1u << VQ4 |
                                             1u << DCT_AT | 1u << DCT_LOW_AT | 1u << VQ1_AT | 1u << VQ2_AT |
                                             1u << VQ4_AT;

template <typename K, bool Paints = true>
class BlockWalk {
public:
    using Reader = typename K::Reader;

    // `counts` is used only by a walk that does not paint.
    BlockWalk(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
              FrameCounts* counts = nullptr)
        : s_{Reader::make(frame, 4), t, mode == MODE_422, mode == MODE_422 ? t.quant_422 : t.quant_444,
             mode == MODE_422 ? t.zigzag_422 : t.zigzag_444},
          target_(target),
          cell_(cell_size(mode)),
          cols_(target.painted.cols()),
          rows_(target.painted.rows()),
          whole_cols_(target.picture.width / cell_),
          whole_rows_(target.picture.height / cell_),
          limit_(block_limit(target.picture.width, target.picture.height, mode)),
          counts_(counts) {}

    [[gnu::always_inline]] void run() {
        for (std::uint64_t k = 0;; ++k) {
            const std::uint32_t w = s_.reader.next_32();
            const std::uint32_t flag = w >> 28;
            if constexpr (!Paints) count(w);
            // clang-format off
            switch (flag) {
                case DCT:        s_.reader.consume(4); K::dct(s_, 0, begin_cell()); break;
                case DCT_LOW:    s_.reader.consume(4); K::dct(s_, 2, begin_cell()); break;
                case VQ1:        s_.reader.consume(4); K::template vq<1>(s_, begin_cell()); break;
                case VQ2:        s_.reader.consume(4); K::template vq<2>(s_, begin_cell()); break;
                case VQ4:        s_.reader.consume(4); K::template vq<4>(s_, begin_cell()); break;
                case DCT_AT:     take_position(w); K::dct(s_, 0, begin_cell()); break;
                case DCT_LOW_AT: take_position(w); K::dct(s_, 2, begin_cell()); break;
                case VQ1_AT:     take_position(w); K::template vq<1>(s_, begin_cell()); break;
                case VQ2_AT:     take_position(w); K::template vq<2>(s_, begin_cell()); break;
                case VQ4_AT:     take_position(w); K::template vq<4>(s_, begin_cell()); break;
                case FRAME_END:
                    if constexpr (!Paints) counts_->ended = true;
                    return;
                default:         fail(FailureCode::unknown_block_flag, flag);
            }
            // clang-format on
            if constexpr (!Paints) {
                if (x_ + 1 == cols_ && y_ + 1 == rows_) wrapped_ = true;
            }
            // The running position moves on row by row and wraps to the top;
            // an explicit position outside the grid is brought back the same way.
            if (++x_ >= cols_) {
                x_ = 0;
                if (++y_ >= rows_) y_ = 0;
            }
            if (k == limit_) fail(FailureCode::block_limit_exceeded);
        }
    }

private:
    // Counts the block that the flag word `w` opens: by kind, and whether an
    // explicit position lies outside the grid or the running position has
    // run past the grid's last cell (and wrapped to the first) since the
    // last explicit one. Either means that the frame was made for a picture
    // of another size, or that it is damaged.
    void count(std::uint32_t w) {
        const std::uint32_t flag = w >> 28;
        if ((BLOCK_KINDS >> flag & 1) == 0) return;
        ++checked_at(counts_->blocks, flag);
        if (flag >= DCT_AT) {
            wrapped_ = false;
            if (((w >> 20) & 0xFF) >= cols_ || ((w >> 12) & 0xFF) >= rows_) ++counts_->outside;
        } else if (wrapped_) {
            ++counts_->past_end;
        }
    }

    // The explicit kinds carry the cell as two 8-bit fields after the flag.
    [[gnu::always_inline]] void take_position(std::uint32_t w) {
        x_ = (w >> 20) & 0xFF;
        y_ = (w >> 12) & 0xFF;
        s_.reader.consume(20);
    }

    // The current cell, recorded as painted (and saved, the first time)
    // before its block paints it.
    [[gnu::always_inline]] CellRect begin_cell() {
        if constexpr (!Paints) {
            target_.painted.mark(x_, y_);
            return {};  // nothing of it is written
        }
        const CellRect cell =
            x_ < whole_cols_ && y_ < whole_rows_ ? whole_cell(x_, y_) : clip_cell(target_.picture, x_, y_, cell_);
        if (target_.painted.mark(x_, y_) && target_.saved != nullptr) target_.saved->save(target_.picture, cell);
        return cell;
    }

    // A cell wholly inside the picture, as clip_cell gives it.
    [[gnu::always_inline]] CellRect whole_cell(std::uint64_t x, std::uint64_t y) const {
        const PictureView& p = target_.picture;
        return {p.data + y * cell_ * p.row_stride + x * cell_ * K::PixelFormat::SIZE, static_cast<std::size_t>(cell_),
                static_cast<std::size_t>(cell_), p.row_stride};
    }

    WalkState<Reader> s_;
    Target& target_;
    const std::uint64_t cell_;
    const std::uint64_t cols_, rows_;              // the grid
    const std::uint64_t whole_cols_, whole_rows_;  // the cells wholly inside the picture
    const std::uint64_t limit_;
    FrameCounts* const counts_;
    std::uint64_t x_ = 0;
    std::uint64_t y_ = 0;
    bool wrapped_ = false;  // see count()
};

}  // namespace orvik5
