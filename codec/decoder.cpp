#include "decoder.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "frame_walk.hpp"

namespace orvik5 {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

void build_tables(DecoderTables& t) {
    t.quant_422 = {build_quant_table(QUANT_LUMA_422, 16), build_quant_table(QUANT_CHROMA, 16),
                   build_quant_table(QUANT_LUMA_LOW, 16), build_quant_table(QUANT_CHROMA_LOW, 16)};
    t.quant_444 = t.quant_422;
    t.quant_444[0] = build_quant_table(QUANT_LUMA_444, 16);
    for (std::size_t i = 0; i < 4; ++i) {
        t.zigzag_422[i] = zigzag_quant(t.quant_422[i]);
        t.zigzag_444[i] = zigzag_quant(t.quant_444[i]);
    }
    build_huffman_tables(t.huffman);
    build_macroblock_tables(t.macroblock, t.huffman, t.scratch);
    build_range_limit(t.range_limit);
    build_color_luts(t.color_luts);
}

// Blackens the cells of the picture that the frame did not paint, a run of
// cells in a row of the grid at a time (a whole band of rows at once when
// the run is the whole row).
void zero_unpainted(const Target& target) {
    const PictureView& picture = target.picture;
    const std::uint64_t cell = target.painted.cell();
    target.painted.for_each_run(false, [&](std::uint64_t by, std::uint64_t x_begin, std::uint64_t x_end) {
        const CellRect first = clip_cell(picture, x_begin, by, cell);
        const std::size_t bytes =
            static_cast<std::size_t>(std::min(x_end * cell, picture.width) - x_begin * cell) * 3;
        if (bytes == first.stride) {
            std::memset(first.origin, 0, first.rows * first.stride);
            return;
        }
        for (std::size_t r = 0; r < first.rows; ++r) std::memset(first.origin + r * first.stride, 0, bytes);
    });
}

}  // namespace

Decoder::Decoder(std::unique_ptr<DecoderTables> tables) noexcept : tables_(std::move(tables)) {}

Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::create() noexcept {
    // The tables are built in full right away, so they start uninitialised.
    std::unique_ptr<DecoderTables> tables(new (std::nothrow) DecoderTables);
    if (!tables) return nullptr;
    try {
        build_tables(*tables);
    } catch (...) {
        // The built-in tables pass every check of the builders.
        return nullptr;
    }
    return std::unique_ptr<Decoder>(new (std::nothrow) Decoder(std::move(tables)));
}

std::optional<Failure> Decoder::paint(std::span<const std::uint8_t> frame, Target& target,
                                      Kernels kernels) noexcept {
    std::uint16_t mode = 0;
    if (auto failure = read_mode(frame, mode)) return failure;
    if (frame.size() < 12) return Failure{FailureCode::bitstream_too_short};
    Failure failure{FailureCode::internal, 0, 0, __FILE__, __LINE__};
    try {
        if (target.saved != nullptr) target.saved->clear();
        target.painted.reset_for(target.picture, cell_size(mode));
        walk_frame(*tables_, frame, mode, target, kernels);
        if (target.saved != nullptr) target.saved->finish();
        return std::nullopt;
    } catch (const Failure& f) {
        failure = f;
    } catch (const std::bad_alloc&) {
        failure = Failure{FailureCode::out_of_memory};
    } catch (...) {
    }
    if (target.saved != nullptr) target.saved->restore(target.picture);
    return failure;
}

