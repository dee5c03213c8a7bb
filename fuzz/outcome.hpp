// The result of one decode, in plain standard types, so that decoders built
// in different namespaces (see CMakeLists.txt) can be compared.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace fuzz_support {

struct Outcome {
    bool ok = false;
    int kind = -1;  // FailureKind as a number when !ok
    std::string message;
    std::vector<std::uint8_t> picture;

    bool operator==(const Outcome&) const = default;
};

// decode_frame of the core built without the AVX2 kernels (the portable
// walk), in its own namespace.
Outcome decode_portable(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height);

// The frame walk written out over the core's reference block decoders
// (BitReader, read_vq_header, vq_decompress, decompress_dct), which the fast
// walk must match bit for bit and byte for byte.
Outcome decode_reference(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height);

std::string describe(const Outcome& o);

}  // namespace fuzz_support
