// What a frame walk is asked and what it tells: which kernel set it uses
// (the block decoders and painters that turn each block into the cell's
// pixels; all give the same bytes), and what a walk that paints nothing
// counts.
#pragma once

#include <array>
#include <cstdint>

namespace orvik5 {

// `fast`: the fast kernels with the processor's best instructions (AVX2
// where it has them); `portable`: the fast kernels in plain C++;
// `reference`: the plain block decoders, which the others are tested
// against.
enum class Kernels : std::uint8_t { fast, portable, reference };

// What a walk of a frame meets, counted by a walk that paints nothing.
struct FrameCounts {
    std::array<std::uint64_t, 16> blocks{};  // the blocks of each flag (FRAME_END is not a block)
    std::uint64_t outside = 0;               // blocks at explicit positions outside the grid
    std::uint64_t past_end = 0;              // blocks at the running position after it ran past the grid's last cell
    bool ended = false;                      // the walk reached FRAME_END
};

}  // namespace orvik5