std::optional<Failure> Decoder::inspect(std::span<const std::uint8_t> frame, std::uint64_t width,
                                        std::uint64_t height, FrameSummary& summary, Kernels kernels) noexcept {
    summary = FrameSummary{};
    std::uint16_t mode = 0;
    // The checks of decode_frame_into, in its order.
    if (auto failure = read_mode(frame, mode)) {
        summary.failure = failure;
        return std::nullopt;
    }
    summary.mode = mode;
    summary.cols = ceil_div(width, cell_size(mode));
    summary.rows = ceil_div(height, cell_size(mode));
    if (!picture_size(width, height)) {
        summary.failure = Failure{FailureCode::capacity_overflow};
        return std::nullopt;
    }
    if (frame.size() < 12) {
        summary.failure = Failure{FailureCode::bitstream_too_short};
        return std::nullopt;
    }
    // The picture's size alone: the walk writes no pixel.
    Target target{PictureView{nullptr, width, height}, {}, nullptr};
    try {
        target.painted.reset_for(target.picture, cell_size(mode));
    } catch (const std::bad_alloc&) {
        return Failure{FailureCode::out_of_memory};
    }
    try {
        count_frame(*tables_, frame, mode, target, summary.counts, kernels);
    } catch (const Failure& f) {
        // A broken stream is what the summary tells; an internal failure is the call's.
        if (f.kind() == FailureKind::panic) return f;
        summary.failure = f;
    } catch (...) {
        return Failure{FailureCode::internal, 0, 0, __FILE__, __LINE__};
    }
    summary.cells_painted = target.painted.count();
    return std::nullopt;
}

std::optional<Failure> read_mode(std::span<const std::uint8_t> frame, std::uint16_t& mode) noexcept {
    if (frame.size() < 4) return Failure{FailureCode::frame_too_short};
    mode = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
    if (mode != MODE_422 && mode != MODE_444) return Failure{FailureCode::unknown_mode, mode};
    return std::nullopt;
}

std::uint64_t block_limit(std::uint64_t width, std::uint64_t height, std::uint16_t mode) noexcept {
    // The pixel count over 64, but never fewer than the cells of the grid:
    // a frame must be able to paint every cell of a picture whose size is
    // not a multiple of the cell size.
    const std::uint64_t cell = cell_size(mode);
    const std::uint64_t cells = saturating_mul(ceil_div(width, cell), ceil_div(height, cell));
    return std::max({std::uint64_t{4096}, saturating_mul(width, height) >> 6, cells});
}

std::optional<std::size_t> picture_size(std::uint64_t width, std::uint64_t height) noexcept {
    std::uint64_t pixels, len;
    if (__builtin_mul_overflow(width, height, &pixels) || __builtin_mul_overflow(pixels, 3, &len) ||
        len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        len > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(len);
}

std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> frame, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate, void* context,
                                         Kernels kernels) noexcept {
    std::uint16_t mode = 0;
    if (auto failure = read_mode(frame, mode)) return failure;
    // Every call stands alone: its own tables, built afresh.
    const std::unique_ptr<Decoder> decoder = Decoder::create();
    if (!decoder) return Failure{FailureCode::out_of_memory};
    const std::optional<std::size_t> len = picture_size(width, height);
    if (!len) return Failure{FailureCode::capacity_overflow, 0, 0, __FILE__, __LINE__};
    Target target{PictureView{nullptr, width, height}, {}, nullptr};
    if (*len != 0) {
        target.picture.data = allocate(context, *len);
        if (target.picture.data == nullptr) return Failure{FailureCode::out_of_memory};
    }
    if (auto failure = decoder->paint(frame, target, kernels)) return failure;
    if (*len != 0) zero_unpainted(target);
    return std::nullopt;
}

void FreeDeleter::operator()(std::uint8_t* p) const noexcept { std::free(p); }

DecodeResult decode_frame(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                          Kernels kernels) noexcept {
    DecodeResult result;
    auto allocate = [](void* context, std::size_t len) -> std::uint8_t* {
        auto& r = *static_cast<DecodeResult*>(context);
        r.picture.reset(static_cast<std::uint8_t*>(std::malloc(len)));
        r.size = r.picture ? len : 0;
        return r.picture.get();
    };
    result.failure = decode_frame_into(frame, width, height, allocate, &result, kernels);
    if (result.failure) {
        result.picture.reset();
        result.size = 0;
    }
    return result;
}

}  // namespace orvik5
