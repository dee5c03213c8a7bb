// The decoding core for WebAssembly: a screen that frames are painted onto,
// as plain C functions over the module's linear memory.
//
// A screen keeps its picture as RGBA, the layout of a canvas's ImageData,
// with every alpha byte 255. The caller copies a frame into the room that
// `quell_screen_frame` gives, calls `quell_screen_apply`, and reads either
// the painted rectangles or the failure; `quell_screen_load` sets the whole
// picture at once. A frame that fails leaves the
// picture byte for byte as it was, as Screen.apply does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoder.hpp"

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
    Bytes rgb;   // what the core paints
    Bytes rgba;  // what the canvas shows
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
        case orvik5::FailureKind::no_memory:   return status_no_memory;
        case orvik5::FailureKind::panic:       break;
    }
    return status_panic;
}

// The painted cells as pixel rectangles clipped to the picture, one per run
// of painted cells in a row of cells, and their pixels copied to the RGBA
// picture. False when memory for the list cannot be had.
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
    const std::size_t width = s.width;
    for (std::size_t i = 0; i < s.rects.size(); i += 4) {
        const std::size_t x = s.rects[i], y = s.rects[i + 1], w = s.rects[i + 2], h = s.rects[i + 3];
        for (std::size_t r = y; r < y + h; ++r) {
            const std::uint8_t* from = s.rgb.get() + (r * width + x) * 3;
            std::uint8_t* to = s.rgba.get() + (r * width + x) * 4;
            for (std::size_t c = 0; c < w; ++c, from += 3, to += 4) {
                to[0] = from[0];
                to[1] = from[1];
                to[2] = from[2];
            }
        }
    }
    return true;
}

}  // namespace

extern "C" {

// A black screen of width x height pixels, or null when memory cannot be had.
[[gnu::used]] Screen* quell_screen_new(std::uint32_t width, std::uint32_t height) noexcept {
    const std::optional<std::size_t> rgb_size = orvik5::picture_size(width, height);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (!rgb_size || pixels > SIZE_MAX / 4) return nullptr;
    const auto rgba_size = static_cast<std::size_t>(pixels * 4);
    std::unique_ptr<Screen> s(new (std::nothrow) Screen);
    if (!s) return nullptr;
    s->width = width;
    s->height = height;
    s->decoder = orvik5::Decoder::create();
    if (!s->decoder) return nullptr;
    if (rgba_size > 0) {
        s->rgb.reset(static_cast<std::uint8_t*>(std::calloc(*rgb_size, 1)));
        s->rgba.reset(static_cast<std::uint8_t*>(std::malloc(rgba_size)));
        if (!s->rgb || !s->rgba) return nullptr;
        for (std::size_t i = 0; i < rgba_size; i += 4) std::memcpy(s->rgba.get() + i, "\0\0\0\xff", 4);
    }
    s->target.picture = orvik5::PictureView{s->rgb.get(), width, height};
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
    if (pixels == 0) return status_ok;
    std::memcpy(s->rgb.get(), s->frame.get(), len);
    const std::uint8_t* from = s->rgb.get();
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
