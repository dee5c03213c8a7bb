// Internal checks of the decoding core.
//
// Every table and buffer access whose index is not evident from its type goes
// through `checked_at`. A failed check never touches memory: it throws the
// failure, which `Decoder::paint` returns to its caller. With the built-in
// tables no input reaches a failing check; in the hot loops the indices have
// types or masks that let the compiler drop the comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "failure.hpp"

namespace orvik5 {

// Ends the call with a failure of the frame or of the decoder itself.
[[noreturn]] void fail(FailureCode code, std::uint64_t value = 0);

[[noreturn]] void panic(FailureCode code, std::source_location where = std::source_location::current());

[[noreturn]] void panic_index(std::size_t len, std::size_t index,
                              std::source_location where = std::source_location::current());

// arr[index] after comparing index with the array's length.
template <typename Array>
constexpr decltype(auto) checked_at(Array& arr, std::size_t index,
                                    std::source_location where = std::source_location::current()) {
    if (index >= std::size(arr)) [[unlikely]] {
        panic_index(std::size(arr), index, where);
    }
    return arr[index];
}

}  // namespace orvik5
