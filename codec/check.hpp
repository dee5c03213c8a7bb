// Internal checks of the decoding core.
//
// Every table and buffer access whose index is not evident from its type goes
// through `checked_at`. A failed check never touches memory: it throws
// `Panic`, which the frame driver turns into a failure of the call. With the
// built-in tables no input reaches a failing check; in the hot loops the
// indices have types or masks that let the compiler drop the comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>

namespace orvik5 {

// An internal failure: a broken invariant of the decoder itself, or a
// request the decoder cannot represent (a picture beyond the address range).
struct Panic {
    std::string message;
    std::source_location where;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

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
