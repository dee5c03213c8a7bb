// libFuzzer target for the decoding core, driven without an interpreter.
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
//            bit 3      tiny picture: width and height 0..20 instead of 0..300
//            bit 4      header bytes 0-1 are FF FF instead of 00 00
//            bit 5      also decode with other values in bytes 0-1 and
//                       expect the same result (they are never read)
//            bit 6      no tail (below): the frame ends where the input
//                       ends, so that its last bytes reach the partial last
//                       word, the checked refills and the slow path of the
//                       macroblocks near the end of the data
//   bytes 1-2 width selector, big-endian
//   bytes 3-4 height selector, big-endian
//            FF FF in one of them (not tiny): a picture of no pixels whose
//            other side is near 2^64 (2^64 - 1 - the other selector), to
//            test the grid and block arithmetic at the top of its range
//
// Except for raw inputs, inputs with bit 6 and whole frames under 12 bytes,
// TAIL_BYTES of fixed pseudo-random data follow the input. That keeps most
// inputs fast:
// a stream that runs out of data reads zero bits, which decode as DCT blocks
// up to the block limit (at least 4097 macroblocks, by far the slowest way
// through the decoder), while random bits soon read as FRAME_END or an
// invalid flag. Raw inputs reach the block limit; they are enabled only for
// the regression inputs in fuzz/regressions/, because a fuzzing run that
// finds them keeps mutating them and slows down a hundredfold.
//
// For every input the decoder must either return a picture of exactly
// width * height * 3 bytes or fail with one of the frame walk's own
// failures, the one that the frame's length and mode word call for. A panic
// or an allocation failure cannot happen at these sizes and aborts. Decoding
// the same frame again, from a fresh copy, must give the same bytes, and so
// must the portable build of the decoder (no AVX2 kernels, outcome.hpp), the
// portable kernels and the reference kernels of the walk. Painted onto a
// picture that holds other content, the frame must give the composite of
// that content and the cells it painted, and a frame that fails must leave
// the picture as it was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoder.hpp"
#include "outcome.hpp"

