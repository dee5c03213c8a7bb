// x86-64 builds also carry AVX2 versions of the hot kernels, chosen at run
// time; ORVIK5_NO_AVX2 leaves them out (to test the portable path).
#pragma once

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(ORVIK5_NO_AVX2)
#define ORVIK5_AVX2 1
#define ORVIK5_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#include <immintrin.h>
#else
#define ORVIK5_AVX2 0
#endif

namespace orvik5 {

#if ORVIK5_AVX2
// True when the processor and the system support AVX2 and BMI2.
inline bool cpu_has_avx2() noexcept {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("bmi");
}
#endif

}  // namespace orvik5
