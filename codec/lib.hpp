// The decoding core: one compressed frame in, one RGB picture out.
//
// Plain C++ with no knowledge of the interpreter, so that tests, fuzzers and
// benchmarks drive it directly. The host module turns a DecodeResult into a
// `bytes` object or an exception.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "bitreader.hpp"
#include "huffman.hpp"
#include "idct.hpp"
#include "quant.hpp"

namespace orvik5 {

inline constexpr std::uint16_t MODE_422 = 422;
inline constexpr std::uint16_t MODE_444 = 444;

enum BlockFlag : std::uint32_t {
    DCT = 0,
    DCT_LOW = 4,
    VQ1 = 5,
    VQ2 = 6,
    VQ4 = 7,
    DCT_AT = 8,
    FRAME_END = 9,
    DCT_LOW_AT = 12,
    VQ1_AT = 13,
    VQ2_AT = 14,
    VQ4_AT = 15,
};

// ---------------------------------------------------------------------------
// Colour conversion and tile placement

// Integer contributions of one 8-bit sample to red, green and blue (BT.601,
// studio swing), each rounded on its own.
struct ColorLuts {
    std::array<std::int32_t, 256> cr_to_r;
    std::array<std::int32_t, 256> cb_to_b;
    std::array<std::int32_t, 256> cr_to_g;
    std::array<std::int32_t, 256> cb_to_g;
    std::array<std::int32_t, 256> luma;
};

RangeLimit build_range_limit();
ColorLuts build_color_luts();

// A picture of width x height RGB pixels, row-major from the top.
struct PictureView {
    std::uint8_t* data;
    std::size_t len;      // width * height * 3
    std::uint64_t width;
    std::uint64_t height;
};

// Converts a filled tile (16 x 16 macroblock layout when is_422, else 8 x 8)
// and writes it at cell (bx, by). Pixels outside the picture, to the right
// of its width or below its height, are dropped.
void yuv_to_rgb(const YuvTile& tile, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                bool is_422, const ColorLuts& luts, const RangeLimit& range_limit);

// ---------------------------------------------------------------------------
// Vector-quantised blocks

struct VqState {
    std::array<std::uint64_t, 4> entry_slot;   // cache slot of each header entry
    std::array<std::uint32_t, 4> color_cache;  // Y << 16 | Cb << 8 | Cr per slot
    std::uint32_t index_bits;                  // bits per pixel index: 0, 1 or 2

    static VqState initial();
};

void read_vq_header(BitReader& reader, VqState& vq, unsigned count);
void vq_decompress(BitReader& reader, const VqState& vq, std::uint64_t bx, std::uint64_t by,
                   const PictureView& picture, bool is_422, const ColorLuts& luts,
                   const RangeLimit& range_limit);

// ---------------------------------------------------------------------------
// DCT macroblocks

struct DcPredictors {
    std::int32_t y = 0;
    std::int32_t cb = 0;
    std::int32_t cr = 0;
};

void decompress_dct(BitReader& reader, std::uint64_t bx, std::uint64_t by, const PictureView& picture,
                    const std::array<QuantTable, 4>& quant_tables, unsigned pair,
                    const HuffmanTables& huffman, DcPredictors& dc, bool is_422,
                    const ColorLuts& luts, const RangeLimit& range_limit);

// ---------------------------------------------------------------------------
// Frame decoding

enum class FailureKind : std::uint8_t {
    value_error,  // a broken frame or an impossible request: fixed message
    panic,        // an internal check failed, or the picture cannot be sized
    no_memory,    // the picture or a table could not be allocated
};

struct Failure {
    FailureKind kind;
    std::string message;
    std::string file;  // where a panic was raised; empty otherwise
    unsigned line = 0;
};

// The zero-filled picture buffer, released with std::free.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using PictureBuffer = std::unique_ptr<std::uint8_t[], FreeDeleter>;

struct DecodeResult {
    PictureBuffer picture;  // null for an empty picture or on failure
    std::size_t size = 0;   // width * height * 3
    std::optional<Failure> failure;

    bool ok() const noexcept { return !failure.has_value(); }
    std::span<const std::uint8_t> bytes() const noexcept { return {picture.get(), size}; }
};

// Decodes one frame into a picture the decoder allocates. Never throws;
// every failure is returned.
DecodeResult decode_frame(std::span<const std::uint8_t> data, std::uint64_t width,
                          std::uint64_t height) noexcept;

// Storage for the picture, supplied by the caller: `len` (> 0) zero bytes
// that stay the caller's, or nullptr when memory cannot be had. It is asked
// for once, at the point where the picture is created; on a failure after
// that the caller discards what it handed out.
using AllocatePicture = std::uint8_t* (*)(void* context, std::size_t len);

// Decodes one frame straight into caller-supplied storage, so that the
// picture needs no copy. Returns the failure, if any. Never throws.
std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> data, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate,
                                         void* context) noexcept;

// What the storage from AllocatePicture holds when it is handed out.
enum class PictureStorage : std::uint8_t {
    zeroed,         // `len` zero bytes, as AllocatePicture promises
    uninitialised,  // anything: the decoder writes every byte
};

// decode_frame_into for storage of either kind. With uninitialised storage
// the decoder records the cells it paints and, at FRAME_END, zeroes the
// others, so that a whole-screen frame writes its picture once instead of
// zeroing it first. On a failure the storage's contents are undefined (the
// caller discards it in any case).
std::optional<Failure> decode_frame_into(std::span<const std::uint8_t> data, std::uint64_t width,
                                         std::uint64_t height, AllocatePicture allocate, void* context,
                                         PictureStorage storage) noexcept;

// The highest block number that the walk of a frame of this size reaches.
std::uint64_t block_limit(std::uint64_t width, std::uint64_t height, std::uint16_t mode) noexcept;

}  // namespace orvik5
