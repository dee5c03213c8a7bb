/*
 * Sorts a failure code into the kind the host reports and formats its text, both by a switch over
 * the code alone. The two switches are independent, so a new code needs a case in each.
 */
#include "failure.hpp"

#include <algorithm>
#include <cstdio>

namespace orvik5 {

FailureKind Failure::kind() const noexcept {
    switch (code) {
        case FailureCode::frame_too_short:
        case FailureCode::unknown_mode:
        case FailureCode::bitstream_too_short:
        case FailureCode::unknown_block_flag:
        case FailureCode::block_limit_exceeded: return FailureKind::value_error;
        case FailureCode::out_of_memory: return FailureKind::no_memory;
        // These leave the switch for the final return, so a value outside the enumeration also
        // counts as a panic.
        case FailureCode::capacity_overflow:
        case FailureCode::index_out_of_bounds:
        case FailureCode::internal: break;
    }
    return FailureKind::panic;
}

// The result owns its characters, so a view() of it is valid only while that object lives.
FailureMessage failure_message(const Failure& failure) noexcept {
    FailureMessage m;
    char* const text = m.text.data();
    // 96 bytes, terminator included. snprintf returns the untruncated length, so the size is
    // capped at 95: a result of 100 gives 95, a negative one 0.
    const std::size_t room = m.text.size();
    // %llu needs exactly this type, which std::uint64_t need not be.
    const auto value = static_cast<unsigned long long>(failure.value);
    // Stays 0 if no case matches, which leaves the message empty.
    int n = 0;
    // clang-format off
    switch (failure.code) {
        case FailureCode::frame_too_short:      n = std::snprintf(text, room, "codec_data too short (< 4 bytes)"); break;
        case FailureCode::unknown_mode:         n = std::snprintf(text, room, "unknown mode %llu", value); break;
        case FailureCode::bitstream_too_short:  n = std::snprintf(text, room, "codec_data too short for bitstream init"); break;
        case FailureCode::unknown_block_flag:   n = std::snprintf(text, room, "unknown block flag: %llu", value); break;
        case FailureCode::block_limit_exceeded: n = std::snprintf(text, room, "exceeded block limit without FRAME_END marker"); break;
        case FailureCode::out_of_memory:        n = std::snprintf(text, room, "out of memory"); break;
        case FailureCode::capacity_overflow:    n = std::snprintf(text, room, "capacity overflow"); break;
        // Length first, then index: value 5 and index 7 give "the len is 5 but the index is 7".
        case FailureCode::index_out_of_bounds:
            n = std::snprintf(text, room, "index out of bounds: the len is %llu but the index is %llu", value,
                              static_cast<unsigned long long>(failure.index));
            break;
        case FailureCode::internal:             n = std::snprintf(text, room, "unexpected internal failure"); break;
    }
    // clang-format on
    m.size = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), room - 1);
    return m;
}

}  // namespace orvik5
