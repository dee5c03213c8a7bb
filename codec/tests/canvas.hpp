// Test-side pictures: a reference colour conversion and a picture buffer
// with guard bytes, so that writes outside a cell or past the end show.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "picture.hpp"

namespace orvik5_test {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << int{c.r} << ", " << int{c.g} << ", " << int{c.b} << ")";
}

// Reference conversion of one pixel: each contribution rounded on its own
// in 16.16 fixed point (floor after adding one half), the sums clamped.
inline Rgb ref_rgb(int y, int cb, int cr) {
    auto fix = [](std::int32_t v, std::int32_t k) { return (v * k + 32768) >> 16; };
    const int luma = fix(y - 16, 76284);
    auto clamp = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
    return {clamp(luma + fix(cr - 128, 104704)), clamp(luma + fix(cb - 128, -25600) + fix(cr - 128, -53248)),
            clamp(luma + fix(cb - 128, 132096))};
}

// The same for a Y << 16 | Cb << 8 | Cr colour.
inline Rgb ref_rgb(std::uint32_t packed) {
    return ref_rgb(static_cast<int>(packed >> 16 & 0xFF), static_cast<int>(packed >> 8 & 0xFF),
                   static_cast<int>(packed & 0xFF));
}

inline constexpr std::uint8_t SENTINEL = 0xA5;
inline constexpr std::size_t GUARD = 256;

// width x height RGB pixels, every byte preset to SENTINEL, then GUARD
// bytes that nothing may write.
struct Canvas {
    std::uint64_t width, height;
    std::vector<std::uint8_t> buf;

    Canvas(std::uint64_t w, std::uint64_t h) : width(w), height(h), buf(w * h * 3 + GUARD, SENTINEL) {}
    std::size_t len() const { return width * height * 3; }
    orvik5::PictureView view() { return {buf.data(), width, height}; }
    orvik5::CellRect cell(std::uint64_t bx, std::uint64_t by, std::uint64_t size) {
        return orvik5::clip_cell(view(), bx, by, size);
    }
    Rgb at(std::uint64_t x, std::uint64_t y) const {
        const std::size_t p = (y * width + x) * 3;
        return {buf[p], buf[p + 1], buf[p + 2]};
    }
    void set(std::uint64_t x, std::uint64_t y, Rgb c) {
        const std::size_t p = (y * width + x) * 3;
        buf[p] = c.r;
        buf[p + 1] = c.g;
        buf[p + 2] = c.b;
    }
    bool guard_intact() const {
        return std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(len()), buf.end(),
                           [](std::uint8_t b) { return b == SENTINEL; });
    }
};

}  // namespace orvik5_test
