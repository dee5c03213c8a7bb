#include "decoder.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "frame_walk.hpp"

namespace orvik5 {
namespace {

// Blackens the cells of the picture that the frame did not paint, a run of
// cells in a row of the grid at a time (a whole band of rows at once when
// the run is the whole row). Zero bytes are black in a picture without
// alpha, as decode_frame's are.
void zero_unpainted(const Target& target) {
    const PictureView& picture = target.picture;
    const std::uint64_t cell = target.painted.cell();
    target.painted.for_each_run(false, [&](std::uint64_t by, std::uint64_t x_begin, std::uint64_t x_end) {
        const CellRect first = clip_cell(picture, x_begin, by, cell);
        const std::size_t bytes =
            static_cast<std::size_t>(std::min(x_end * cell, picture.width) - x_begin * cell) * picture.pixel_size;
        if (bytes == first.stride) {
            std::memset(first.origin, 0, first.rows * first.stride);
            return;
        }
        for (std::size_t r = 0; r < first.rows; ++r) std::memset(first.origin + r * first.stride, 0, bytes);
    });
}

// The process's tables, built by the first call (the initialisation of a
// static is thread-safe: later callers wait for it to finish); null when
// building failed, which a later call tries again. They stay for the life of
// the process, never freed: a thread may still decode while it ends.
const DecoderTables* process_tables() noexcept {
    try {
        static const DecoderTables* const tables = [] {
            std::unique_ptr<DecoderTables> t(new DecoderTables);  // built in full: no need to zero it
            build_decoder_tables(*t);
            return t.release();
        }();
        return tables;
    } catch (...) {
        // std::bad_alloc; the built-in tables pass every check of the builders.
        return nullptr;
    }
}

}  // namespace

Decoder::Decoder(std::unique_ptr<DecoderTables> owned, const DecoderTables& tables) noexcept
    : owned_(std::move(owned)), tables_(tables) {}

Decoder::~Decoder() = default;

std::unique_ptr<Decoder> Decoder::create() noexcept {
    // The tables are built in full right away, so they start uninitialised.
    std::unique_ptr<DecoderTables> tables(new (std::nothrow) DecoderTables);
    if (!tables) return nullptr;
    try {
        build_decoder_tables(*tables);
    } catch (...) {
        // The built-in tables pass every check of the builders.
        return nullptr;
    }
    const DecoderTables& built = *tables;
    return std::unique_ptr<Decoder>(new (std::nothrow) Decoder(std::move(tables), built));
}

std::unique_ptr<Decoder> Decoder::create_shared() noexcept {
    const DecoderTables* tables = process_tables();
    if (tables == nullptr) return nullptr;
    return std::unique_ptr<Decoder>(new (std::nothrow) Decoder(nullptr, *tables));
}

std::optional<Failure> Decoder::paint(std::span<const std::uint8_t> frame, Target& target, Kernels kernels) noexcept {
    std::uint16_t mode = 0;
    if (auto failure = read_mode(frame, mode)) return failure;
    if (frame.size() < 12) return Failure{FailureCode::bitstream_too_short};
    const PictureView& p = target.picture;
    if (p.pixel_size != pixel_size(p.layout) || (p.height > 0 && p.width > (p.row_stride / p.pixel_size))) {
        return Failure::at(FailureCode::internal);  // the view contradicts itself
    }
    Failure failure = Failure::at(FailureCode::internal);
    try {
        if (target.saved != nullptr) target.saved->clear();
        target.painted.reset_for(target.picture, cell_size(mode));
        walk_frame(tables_, frame, mode, target, kernels);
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

std::optional<Failure> Decoder::inspect(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                                        FrameSummary& summary, Kernels kernels) noexcept {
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
    Target target{PictureView(nullptr, width, height), {}, nullptr};
    try {
        target.painted.reset_for(target.picture, cell_size(mode));
    } catch (const std::bad_alloc&) {
        return Failure{FailureCode::out_of_memory};
    }
    try {
        count_frame(tables_, frame, mode, target, summary.counts, kernels);
    } catch (const Failure& f) {
        // A broken stream is what the summary tells; an internal failure is the call's.
        if (f.kind() == FailureKind::panic) return f;
        summary.failure = f;
    } catch (...) {
        return Failure::at(FailureCode::internal);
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

std::optional<std::size_t> picture_size(std::uint64_t width, std::uint64_t height, Layout layout) noexcept {
    std::uint64_t pixels, len;
    if (__builtin_mul_overflow(width, height, &pixels) ||
        __builtin_mul_overflow(pixels, std::uint64_t{pixel_size(layout)}, &len) ||
        len > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        len > std::numeric_limits<std::size_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(len);
}

std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                                         AllocatePicture allocate, void* context, Kernels kernels) noexcept {
    std::uint16_t mode = 0;
    if (auto failure = read_mode(frame, mode)) return failure;
    // Every call stands alone: its own tables, built afresh.
    const std::unique_ptr<Decoder> decoder = Decoder::create();
    if (!decoder) return Failure{FailureCode::out_of_memory};
    const std::optional<std::size_t> len = picture_size(width, height);
    if (!len) return Failure::at(FailureCode::capacity_overflow);
    Target target{PictureView(nullptr, width, height), {}, nullptr};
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
