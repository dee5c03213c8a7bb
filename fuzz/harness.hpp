// What the two libFuzzer targets share: the input layout, the frame made
// from an input, the failures a frame may end in, and the pictures they
// paint onto.
//
// Input layout: five control bytes, then the frame's bitstream (or the
// whole frame):
//
//   byte 0   0xFF with ORVIK5_FUZZ_RAW=1 in the environment: raw; the rest
//            of the input is the whole frame, nothing is added, and the
//            picture is tiny (as bit 3 below). Any other case:
//            bits 0..2  frame selector
//                         0..2  MODE_422 header + the rest of the input
//                         3..5  MODE_444 header + the rest of the input
//                         6     the next two input bytes as the mode word
//                         7     the rest of the input is the whole frame,
//                               any header; under 12 bytes it is left as is
//            bit 3      tiny picture: width and height 0..20 instead of
//                       0..max_side (the target's)
//            bit 4      header bytes 0-1 are FF FF instead of 00 00
//            bit 5      also decode with other values in bytes 0-1 and
//                       expect the same result (they are never read)
//            bit 6      no tail (below): the frame ends where the input
//                       ends, so that its last bytes reach the partial last
//                       word, the checked refills and the slow path of the
//                       macroblocks near the end of the data
//            bit 7      free for the target (paint_frame_fuzzer.cpp: the
//                       kernels of its plain decode)
//   bytes 1-2 width selector, big-endian
//   bytes 3-4 height selector, big-endian
//            FF FF in one of them (not tiny): a picture of no pixels whose
//            other side is near 2^64 (2^64 - 1 - the other selector), to
//            test the grid and block arithmetic at the top of its range
//
// Except for raw inputs, inputs with bit 6 and whole frames under 12 bytes,
// TAIL_BYTES of fixed pseudo-random data follow the input. That keeps most
// inputs fast: a stream that runs out of data reads zero bits, which decode
// as DCT blocks up to the block limit (at least 4097 macroblocks, by far the
// slowest way through the decoder), while random bits soon read as
// FRAME_END or an invalid flag. Raw inputs reach the block limit; they are
// enabled only for the regression inputs in fuzz/regressions/, because a
// fuzzing run that finds them keeps mutating them and slows down a
// hundredfold.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decoder.hpp"

namespace fuzz_support {

inline constexpr std::size_t CONTROL_BYTES = 5;
inline constexpr unsigned RAW = 0xFF;
inline constexpr std::uint64_t MAX_TINY_SIDE = 20;
inline constexpr std::size_t TAIL_BYTES = 1024;

// The same bytes for every input (xorshift32 from a fixed seed).
inline const std::array<std::uint8_t, TAIL_BYTES>& tail_bytes() {
    static const auto bytes = [] {
        std::array<std::uint8_t, TAIL_BYTES> b{};
        std::uint32_t x = 0x2545F491u;
        for (auto& byte : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            byte = static_cast<std::uint8_t>(x >> 24);
        }
        return b;
    }();
    return bytes;
}

inline bool raw_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("ORVIK5_FUZZ_RAW");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "fuzz target: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::fflush(stderr);
    std::abort();
}

inline std::string describe(const orvik5::Failure& f) {
    std::string s(orvik5::failure_message(f).view());
    if (f.file != nullptr) s += std::string(" at ") + f.file + ":" + std::to_string(f.line);
    return s;
}

// One input, read: the frame to decode (in a buffer of exactly its size, so
// that any read past its end is caught) and the picture's size.
struct FuzzInput {
    std::vector<std::uint8_t> frame;
    std::uint64_t width = 0, height = 0;
    std::uint16_t width_selector = 0, height_selector = 0;
    bool raw = false;
    bool vary_head = false;  // bit 5
    bool free_bit = false;   // bit 7, outside raw inputs
};

