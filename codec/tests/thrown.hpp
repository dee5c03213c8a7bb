// The failure that a call of the core throws, for tests of its checks.
#pragma once

#include <optional>

#include "failure.hpp"

namespace orvik5_test {

// The orvik5::Failure thrown by f(), or nothing when f returns.
template <typename F>
std::optional<orvik5::Failure> thrown(F&& f) {
    try {
        f();
    } catch (const orvik5::Failure& failure) {
        return failure;
    }
    return std::nullopt;
}

// The failure's code, value and index, without where it was detected.
inline std::optional<orvik5::Failure> without_place(std::optional<orvik5::Failure> f) {
    if (f) {
        f->file = nullptr;
        f->line = 0;
    }
    return f;
}

}  // namespace orvik5_test
