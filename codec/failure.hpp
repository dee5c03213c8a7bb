// The closed list of ways a call of the decoder can fail.
//
// A failure is a code and at most two numbers; its message is made from them
// by `failure_message`, the one place where the messages are written. None of
// this allocates, so a failure can be reported when memory is exhausted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

namespace orvik5 {

enum class FailureCode : std::uint8_t {
    // A broken frame (ValueError in the host module).
    frame_too_short,       // fewer than 4 bytes
    unknown_mode,          // value: the mode word
    bitstream_too_short,   // fewer than 12 bytes
    unknown_block_flag,    // value: the flag
    block_limit_exceeded,  // no FRAME_END within the block limit
    // Memory for the picture or the tables could not be had (MemoryError).
    out_of_memory,
    // Internal failures (PanicException): the picture is beyond the address
    // range, or a check of the decoder's own invariants failed.
    capacity_overflow,
    index_out_of_bounds,  // value: the array's length, index: the index
    internal,             // anything else that should never happen
};

enum class FailureKind : std::uint8_t {
    value_error,  // a broken frame
    no_memory,    // allocation failed
    panic,        // an internal failure
};

struct Failure {
    FailureCode code;
    std::uint64_t value = 0;
    std::uint64_t index = 0;
    // Where an internal failure was detected (static storage); null otherwise.
    const char* file = nullptr;
    unsigned line = 0;

    FailureKind kind() const noexcept;
    bool operator==(const Failure&) const = default;

    // An internal failure, with where it was detected: the one way the core
    // and the host modules record a source location.
    static Failure at(FailureCode code, std::uint64_t value = 0, std::uint64_t index = 0,
                      std::source_location where = std::source_location::current()) noexcept {
        return {code, value, index, where.file_name(), static_cast<unsigned>(where.line())};
    }
};

// A failure's message, in a fixed buffer.
struct FailureMessage {
    std::array<char, 96> text{};
    std::size_t size = 0;

    std::string_view view() const noexcept { return {text.data(), size}; }
};

FailureMessage failure_message(const Failure& failure) noexcept;

}  // namespace orvik5
