/*
 * Fills the decoder's tables and turns the run-time choices of kernel set and pixel layout into
 * one concrete walk over a frame. The tables must be built before either walk, which then only
 * reads them. Counting picks its BlockWalk here and fixes the format, while painting first
 * resolves the layout to a type and leaves the kernel choice to walk_as.
 */
#include "frame_walk.hpp"

#include <type_traits>

namespace orvik5 {

void build_decoder_tables(DecoderTables& t) {
    t.quant_422 = {build_quant_table(QUANT_LUMA_422, 16), build_quant_table(QUANT_CHROMA, 16),
                   build_quant_table(QUANT_LUMA_LOW, 16), build_quant_table(QUANT_CHROMA_LOW, 16)};
    t.quant_444 = t.quant_422;
    // Only slot 0, the normal luma, differs between the modes; slots 1 to 3 stay as copied. This
    // must precede the loop, which derives zigzag_444 from these tables.
    t.quant_444[0] = build_quant_table(QUANT_LUMA_444, 16);
    for (std::size_t i = 0; i < 4; ++i) {
        t.zigzag_422[i] = zigzag_quant(t.quant_422[i]);
        t.zigzag_444[i] = zigzag_quant(t.quant_444[i]);
    }
    build_huffman_tables(t.huffman);
    // Takes the Huffman tables as input, so they must be built first.
    builtin_entropy_lookups(t.entropy, t.huffman, t.scratch);
    build_range_limit(t.range_limit);
    build_color_luts(t.color_luts);
}

namespace {

// The counting walks paint nothing: their pixel format is of no matter.
void count_portable(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
                    FrameCounts& counts) {
    BlockWalk<FastKernels<PortableIsa, RgbFormat>, false>(t, frame, mode, target, &counts).run();
}

#if ORVIK5_AVX2
// Must run only once cpu_has_avx2() has returned true, or the processor may meet instructions it
// lacks.
ORVIK5_TARGET_AVX2 void count_avx2(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode,
                                   Target& target, FrameCounts& counts) {
    BlockWalk<FastKernels<Avx2Isa, RgbFormat>, false>(t, frame, mode, target, &counts).run();
}
#endif

}  // namespace

void count_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
                 FrameCounts& counts, Kernels kernels) {
    switch (kernels) {
        case Kernels::fast:
#if ORVIK5_AVX2
            if (cpu_has_avx2()) {
                count_avx2(tables, frame, mode, target, counts);
                return;
            }
#endif
            // Reached when AVX2 is not compiled in or the processor lacks it.
            count_portable(tables, frame, mode, target, counts);
            return;
        case Kernels::portable: count_portable(tables, frame, mode, target, counts); return;
        case Kernels::reference:
            BlockWalk<ReferenceKernels<RgbFormat>, false>(tables, frame, mode, target, &counts).run();
            return;
    }
}

void walk_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
                Kernels kernels) {
#ifdef ORVIK5_ONE_LAYOUT
    // A build for one layout (the WebAssembly module's RGBA): the walk is
    // made for it alone, a fifth of the code.
    using Format = ORVIK5_ONE_LAYOUT;
    bool same = false;
    with_format(target.picture.layout, [&](auto format) { same = std::is_same_v<decltype(format), Format>; });
    // Stops before any cell is written, since Format fixes the bytes per pixel used to address the
    // picture.
    if (!same) panic(FailureCode::internal);
    walk_as<Format>(tables, frame, mode, target, kernels);
#else
    with_format(target.picture.layout,
                [&](auto format) { walk_as<decltype(format)>(tables, frame, mode, target, kernels); });
#endif
}

}  // namespace orvik5
