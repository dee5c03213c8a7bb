// Pixel formats: how a picture holds one pixel.
//
// A format is a definition of a few constants: its size in bytes, the byte
// of each channel (red, green, blue and, with four bytes, an alpha of 255),
// or, for grey, the one byte of the luma alone. Everything that writes
// pixels (the colour conversion, the one-colour fills, the VQ and flat
// painters, the AVX2 stores) is written once over these constants, so a new
// layout is one more definition here and its entry in `Layout`.
//
// RGB-family formats hold exactly the bytes of the RGB conversion,
// reordered. Grey holds what the conversion gives the luma alone: its luma
// table entry through the range limit's clamp, with no chroma term, so a
// grey pixel (Cb = Cr = 128) has L = R = G = B.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvik5 {

// The layouts a picture can have, as the host module names them.
enum class Layout : std::uint8_t { rgb, bgr, rgba, bgra, l };

inline constexpr std::uint32_t NO_CHANNEL = 0xFF;

template <std::size_t Size, std::uint32_t Red, std::uint32_t Green, std::uint32_t Blue,
          std::uint32_t Alpha = NO_CHANNEL>
struct ColorFormat {
    static constexpr std::size_t SIZE = Size;
    static constexpr bool GREY = false;
    static constexpr std::uint32_t RED = Red, GREEN = Green, BLUE = Blue, ALPHA = Alpha;

    // The pixel's bytes as a word, byte i at bits 8 i.
    static constexpr std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) noexcept {
        std::uint32_t v = r << (8 * RED) | g << (8 * GREEN) | b << (8 * BLUE);
        if constexpr (ALPHA != NO_CHANNEL) v |= 0xFFu << (8 * ALPHA);
        return v;
    }
};

struct GreyFormat {
    static constexpr std::size_t SIZE = 1;
    static constexpr bool GREY = true;
    static constexpr std::uint32_t ALPHA = NO_CHANNEL;
};

using RgbFormat = ColorFormat<3, 0, 1, 2>;
using BgrFormat = ColorFormat<3, 2, 1, 0>;
using RgbaFormat = ColorFormat<4, 0, 1, 2, 3>;
using BgraFormat = ColorFormat<4, 2, 1, 0, 3>;
using LFormat = GreyFormat;

// Bytes per pixel of a layout.
constexpr std::size_t pixel_size(Layout layout) noexcept {
    switch (layout) {
        case Layout::rgb: return RgbFormat::SIZE;
        case Layout::bgr: return BgrFormat::SIZE;
        case Layout::rgba: return RgbaFormat::SIZE;
        case Layout::bgra: return BgraFormat::SIZE;
        case Layout::l: return LFormat::SIZE;
    }
    return 3;
}

// f(Format{}) with the format of the layout.
template <typename F>
decltype(auto) with_format(Layout layout, F&& f) {
    switch (layout) {
        case Layout::bgr: return f(BgrFormat{});
        case Layout::rgba: return f(RgbaFormat{});
        case Layout::bgra: return f(BgraFormat{});
        case Layout::l: return f(LFormat{});
        case Layout::rgb: break;
    }
    return f(RgbFormat{});
}

// Writes one packed pixel (byte i at bits 8 i) at dst[0 .. Size - 1].
template <typename Format>
[[gnu::always_inline]] inline void store_pixel(std::uint8_t* dst, std::uint32_t pixel) {
    if constexpr (std::endian::native == std::endian::big) pixel = __builtin_bswap32(pixel);
    std::memcpy(dst, &pixel, Format::SIZE);
}

// Eight pixels of one packed value, in memory order, as Format::SIZE words
// of their bytes (the first byte lowest in memory when a word is stored):
// the period of the pattern of any 8-pixel-aligned run of them. Held in
// registers, so a painter stores them without reading them back.
template <typename Format>
[[gnu::always_inline]] inline std::array<std::uint64_t, Format::SIZE> eight_pixels(std::uint32_t pixel) {
    std::array<std::uint64_t, Format::SIZE> words;
    if constexpr (Format::SIZE == 1) {
        words[0] = std::uint64_t{pixel & 0xFF} * 0x0101010101010101u;
    } else if constexpr (Format::SIZE == 4) {
        const std::uint64_t two = std::uint64_t{pixel} | std::uint64_t{pixel} << 32;
        words = {two, two, two, two};
    } else {
        static_assert(Format::SIZE == 3);
        const std::uint64_t p0 = pixel & 0xFFFFFF;                   // b0 b1 b2
        const std::uint64_t p1 = (p0 >> 8) | ((p0 & 0xFF) << 16);    // b1 b2 b0
        const std::uint64_t p2 = (p0 >> 16) | ((p0 & 0xFFFF) << 8);  // b2 b0 b1
        words = {p0 | p0 << 24 | p0 << 48, p2 | p2 << 24 | p2 << 48, p1 | p1 << 24 | p1 << 48};
    }
    if constexpr (std::endian::native == std::endian::big) {
        for (auto& w : words) w = __builtin_bswap64(w);
    }
    return words;
}

}  // namespace orvik5
