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
    int code = -1;  // FailureCode as a number when !ok
    std::uint64_t value = 0;
    std::vector<std::uint8_t> picture;

    bool operator==(const Outcome&) const = default;
};

// decode_frame of the core built without the AVX2 kernels (the portable
// walk), in its own namespace.
Outcome decode_portable(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height);

std::string describe(const Outcome& o);

}  // namespace fuzz_support
