// Bit reader over the frame's bitstream.
//
// The stream is a sequence of 32-bit little-endian words, each read from its
// most significant bit down; past the end of the data it continues with zero
// bits forever. `window` always holds the next 32 bits, so a caller can peek
// at up to 32 bits (a 16-bit Huffman prefix plus value bits) without asking
// how many are buffered, then drop what it used with `consume_bits`.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "check.hpp"

namespace orvik5 {

// EXTEND_OFFSETS[s] = 1 - 2^s: added to an s-bit value whose first bit is 0
// to give the negative half of the JPEG value range.
inline constexpr std::array<std::int32_t, 16> EXTEND_OFFSETS = {
    0, -1, -3, -7, -15, -31, -63, -127, -255, -511, -1023, -2047, -4095, -8191, -16383, -32767,
};

struct BitReader {
    std::span<const std::uint8_t> data;
    std::size_t pos = 0;          // next byte of `data` to load
    std::uint32_t window = 0;     // bit 31 is the next unread bit
    std::uint32_t next_word = 0;  // the bits after the window, left-aligned
    std::int32_t next_bits = 0;   // valid bits in next_word: 1..32 between calls

    // A reader whose window holds the first 32 bits from byte `start` on.
    static BitReader make(std::span<const std::uint8_t> data, std::size_t start) noexcept;

    // Drops the top n bits of the window (0 <= n <= 31) and shifts the next
    // n bits of the stream in at the bottom. Every shift count stays in 0..31
    // for n in 0..31 and next_bits in 1..32.
    void consume_bits(std::uint32_t n) noexcept {
        if (n == 0) return;
        const std::int32_t b = next_bits;
        const std::int32_t left = b - static_cast<std::int32_t>(n);
        if (left > 0) {
            window = (window << n) | (next_word >> (32 - n));
            next_word <<= n;
            next_bits = left;
        } else {
            const std::uint32_t m = load_word();
            const auto ub = static_cast<std::uint32_t>(b);
            window = (window << n) | ((next_word | (m >> ub)) >> (32 - n));
            next_word = m << (n - ub);
            next_bits = left + 32;
        }
    }

    // The interface that the frame walk shares with WideBitReader.
    std::uint32_t next_32() const noexcept { return window; }
    void consume(std::uint32_t n) noexcept { consume_bits(n); }

    // JPEG EXTEND: the next n bits (1..15) as a signed value. A leading 1
    // gives 2^(n-1)..2^n-1 as is; a leading 0 gives -(2^n-1)..-2^(n-1).
    std::int32_t read_extended(std::uint32_t n) {
        const std::int32_t offset = checked_at(EXTEND_OFFSETS, n);
        if (n == 0) return 0;
        const std::uint32_t v = window >> (32 - n);
        const auto value = static_cast<std::int32_t>(v);
        consume_bits(n);
        return (v >> (n - 1)) & 1u ? value : value + offset;
    }

    // Up to four bytes from `pos`, little-endian; bytes past the end are 0.
    std::uint32_t load_word() noexcept {
        const std::size_t len = data.size();
        if (pos < len && len - pos >= 4) {
            const std::uint8_t* p = data.data() + pos;
            pos += 4;
            return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                   std::uint32_t{p[3]} << 24;
        }
        std::uint32_t w = 0;
        for (unsigned i = 0; i < 4 && pos < len; ++i, ++pos) {
            w |= std::uint32_t{data[pos]} << (8 * i);
        }
        return w;
    }
};

// The same stream through a 64-bit buffer, for the frame walk's hot loops.
//
// `bits` holds the next `count` bits of the stream, left-aligned (bit 63 is
// the next one); below them it holds either zeros or the bits that follow
// in the stream, never anything else. Whole 32-bit words are appended as
// they are used up, so a caller that calls `refill` before a step may then
// peek at and consume up to 32 bits without further checks, and most steps
// load nothing. Loading follows `BitReader::load_word`: little-endian words,
// a last partial word with its missing upper bytes 0, then zeros.
struct WideBitReader {
    const std::uint8_t* next = nullptr;  // next byte to load
    const std::uint8_t* end = nullptr;   // one past the last byte of the data
    std::uint64_t bits = 0;
    std::uint32_t count = 0;  // valid bits in `bits`, 0..63

    static WideBitReader make(std::span<const std::uint8_t> data, std::size_t start) noexcept {
        WideBitReader r;
        r.end = data.data() + data.size();
        r.next = data.data() + std::min(start, data.size());
        r.append_word();
        return r;
    }

    // Makes at least 32 bits valid (32..63 after a load).
    void refill() noexcept {
        if (end - next >= 4) [[likely]] {
            refill_inside();
        } else if (count < 32) {
            append_word();
        }
    }

    // refill, for a caller that knows at least four bytes remain, without a
    // branch: whether a word is due depends on the data, so a branch would
    // often be mispredicted. The next word is put in its place below the
    // valid bits either way (when it is not due, part of it lands there,
    // which the invariant allows: they are the stream's next bits, and the
    // whole word is put there again when it is due); the word is taken, and
    // 32 bits more counted, only when fewer than 32 were valid.
    void refill_inside() noexcept {
        std::uint32_t w;
        std::memcpy(&w, next, 4);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
        bits |= (std::uint64_t{w} << 32) >> (count & 63);
        next += 4 - ((count >> 3) & 4);  // 4 when count < 32, else 0
        count |= 32;                     // count + 32 when count < 32
    }

    // Bytes left to load.
    std::size_t bytes_left() const noexcept { return static_cast<std::size_t>(end - next); }

    // The next 32 bits, after a refill.
    std::uint32_t next_32() noexcept {
        refill();
        return window();
    }

    // The next 32 bits, as BitReader's `window` (needs count >= 32).
    std::uint32_t window() const noexcept { return static_cast<std::uint32_t>(bits >> 32); }

    // Drops n bits, 0 <= n <= 32 and n <= count.
    void consume(std::uint32_t n) noexcept {
        bits <<= n;
        count -= n;
    }

private:
    void append_word() noexcept {
        std::uint32_t w = 0;
        if (end - next >= 4) {
            std::memcpy(&w, next, 4);
            if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
            next += 4;
        } else {
            for (unsigned i = 0; next != end; ++i, ++next) w |= std::uint32_t{*next} << (8 * i);
        }
        bits |= std::uint64_t{w} << (32 - count);
        count += 32;
    }
};

}  // namespace orvik5