namespace {

constexpr std::size_t CONTROL_BYTES = 5;
constexpr unsigned RAW = 0xFF;
constexpr std::uint64_t MAX_SIDE = 300;
constexpr std::uint64_t MAX_TINY_SIDE = 20;
constexpr std::size_t TAIL_BYTES = 1024;

// The same bytes for every input (xorshift32 from a fixed seed).
const std::array<std::uint8_t, TAIL_BYTES>& tail_bytes() {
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

bool raw_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("ORVIK5_FUZZ_RAW");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "decode_frame_fuzzer: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string describe(const orvik5::Failure& f) {
    std::string s(orvik5::failure_message(f).view());
    if (f.file != nullptr) s += std::string(" at ") + f.file + ":" + std::to_string(f.line);
    return s;
}

// The failure that the frame's length and mode word decide, if any.
std::optional<orvik5::Failure> expected_setup_failure(const std::vector<std::uint8_t>& frame) {
    using orvik5::FailureCode;
    if (frame.size() < 4) return orvik5::Failure{FailureCode::frame_too_short};
    const unsigned mode = unsigned{frame[2]} << 8 | frame[3];
    if (mode != orvik5::MODE_422 && mode != orvik5::MODE_444) {
        return orvik5::Failure{FailureCode::unknown_mode, mode};
    }
    if (frame.size() < 12) return orvik5::Failure{FailureCode::bitstream_too_short};
    return std::nullopt;
}

bool is_walk_failure(const orvik5::Failure& f) {
    if (f.code == orvik5::FailureCode::block_limit_exceeded) return f.value == 0;
    if (f.code != orvik5::FailureCode::unknown_block_flag) return false;
    return f.value == 1 || f.value == 2 || f.value == 3 || f.value == 10 || f.value == 11;
}

void check_result(const orvik5::DecodeResult& r, const std::vector<std::uint8_t>& frame,
                  std::uint64_t width, std::uint64_t height) {
    const auto setup = expected_setup_failure(frame);
    if (r.ok()) {
        if (setup) fail("decoded a frame that must fail", describe(*setup));
        const std::uint64_t want = width * height * 3;  // no wrap: one side is at most 300 or 0
        if (r.size != want || r.bytes().size() != want) {
            fail("picture of the wrong size", std::to_string(r.size) + " bytes for " +
                                                   std::to_string(width) + " x " +
                                                   std::to_string(height));
        }
        if (want != 0 && r.picture == nullptr) fail("non-empty picture without storage");
        return;
    }
    const orvik5::Failure& f = *r.failure;
    if (setup) {
        if (f != *setup) fail("wrong setup failure", describe(f) + ", expected " + describe(*setup));
    } else if (!is_walk_failure(f)) {
        fail("undefined failure", describe(f));
    }
    if (r.picture != nullptr || r.size != 0) fail("failure that still carries a picture");
}

bool same_result(const orvik5::DecodeResult& a, const orvik5::DecodeResult& b) {
    if (a.ok() != b.ok()) return false;
    if (!a.ok()) return *a.failure == *b.failure;
    return a.size == b.size && (a.size == 0 || std::memcmp(a.picture.get(), b.picture.get(), a.size) == 0);
}

fuzz_support::Outcome outcome_of(const orvik5::DecodeResult& r) {
    fuzz_support::Outcome o;
    o.ok = r.ok();
    if (r.ok()) {
        o.picture.assign(r.bytes().begin(), r.bytes().end());
    } else {
        o.code = static_cast<int>(r.failure->code);
        o.value = r.failure->value;
    }
    return o;
}

void expect_same(const char* what, const fuzz_support::Outcome& got, const fuzz_support::Outcome& want) {
    if (got == want) return;
    std::string detail = fuzz_support::describe(got) + " instead of " + fuzz_support::describe(want);
    if (got.ok && want.ok && got.picture.size() == want.picture.size()) {
        const auto diff = std::mismatch(got.picture.begin(), got.picture.end(), want.picture.begin());
        detail += ", first difference at byte " + std::to_string(diff.first - got.picture.begin());
    }
    fail(what, detail);
}

// A picture that already holds something: a pattern that no decoded cell is
// likely to reproduce byte for byte.
std::vector<std::uint8_t> prior_content(std::size_t len) {
    std::vector<std::uint8_t> p(len);
    for (std::size_t i = 0; i < len; ++i) p[i] = static_cast<std::uint8_t>(i * 37 + (i >> 9) + 11);
    return p;
}

// Paints the frame onto a picture that holds other content, through one
// decoder kept for the whole run (its tables reused from input to input),
// and requires the composite: the cells that the frame painted as
// decode_frame gives them, every other byte as it was; after a failure, the
// same failure and the picture as it was.
void check_painted_onto(const std::vector<std::uint8_t>& frame, std::uint64_t width, std::uint64_t height,
                        const orvik5::DecodeResult& alone) {
    static const std::unique_ptr<orvik5::Decoder> decoder = orvik5::Decoder::create();
    if (!decoder) fail("no decoder");
    if (width * height > 20 * 20 * 20) return;  // small pictures: the composite is checked byte by byte
    const std::vector<std::uint8_t> before = prior_content(static_cast<std::size_t>(width * height * 3));
    std::vector<std::uint8_t> picture(before);
    orvik5::SavedCells saved;
    orvik5::Target target{{picture.data(), width, height}, {}, &saved};
    const auto failure = decoder->paint(frame, target);
    if (failure.has_value() != !alone.ok() || (failure && *failure != *alone.failure)) {
        fail("painting onto a picture fails differently", failure ? describe(*failure) : "no failure");
    }
    if (failure) {
        if (picture != before) fail("a failed frame left the picture changed");
        orvik5::FrameSummary summary;
        if (decoder->inspect(frame, width, height, summary).has_value() || summary.failure != failure) {
            fail("inspect fails differently", summary.failure ? describe(*summary.failure) : "no failure");
        }
        return;
    }
    // The walk without a picture meets the same: no failure, the same cells.
    orvik5::FrameSummary summary;
    if (decoder->inspect(frame, width, height, summary).has_value() || summary.failure.has_value() ||
        !summary.counts.ended || summary.cells_painted != target.painted.count()) {
        fail("inspect differs from painting");
    }
    if (width == 0 || height == 0) return;  // nothing to compare, however long the other side
    const std::uint64_t cell = target.painted.cell();
    const auto decoded = alone.bytes();
    // The saved cells named as changed are exactly the painted cells whose
    // bytes now differ from before.
    orvik5::PaintedCells changed;
    changed.reset_for(target.picture, cell);
    saved.for_each_changed(target.picture, [&](std::size_t offset) {
        changed.mark(offset % (width * 3) / 3 / cell, offset / (width * 3) / cell);
    });
    for (std::uint64_t cy = 0; cy < changed.rows(); ++cy) {
        for (std::uint64_t cx = 0; cx < changed.cols(); ++cx) {
            bool differs = false;
            for (std::uint64_t y = cy * cell; y < std::min((cy + 1) * cell, height); ++y) {
                const std::size_t at = static_cast<std::size_t>((y * width + cx * cell) * 3);
                const std::size_t n = static_cast<std::size_t>(std::min(cell, width - cx * cell) * 3);
                differs = differs || std::memcmp(picture.data() + at, before.data() + at, n) != 0;
            }
            if (changed.test(cx, cy) != differs) fail("the changed cells differ from the pictures");
        }
    }
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>((y * width + x) * 3);
            const bool painted = target.painted.test(x / cell, y / cell);
            const std::uint8_t* want = painted ? decoded.data() + at : before.data() + at;
            if (std::memcmp(picture.data() + at, want, 3) != 0) {
                fail("the composite differs", "pixel " + std::to_string(x) + ", " + std::to_string(y) +
                                                   (painted ? " (painted)" : " (not painted)"));
            }
            if (!painted && std::memcmp(decoded.data() + at, "\0\0\0", 3) != 0) {
                fail("decode_frame painted a cell outside the painted record");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < CONTROL_BYTES) return -1;  // not added to the corpus
    const unsigned control = data[0];
    const bool raw = control == RAW && raw_enabled();
    const unsigned selector = raw ? 7 : control & 7;
    const bool tiny = raw || (control & 0x08) != 0;
    const std::uint8_t head = (control & 0x10) != 0 ? 0xFF : 0x00;
    const bool vary_head = !raw && (control & 0x20) != 0;
    const std::uint64_t bound = (tiny ? MAX_TINY_SIDE : MAX_SIDE) + 1;
    const std::uint64_t width_selector = std::uint64_t{data[1]} << 8 | data[2];
    const std::uint64_t height_selector = std::uint64_t{data[3]} << 8 | data[4];
    std::uint64_t width = width_selector % bound;
    std::uint64_t height = height_selector % bound;
    if (!tiny && width_selector == 0xFFFF) {
        width = UINT64_MAX - height_selector;
        height = 0;
    } else if (!tiny && height_selector == 0xFFFF) {
        height = UINT64_MAX - width_selector;
        width = 0;
    }
    const std::uint8_t* rest = data + CONTROL_BYTES;
    std::size_t rest_size = size - CONTROL_BYTES;

    std::size_t header_size = 4;
    std::uint8_t hi = 0x01, lo = 0xA6;              // MODE_422
    if (selector >= 3 && selector <= 5) lo = 0xBC;  // MODE_444
    if (selector == 6) {
        if (rest_size < 2) return -1;
        hi = rest[0];
        lo = rest[1];
        rest += 2;
        rest_size -= 2;
    }
    if (selector == 7) header_size = 0;
    const bool no_tail = (control & 0x40) != 0;
    const bool tail = !raw && !no_tail && (selector != 7 || rest_size >= 12);
    const std::size_t tail_size = tail ? TAIL_BYTES : 0;

    // Header, input, tail, in a buffer of exactly the frame's size (an empty
    // vector grows to exactly the requested size), so that any read past its
    // end is caught.
    std::vector<std::uint8_t> frame;
    frame.resize(header_size + rest_size + tail_size);
    if (header_size != 0) {
        frame[0] = head;
        frame[1] = head;
        frame[2] = hi;
        frame[3] = lo;
    }
    if (rest_size != 0) std::memcpy(frame.data() + header_size, rest, rest_size);
    if (tail_size != 0) {
        std::memcpy(frame.data() + header_size + rest_size, tail_bytes().data(), tail_size);
    }

    const orvik5::DecodeResult first = orvik5::decode_frame(frame, width, height);
    check_result(first, frame, width, height);

    {
        const std::vector<std::uint8_t> copy(frame);
        const orvik5::DecodeResult again = orvik5::decode_frame(copy, width, height);
        if (!same_result(first, again)) fail("a second decode of the same frame differs");
    }

    {
        // Storage that holds garbage, as the host module hands it out: the
        // decoder must write every byte of the picture itself.
        std::vector<std::uint8_t> storage;
        auto allocate = [](void* context, std::size_t len) -> std::uint8_t* {
            auto& s = *static_cast<std::vector<std::uint8_t>*>(context);
            s.assign(len, 0xA5);
            return s.data();
        };
        const auto failure = orvik5::decode_frame_into(frame, width, height, allocate, &storage);
        if (failure.has_value() != first.failure.has_value() || (failure && *failure != *first.failure)) {
            fail("decoding into uninitialised storage fails differently");
        }
        const auto expected = first.bytes();
        if (!failure && (storage.size() != expected.size() ||
                         !std::equal(expected.begin(), expected.end(), storage.begin()))) {
            fail("a picture decoded into uninitialised storage differs");
        }
    }

    const fuzz_support::Outcome fast = outcome_of(first);
    expect_same("the portable build differs", fuzz_support::decode_portable(frame, width, height), fast);
    expect_same("the portable kernels differ",
                outcome_of(orvik5::decode_frame(frame, width, height, orvik5::Kernels::portable)), fast);
    expect_same("the reference kernels differ",
                outcome_of(orvik5::decode_frame(frame, width, height, orvik5::Kernels::reference)), fast);
    check_painted_onto(frame, width, height, first);

    if (vary_head && frame.size() >= 2) {
        // Bytes 0-1 are never read: other values give the same result.
        std::vector<std::uint8_t> other(frame);
        other[0] = static_cast<std::uint8_t>(~other[0]);
        other[1] = static_cast<std::uint8_t>(other[1] ^ 0x5A);
        const orvik5::DecodeResult varied = orvik5::decode_frame(other, width, height);
        if (!same_result(first, varied)) fail("header bytes 0-1 changed the result");
    }
    return 0;
}
