// libFuzzer target for the decoding core, driven without an interpreter.
//
// The input layout is in harness.hpp (pictures of up to 300 pixels a side
// here). This is the differential target: every kernel set and both builds
// on each input, so it is slow (a fresh decoder, with its tables, for each
// of its decodes); it runs over the corpus in CI and at each merge, while
// paint_frame_fuzzer.cpp, one decode and the paint check on small pictures,
// is the one to fuzz for long.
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
// the picture as it was; so too onto pictures of the other pixel layouts,
// which must hold decode_frame's bytes reordered (L: the same through the
// fast and the reference kernels).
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
#include "harness.hpp"
#include "outcome.hpp"

namespace {

using fuzz_support::describe;
using fuzz_support::fail;
using fuzz_support::prior_content;

constexpr std::uint64_t MAX_SIDE = 300;

void check_result(const orvik5::DecodeResult& r, const std::vector<std::uint8_t>& frame, std::uint64_t width,
                  std::uint64_t height) {
    fuzz_support::check_failure(r.failure, frame);
    if (r.ok()) {
        const std::uint64_t want = width * height * 3;  // no wrap: one side is at most 300 or 0
        if (r.size != want || r.bytes().size() != want) {
            fail("picture of the wrong size",
                 std::to_string(r.size) + " bytes for " + std::to_string(width) + " x " + std::to_string(height));
        }
        if (want != 0 && r.picture == nullptr) fail("non-empty picture without storage");
    } else if (r.picture != nullptr || r.size != 0) {
        fail("failure that still carries a picture");
    }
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
    orvik5::Target target{orvik5::PictureView(picture.data(), width, height), {}, &saved};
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

// Paints the frame onto pictures of the other layouts, through a decoder on
// the process's tables, with rows padded: in BGR and RGBA every painted
// pixel is decode_frame's reordered (alpha 255) and every other keeps its
// bytes; L is the same through the fast and the reference kernels; a frame
// that fails leaves each picture as it was.
void check_layouts(const std::vector<std::uint8_t>& frame, std::uint64_t width, std::uint64_t height,
                   const orvik5::DecodeResult& alone) {
    static const std::unique_ptr<orvik5::Decoder> decoder = orvik5::Decoder::create_shared();
    if (!decoder) fail("no decoder on the process's tables");
    if (width * height > 20 * 20 * 20 || width == 0 || height == 0) return;
    struct Order {
        orvik5::Layout layout;
        int from_rgb[4];  // the RGB byte of each byte of the pixel; 3: alpha
    };
    const Order orders[] = {{orvik5::Layout::bgr, {2, 1, 0, -1}}, {orvik5::Layout::rgba, {0, 1, 2, 3}}};
    const auto decoded = alone.bytes();
    for (const Order& o : orders) {
        const std::size_t size = orvik5::pixel_size(o.layout), stride = width * size + 3;
        const std::vector<std::uint8_t> before = prior_content(static_cast<std::size_t>(stride * height));
        std::vector<std::uint8_t> picture(before);
        orvik5::SavedCells saved;
        orvik5::Target target{orvik5::PictureView(picture.data(), width, height, o.layout, stride), {}, &saved};
        const auto failure = decoder->paint(frame, target);
        if (failure.has_value() != !alone.ok()) fail("a layout fails differently", failure ? describe(*failure) : "");
        if (failure) {
            if (picture != before) fail("a failed frame left a layout's picture changed");
            continue;
        }
        const std::uint64_t cell = target.painted.cell();
        for (std::uint64_t y = 0; y < height; ++y) {
            for (std::uint64_t x = 0; x < width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y * stride + x * size);
                const bool painted = target.painted.test(x / cell, y / cell);
                for (std::size_t i = 0; i < size; ++i) {
                    const std::uint8_t want = !painted ? before[at + i]
                                              : o.from_rgb[i] == 3
                                                  ? 0xFF
                                                  : decoded[static_cast<std::size_t>((y * width + x) * 3) +
                                                            static_cast<std::size_t>(o.from_rgb[i])];
                    if (picture[at + i] != want)
                        fail("a layout is not RGB reordered", std::to_string(x) + ", " + std::to_string(y));
                }
            }
        }
    }
    std::vector<std::uint8_t> grey[2];
    const orvik5::Kernels sets[2] = {orvik5::Kernels::fast, orvik5::Kernels::reference};
    for (int k = 0; k < 2; ++k) {
        const std::size_t stride = width + 5;
        grey[k] = prior_content(static_cast<std::size_t>(stride * height));
        const std::vector<std::uint8_t> before = grey[k];
        orvik5::SavedCells saved;
        orvik5::Target target{
            orvik5::PictureView(grey[k].data(), width, height, orvik5::Layout::l, stride), {}, &saved};
        if (decoder->paint(frame, target, sets[k]) && grey[k] != before) fail("a failed frame left L changed");
    }
    if (grey[0] != grey[1]) fail("L differs between the fast and the reference kernels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz_support::FuzzInput> input = fuzz_support::read_input(data, size, MAX_SIDE);
    if (!input) return -1;  // not added to the corpus
    const std::vector<std::uint8_t>& frame = input->frame;
    const std::uint64_t width = input->width, height = input->height;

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
        if (!failure &&
            (storage.size() != expected.size() || !std::equal(expected.begin(), expected.end(), storage.begin()))) {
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
    check_layouts(frame, width, height, first);

    if (input->vary_head) {
        // Bytes 0-1 are never read: other values give the same result.
        const orvik5::DecodeResult varied = orvik5::decode_frame(fuzz_support::varied_head(frame), width, height);
        if (!same_result(first, varied)) fail("header bytes 0-1 changed the result");
    }
    return 0;
}
