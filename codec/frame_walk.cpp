#include "frame_walk.hpp"

namespace orvik5 {
namespace {

void walk_portable(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target) {
    BlockWalk<FastKernels<PortableSimd>>(t, frame, mode, target).run();
}

#if ORVIK5_AVX2
ORVIK5_TARGET_AVX2 void walk_avx2(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode,
                                  Target& target) {
    BlockWalk<FastKernels<Avx2Simd>>(t, frame, mode, target).run();
}
#endif

void count_portable(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode,
                    Target& target, FrameCounts& counts) {
    BlockWalk<FastKernels<PortableSimd>, false>(t, frame, mode, target, &counts).run();
}

#if ORVIK5_AVX2
ORVIK5_TARGET_AVX2 void count_avx2(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode,
                                   Target& target, FrameCounts& counts) {
    BlockWalk<FastKernels<Avx2Simd>, false>(t, frame, mode, target, &counts).run();
}
#endif

}  // namespace

void count_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode,
                 Target& target, FrameCounts& counts, Kernels kernels) {
    switch (kernels) {
        case Kernels::fast:
#if ORVIK5_AVX2
            if (cpu_has_avx2()) {
                count_avx2(tables, frame, mode, target, counts);
                return;
            }
#endif
            count_portable(tables, frame, mode, target, counts);
            return;
        case Kernels::portable:
            count_portable(tables, frame, mode, target, counts);
            return;
        case Kernels::reference:
            BlockWalk<ReferenceKernels, false>(tables, frame, mode, target, &counts).run();
            return;
    }
}

void walk_frame(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode,
                Target& target, Kernels kernels) {
    switch (kernels) {
        case Kernels::fast:
#if ORVIK5_AVX2
            if (cpu_has_avx2()) {
                walk_avx2(tables, frame, mode, target);
                return;
            }
#endif
            walk_portable(tables, frame, mode, target);
            return;
        case Kernels::portable:
            walk_portable(tables, frame, mode, target);
            return;
        case Kernels::reference:
            BlockWalk<ReferenceKernels>(tables, frame, mode, target).run();
            return;
    }
}

}  // namespace orvik5
