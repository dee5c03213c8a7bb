// libFuzzer target for depth: one plain decode and the paint check of each
// input, on small pictures, through decoders on the process's tables (built
// once, for the whole run), so that it runs hundreds of times as fast as the
// differential target (decode_frame_fuzzer.cpp), which CI runs over the
// corpus that this one grows. The input layout is in harness.hpp, with
// pictures of up to MAX_SIDE pixels a side; the otherwise unused bits pick
// what each input is checked in:
//
//   bit 7 of byte 0          the plain decode through the reference
//                            kernels instead of the fast ones
//   width selector >> 13     the layout of the painted picture: 0-3 RGB,
//                            4 BGR, 5 RGBA, 6 BGRA, 7 L
//   height selector >> 14    the padding at the end of its rows: 0, 1, 3
//                            or 8 bytes
//
// For every input:
// - the paint check paints the frame (with other header bytes 0-1 when bit
//   5 is set: they are never read) through the fast kernels onto a picture
//   that holds other content, in the chosen layout, with saved cells. It
//   must succeed or fail with the one failure the frame calls for, and after
//   a failure leave the picture as it was. A frame that fails at the block
//   limit (every frame that runs out of data does: zero bits read as DCT
//   blocks) is checked no further, as its other walks would take as long;
// - the plain decode paints the frame onto a black picture, without saved
//   cells: what decode_frame gives. It must fail the same way, or else
//   every painted cell of the paint check holds its pixels (reordered into
//   the layout; L: the plain decode is made in L too) and every other byte
//   is as it was, and the saved cells named as changed are exactly the
//   painted cells whose bytes differ from before;
// - inspect walks the frame to the same failure, or to its end with the
//   same cells painted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "harness.hpp"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

using fuzz_support::describe;
using fuzz_support::fail;

constexpr std::uint64_t MAX_SIDE = 64;

struct LayoutChoice {
    orvik5::Layout layout;
    int from_rgb[4];  // the byte of the RGB pixel (L: of the L pixel) in each byte; 3: alpha
};

constexpr LayoutChoice LAYOUTS[8] = {
    {orvik5::Layout::rgb, {0, 1, 2, -1}}, {orvik5::Layout::rgb, {0, 1, 2, -1}}, {orvik5::Layout::rgb, {0, 1, 2, -1}},
    {orvik5::Layout::rgb, {0, 1, 2, -1}}, {orvik5::Layout::bgr, {2, 1, 0, -1}}, {orvik5::Layout::rgba, {0, 1, 2, 3}},
    {orvik5::Layout::bgra, {2, 1, 0, 3}}, {orvik5::Layout::l, {0, -1, -1, -1}},
};
constexpr std::size_t PADDING[4] = {0, 1, 3, 8};

// Of the mutants of an input without the tail, all but one in this many get
// the tail back.
constexpr unsigned NO_TAIL_KEPT = 4;

const std::unique_ptr<orvik5::Decoder>& shared_decoder() {
    static const std::unique_ptr<orvik5::Decoder> decoder = orvik5::Decoder::create_shared();
    if (!decoder) fail("no decoder on the process's tables");
    return decoder;
}

// A picture of the target's, with what it held before painting; one that
// holds other content keeps its painted cells' old pixels (so the target
// points into it: it stays where it is made).
struct Picture {
    std::vector<std::uint8_t> bytes, before;
    orvik5::SavedCells saved;
    orvik5::Target target;

    Picture(std::uint64_t width, std::uint64_t height, orvik5::Layout layout, std::size_t padding, bool prior) {
        const std::size_t stride = static_cast<std::size_t>(width) * orvik5::pixel_size(layout) + padding;
        // A side near 2^64 comes with the other side 0: no rows, or rows of no pixels.
        const std::size_t len = height == 0  ? 0
                                : width == 0 ? padding * static_cast<std::size_t>(height)
                                             : stride * height;
        bytes = prior ? fuzz_support::prior_content(len) : std::vector<std::uint8_t>(len);
        before = bytes;
        target.picture = orvik5::PictureView(bytes.empty() ? nullptr : bytes.data(), width, height, layout,
                                             width == 0 ? padding : stride);
        if (prior) target.saved = &saved;
    }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz_support::FuzzInput> input = fuzz_support::read_input(data, size, MAX_SIDE);
    if (!input) return -1;  // not added to the corpus
    const std::vector<std::uint8_t>& frame = input->frame;
    const std::uint64_t width = input->width, height = input->height;
    const bool huge = width > MAX_SIDE || height > MAX_SIDE;  // the other side is 0
    const LayoutChoice& choice = LAYOUTS[huge ? 0 : input->width_selector >> 13];
    const std::size_t padding = huge ? 0 : PADDING[input->height_selector >> 14];
    const bool grey = choice.layout == orvik5::Layout::l;
    orvik5::Decoder& decoder = *shared_decoder();

    // The paint check first: a frame that runs out of data fails at the
    // block limit after thousands of blocks of zero bits, and then the walk
    // with the saved cells put back is all there is to check here (the other
    // walks fail the same way, as the differential target checks).
    Picture painted(width, height, choice.layout, padding, true);
    const auto painted_failure = input->vary_head ? decoder.paint(fuzz_support::varied_head(frame), painted.target)
                                                  : decoder.paint(frame, painted.target);
    fuzz_support::check_failure(painted_failure, frame);
    if (painted_failure && painted.bytes != painted.before) fail("a failed frame left the picture changed");
    if (painted_failure && painted_failure->code == orvik5::FailureCode::block_limit_exceeded) return 0;

