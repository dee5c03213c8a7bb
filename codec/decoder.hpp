// The decoding core's interface: compressed frames in, RGB pictures out.
//
// Plain C++ with no knowledge of the interpreter, so that tests, fuzzers and
// benchmarks drive it directly. A `Decoder` holds the tables that decoding
// needs; `paint` decodes one frame onto a `Target` that the caller owns.
// `decode_frame` is the stand-alone call: fresh tables, a fresh picture,
// black wherever the frame paints nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "failure.hpp"
#include "format.hpp"
#include "kernels.hpp"
#include "picture.hpp"

namespace orvik5 {

struct DecoderTables;

// A frame as decoding it would meet it, for a picture of a given size.
struct FrameSummary {
    std::uint16_t mode = 0;            // MODE_422 or MODE_444; 0 when the header is refused
    std::uint64_t cols = 0, rows = 0;  // the grid of cells
    FrameCounts counts;                // up to the end of the walk or its failure
    std::uint64_t cells_painted = 0;   // the cells of the grid that the blocks paint
    std::optional<Failure> failure;    // what decode_frame fails with for this frame and size
};

class Decoder {
public:
    // A decoder with tables of its own, built for it; null when memory
    // cannot be had.
    static std::unique_ptr<Decoder> create() noexcept;

    // A decoder on the process's tables: built once, on first use (by
    // whichever thread comes first; the others wait for it), never changed
    // after, and read by every such decoder at once. Null when memory
    // cannot be had.
    static std::unique_ptr<Decoder> create_shared() noexcept;

    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();

    // Decodes one frame onto the target: checks its header, resets
    // target.painted to the frame's grid and paints every block, recording
    // the cells painted. On a failure the cells painted so far keep what the
    // frame gave them, unless target.saved is set: then the picture is put
    // back byte for byte as it was.
    std::optional<Failure> paint(std::span<const std::uint8_t> frame, Target& target,
                                 Kernels kernels = Kernels::fast) noexcept;

    // Walks the frame as decode_frame does for a picture of width x height,
    // decoding every block but painting none, and sums up what it met.
    // Needs no picture, only a bit for each cell of the grid. Fails only when
    // that cannot be had (out_of_memory); a failure of the frame itself is
    // in the summary.
    std::optional<Failure> inspect(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                                   FrameSummary& summary, Kernels kernels = Kernels::fast) noexcept;

private:
    Decoder(std::unique_ptr<DecoderTables> owned, const DecoderTables& tables) noexcept;
    std::unique_ptr<DecoderTables> owned_;  // null on the process's tables
    const DecoderTables& tables_;
};

// The frame's mode word, after the checks of its length and value.
std::optional<Failure> read_mode(std::span<const std::uint8_t> frame, std::uint16_t& mode) noexcept;

// The bytes of a picture of the layout, width * height * pixel_size (3 for
// RGB), when it fits in the address range.
std::optional<std::size_t> picture_size(std::uint64_t width, std::uint64_t height,
                                        Layout layout = Layout::rgb) noexcept;

// Storage for a picture of `len` (> 0) bytes, whose contents do not matter
// (the decoder writes every byte), or nullptr when memory cannot be had. It
// is asked for once, after the frame's header and the picture's size are
// checked; on a failure after that the caller discards it.
using AllocatePicture = std::uint8_t* (*)(void* context, std::size_t len);

// Decodes one frame on its own, with tables built for the call, into storage
// from `allocate`: every byte is written once, the cells that the frame does
// not paint black. Returns the failure, if any.
std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                                         AllocatePicture allocate, void* context,
                                         Kernels kernels = Kernels::fast) noexcept;

// The picture storage of decode_frame, released with std::free.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept;
};
using PictureBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

struct DecodeResult {
    PictureBuffer picture;  // null for an empty picture or on failure
    std::size_t size = 0;   // width * height * 3
    std::optional<Failure> failure;

    bool ok() const noexcept { return !failure.has_value(); }
    std::span<const std::uint8_t> bytes() const noexcept { return {picture.get(), size}; }
};

// decode_frame_into storage that the result owns.
DecodeResult decode_frame(std::span<const std::uint8_t> frame, std::uint64_t width, std::uint64_t height,
                          Kernels kernels = Kernels::fast) noexcept;

}  // namespace orvik5
