// Which kernel set a frame walk uses: the block decoders and painters that
// turn each block into the cell's pixels. All give the same bytes.
#pragma once

#include <cstdint>

namespace orvik5 {

// `fast`: the fast kernels with the processor's best instructions (AVX2
// where it has them); `portable`: the fast kernels in plain C++;
// `reference`: the plain block decoders, which the others are tested
// against.
enum class Kernels : std::uint8_t { fast, portable, reference };

}  // namespace orvik5