    // The plain decode: a black picture painted, no cells saved.
    Picture plain(width, height, grey ? orvik5::Layout::l : orvik5::Layout::rgb, 0, false);
    const auto failure =
        decoder.paint(frame, plain.target, input->free_bit ? orvik5::Kernels::reference : orvik5::Kernels::fast);
    if (painted_failure != failure) {
        fail("painting onto a picture fails differently",
             (painted_failure ? describe(*painted_failure) : "no failure") + " instead of " +
                 (failure ? describe(*failure) : "no failure"));
    }

    orvik5::FrameSummary summary;
    if (decoder.inspect(frame, width, height, summary).has_value() || summary.failure != failure) {
        fail("inspect fails differently", summary.failure ? describe(*summary.failure) : "no failure");
    }
    if (failure) return 0;
    if (!summary.counts.ended || summary.cells_painted != painted.target.painted.count() ||
        summary.cells_painted != plain.target.painted.count()) {
        fail("inspect differs from painting");
    }
    if (width == 0 || height == 0) {
        if (painted.bytes != painted.before) fail("a picture of no pixels changed");
        return 0;
    }

    const orvik5::PictureView& view = painted.target.picture;
    const std::size_t px = view.pixel_size, stride = view.row_stride;
    const std::size_t plain_px = plain.target.picture.pixel_size, plain_stride = plain.target.picture.row_stride;
    const std::uint64_t cell = painted.target.painted.cell();

    // The saved cells named as changed are exactly the painted cells whose
    // bytes now differ from before.
    orvik5::PaintedCells changed;
    changed.reset_for(view, cell);
    painted.saved.for_each_changed(
        view, [&](std::size_t offset) { changed.mark(offset % stride / px / cell, offset / stride / cell); });
    for (std::uint64_t cy = 0; cy < changed.rows(); ++cy) {
        for (std::uint64_t cx = 0; cx < changed.cols(); ++cx) {
            bool differs = false;
            const std::size_t n = static_cast<std::size_t>(std::min(cell, width - cx * cell)) * px;
            for (std::uint64_t y = cy * cell; y < std::min((cy + 1) * cell, height); ++y) {
                const std::size_t at = static_cast<std::size_t>(y * stride + cx * cell * px);
                differs = differs || std::memcmp(painted.bytes.data() + at, painted.before.data() + at, n) != 0;
            }
            if (changed.test(cx, cy) != differs) fail("the changed cells differ from the pictures");
        }
    }

    // Every byte: a painted cell's from the plain decode, reordered, the
    // rest (padding too) as it was; the plain decode black outside the
    // painted cells.
    for (std::uint64_t y = 0; y < height; ++y) {
        for (std::uint64_t x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y * stride + x * px);
            const std::size_t from = static_cast<std::size_t>(y * plain_stride + x * plain_px);
            const bool is_painted = painted.target.painted.test(x / cell, y / cell);
            if (is_painted != plain.target.painted.test(x / cell, y / cell)) fail("the painted records differ");
            for (std::size_t i = 0; i < px; ++i) {
                const int c = choice.from_rgb[i];
                const std::uint8_t want = !is_painted ? painted.before[at + i]
                                          : c == 3    ? std::uint8_t{0xFF}
                                                      : plain.bytes[from + static_cast<std::size_t>(c)];
                if (painted.bytes[at + i] != want) {
                    fail("the composite differs", "pixel " + std::to_string(x) + ", " + std::to_string(y) + " byte " +
                                                      std::to_string(i) +
                                                      (is_painted ? " (painted)" : " (not painted)"));
                }
            }
            if (!is_painted) {
                for (std::size_t i = 0; i < plain_px; ++i) {
                    if (plain.bytes[from + i] != 0) fail("a cell outside the painted record was painted");
                }
            }
        }
        const std::size_t pad = static_cast<std::size_t>(y * stride + width * px);
        if (!std::equal(painted.bytes.begin() + static_cast<std::ptrdiff_t>(pad),
                        painted.bytes.begin() + static_cast<std::ptrdiff_t>(pad + padding),
                        painted.before.begin() + static_cast<std::ptrdiff_t>(pad))) {
            fail("a row's padding changed");
        }
    }
    return 0;
}

// libFuzzer's own mutations, except that an input without the tail (bit 6)
// mostly gives mutants with it. Most mutants of a frame that ends where its
// data ends run out of data, and each of those decodes zero bits up to the
// block limit, 4097 macroblocks, a hundred times as long as another input:
// left alone they took most of the time. The inputs themselves stay in the
// corpus, and every fourth mutant still ends where its data ends.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned seed) {
    const bool no_tail = size > 0 && data[0] != fuzz_support::RAW && (data[0] & 0x40) != 0;
    size = LLVMFuzzerMutate(data, size, max_size);
    if (no_tail && size > 0 && seed % NO_TAIL_KEPT != 0) data[0] = static_cast<std::uint8_t>(data[0] & ~0x40u);
    return size;
}