// Reads an input for pictures of at most max_side pixels a side (tiny: 20);
// nothing when it is too short to hold its control bytes.
inline std::optional<FuzzInput> read_input(const std::uint8_t* data, std::size_t size, std::uint64_t max_side) {
    if (size < CONTROL_BYTES) return std::nullopt;
    FuzzInput in;
    const unsigned control = data[0];
    in.raw = control == RAW && raw_enabled();
    const unsigned selector = in.raw ? 7 : control & 7;
    const bool tiny = in.raw || (control & 0x08) != 0;
    const std::uint8_t head = (control & 0x10) != 0 ? 0xFF : 0x00;
    in.vary_head = !in.raw && (control & 0x20) != 0;
    in.free_bit = !in.raw && (control & 0x80) != 0;
    const std::uint64_t bound = (tiny ? MAX_TINY_SIDE : max_side) + 1;
    in.width_selector = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
    in.height_selector = static_cast<std::uint16_t>(data[3] << 8 | data[4]);
    in.width = in.width_selector % bound;
    in.height = in.height_selector % bound;
    if (!tiny && in.width_selector == 0xFFFF) {
        in.width = UINT64_MAX - in.height_selector;
        in.height = 0;
    } else if (!tiny && in.height_selector == 0xFFFF) {
        in.height = UINT64_MAX - in.width_selector;
        in.width = 0;
    }
    const std::uint8_t* rest = data + CONTROL_BYTES;
    std::size_t rest_size = size - CONTROL_BYTES;

    std::size_t header_size = 4;
    std::uint8_t hi = 0x01, lo = 0xA6;              // MODE_422
    if (selector >= 3 && selector <= 5) lo = 0xBC;  // MODE_444
    if (selector == 6) {
        if (rest_size < 2) return std::nullopt;
        hi = rest[0];
        lo = rest[1];
        rest += 2;
        rest_size -= 2;
    }
    if (selector == 7) header_size = 0;
    const bool no_tail = (control & 0x40) != 0;
    const bool tail = !in.raw && !no_tail && (selector != 7 || rest_size >= 12);
    const std::size_t tail_size = tail ? TAIL_BYTES : 0;

    // Header, input, tail (an empty vector grows to exactly the size asked).
    in.frame.resize(header_size + rest_size + tail_size);
    if (header_size != 0) {
        in.frame[0] = head;
        in.frame[1] = head;
        in.frame[2] = hi;
        in.frame[3] = lo;
    }
    if (rest_size != 0) std::memcpy(in.frame.data() + header_size, rest, rest_size);
    if (tail_size != 0) std::memcpy(in.frame.data() + header_size + rest_size, tail_bytes().data(), tail_size);
    return in;
}

// The frame with other values in bytes 0-1, which are never read.
inline std::vector<std::uint8_t> varied_head(const std::vector<std::uint8_t>& frame) {
    std::vector<std::uint8_t> other(frame);
    if (other.size() >= 2) {
        other[0] = static_cast<std::uint8_t>(~other[0]);
        other[1] = static_cast<std::uint8_t>(other[1] ^ 0x5A);
    }
    return other;
}

// The failure that the frame's length and mode word decide, if any.
inline std::optional<orvik5::Failure> expected_setup_failure(const std::vector<std::uint8_t>& frame) {
    using orvik5::FailureCode;
    if (frame.size() < 4) return orvik5::Failure{FailureCode::frame_too_short};
    const unsigned mode = unsigned{frame[2]} << 8 | frame[3];
    if (mode != orvik5::MODE_422 && mode != orvik5::MODE_444) {
        return orvik5::Failure{FailureCode::unknown_mode, mode};
    }
    if (frame.size() < 12) return orvik5::Failure{FailureCode::bitstream_too_short};
    return std::nullopt;
}

// The failures of the frame walk itself: an invalid block flag, or more
// blocks than the limit.
inline bool is_walk_failure(const orvik5::Failure& f) {
    if (f.code == orvik5::FailureCode::block_limit_exceeded) return f.value == 0;
    if (f.code != orvik5::FailureCode::unknown_block_flag) return false;
    return std::find(orvik5::INVALID_FLAGS.begin(), orvik5::INVALID_FLAGS.end(), f.value) !=
           orvik5::INVALID_FLAGS.end();
}

// Requires the failure to be the one the frame calls for: the setup failure
// its length and mode word decide, else one of the walk's.
inline void check_failure(const std::optional<orvik5::Failure>& failure, const std::vector<std::uint8_t>& frame) {
    const auto setup = expected_setup_failure(frame);
    if (!failure) {
        if (setup) fail("decoded a frame that must fail", describe(*setup));
        return;
    }
    if (setup) {
        if (*failure != *setup) fail("wrong setup failure", describe(*failure) + ", expected " + describe(*setup));
    } else if (!is_walk_failure(*failure)) {
        fail("undefined failure", describe(*failure));
    }
}

// A picture that already holds something: a pattern that no decoded cell is
// likely to reproduce byte for byte.
inline std::vector<std::uint8_t> prior_content(std::size_t len) {
    std::vector<std::uint8_t> p(len);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + (i >> 9) + 11);
    return p;
}

}  // namespace fuzz_support
