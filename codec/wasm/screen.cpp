// The decoding core for WebAssembly: a screen that frames are painted onto,
// as plain C functions over the module's linear memory.
//
// A screen keeps its picture as RGBA, the layout of a canvas's ImageData,
// with every alpha byte 255: the core paints that layout itself. The caller
// copies a frame into the room that `quell_screen_frame` gives, calls
// `quell_screen_apply`, and reads either the painted rectangles or the
// failure; `quell_screen_load` sets the whole picture at once from RGB. A
// frame that fails leaves the picture byte for byte as it was, as
// Screen.apply does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoder.hpp"
#include "pixel_format.hpp"

namespace {

// How a call ended, as the JavaScript side tells it (the host module's
// exception types).
enum Status : std::int32_t { status_ok = 0, status_value_error = 1, status_no_memory = 2, status_panic = 3 };

struct FreeBytes {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};
using Bytes = std::unique_ptr<std::uint8_t[], FreeBytes>;

struct Screen {
    std::unique_ptr<orvik5::Decoder> decoder;
    std::uint32_t width = 0, height = 0;
    Bytes rgba;  // the picture, null when it is empty
    orvik5::Target target;
    orvik5::SavedCells saved;
    Bytes frame;  // the caller's frame, copied in
    std::size_t frame_room = 0;
    std::vector<std::uint32_t> rects;  // x, y, w, h of each painted run
    orvik5::FailureMessage message;
};

Status status_of(const orvik5::Failure& failure) {
    switch (failure.kind()) {
        case orvik5::FailureKind::value_error: return status_value_error;
        case orvik5::FailureKind::no_memory: return status_no_memory;
        case orvik5::FailureKind::panic: break;
    }
    return status_panic;
}

// The painted cells as pixel rectangles clipped to the picture, one per run
// of painted cells in a row of cells. False when memory for the list cannot
// be had.
bool take_painted(Screen& s) noexcept {
    const orvik5::PaintedCells& painted = s.target.painted;
    const std::uint64_t cell = painted.cell();
    s.rects.clear();
    try {
        painted.for_each_run(true, [&](std::uint64_t row, std::uint64_t begin, std::uint64_t end) {
            const std::uint64_t x = begin * cell, y = row * cell;
            const std::uint64_t w = std::min<std::uint64_t>(end * cell, s.width) - x;
            const std::uint64_t h = std::min<std::uint64_t>(cell, s.height - y);
            s.rects.insert(s.rects.end(), {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                           static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)});
        });
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// A black screen of width x height pixels, or null when memory cannot be had.
[[gnu::used]] Screen* quell_screen_new(std::uint32_t width, std::uint32_t height) noexcept {
    const std::optional<std::size_t> size = orvik5::picture_size(width, height, orvik5::Layout::rgba);
    if (!size) return nullptr;
    std::unique_ptr<Screen> s(new (std::nothrow) Screen);
    if (!s) return nullptr;
    s->width = width;
    s->height = height;
    s->decoder = orvik5::Decoder::create_shared();
    if (!s->decoder) return nullptr;
    if (*size > 0) {
        s->rgba.reset(static_cast<std::uint8_t*>(std::malloc(*size)));
        if (!s->rgba) return nullptr;
        const std::uint32_t black = orvik5::RgbaFormat::pack(0, 0, 0);
        for (std::size_t at = 0; at < *size; at += 4)
            orvik5::store_pixel<orvik5::RgbaFormat>(s->rgba.get() + at, black);
    }
    s->target.picture = orvik5::PictureView(s->rgba.get(), width, height, orvik5::Layout::rgba);
    s->target.saved = &s->saved;
    return s.release();
}

[[gnu::used]] void quell_screen_free(Screen* s) noexcept { delete s; }

// Room for a frame of `len` bytes, or null when memory cannot be had.
[[gnu::used]] std::uint8_t* quell_screen_frame(Screen* s, std::size_t len) noexcept {
    if (len > s->frame_room || !s->frame) {
        Bytes room(static_cast<std::uint8_t*>(std::malloc(len > 0 ? len : 1)));
        if (!room) return nullptr;
        s->frame = std::move(room);
        s->frame_room = len;
    }
    return s->frame.get();
}

// Sets the whole picture from the RGB pixels of `len` bytes in the room
// given by quell_screen_frame, which must be width * height * 3 of them.
[[gnu::used]] std::int32_t quell_screen_load(Screen* s, std::size_t len) noexcept {
    const std::size_t pixels = static_cast<std::size_t>(s->width) * s->height;
    s->rects.clear();
    if (len != pixels * 3 || len > s->frame_room) return status_value_error;
    const std::uint8_t* from = s->frame.get();
    std::uint8_t* to = s->rgba.get();
    for (std::size_t i = 0; i < pixels; ++i, from += 3, to += 4) std::memcpy(to, from, 3);
    return status_ok;
}

// Paints the frame of `len` bytes in the room given by quell_screen_frame.
[[gnu::used]] std::int32_t quell_screen_apply(Screen* s, std::size_t len) noexcept {
    s->rects.clear();
    s->message = {};
    const std::span<const std::uint8_t> frame(s->frame.get(), len <= s->frame_room ? len : 0);
    if (auto failure = s->decoder->paint(frame, s->target)) {
        s->message = orvik5::failure_message(*failure);
        return status_of(*failure);
    }
    if (!take_painted(*s)) {
        s->saved.restore(s->target.picture);
        s->message = orvik5::failure_message(orvik5::Failure{orvik5::FailureCode::out_of_memory});
        return status_no_memory;
    }
    return status_ok;
}

[[gnu::used]] const std::uint8_t* quell_screen_rgba(const Screen* s) noexcept { return s->rgba.get(); }
[[gnu::used]] const std::uint32_t* quell_screen_rects(const Screen* s) noexcept { return s->rects.data(); }
[[gnu::used]] std::size_t quell_screen_rect_count(const Screen* s) noexcept { return s->rects.size() / 4; }
[[gnu::used]] const char* quell_screen_message(const Screen* s) noexcept { return s->message.text.data(); }
[[gnu::used]] std::size_t quell_screen_message_size(const Screen* s) noexcept { return s->message.size; }

}  // extern "C"
