// The frame walk onto one pixel format, with the kernel set that a decode
// asks for: compiled once per layout, each in a file of its own
// (frame_walk_<layout>.cpp), as these walks are most of the core's code and
// of its build time, and so build side by side.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>

#include "frame_walk.hpp"

namespace orvik5 {

namespace walk_detail {

template <typename Format>
void walk_portable(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target) {
    BlockWalk<FastKernels<PortableIsa, Format>>(t, frame, mode, target).run();
}

#if ORVIK5_AVX2
template <typename Format>
ORVIK5_TARGET_AVX2 void walk_avx2(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode,
                                  Target& target) {
    BlockWalk<FastKernels<Avx2Isa, Format>>(t, frame, mode, target).run();
}
#endif

#if ORVIK5_SIMD128
template <typename Format>
void walk_simd128(const DecoderTables& t, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target) {
    BlockWalk<FastKernels<Simd128Isa, Format>>(t, frame, mode, target).run();
}
#endif

template <typename Format>
void walk_with(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
               Kernels kernels) {
    switch (kernels) {
        case Kernels::fast:
#if ORVIK5_SIMD128
            walk_simd128<Format>(tables, frame, mode, target);
            return;
#endif
#if ORVIK5_AVX2
            if (cpu_has_avx2()) {
                walk_avx2<Format>(tables, frame, mode, target);
                return;
            }
#endif
            walk_portable<Format>(tables, frame, mode, target);
            return;
        case Kernels::portable: walk_portable<Format>(tables, frame, mode, target); return;
        case Kernels::reference: BlockWalk<ReferenceKernels<Format>>(tables, frame, mode, target).run(); return;
    }
}

}  // namespace walk_detail

template <typename Format>
void walk_as(const DecoderTables& tables, std::span<const std::uint8_t> frame, std::uint16_t mode, Target& target,
             Kernels kernels) {
#ifdef ORVIK5_ONE_LAYOUT
    // A build for one layout has the walk onto it alone (walk_frame asks
    // for no other): the other layouts' files hold nothing but a failure.
    if constexpr (!std::is_same_v<Format, ORVIK5_ONE_LAYOUT>) {
        panic(FailureCode::internal);
    } else {
        walk_detail::walk_with<Format>(tables, frame, mode, target, kernels);
    }
#else
    walk_detail::walk_with<Format>(tables, frame, mode, target, kernels);
#endif
}

}  // namespace orvik5
