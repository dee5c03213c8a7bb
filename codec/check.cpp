#include "check.hpp"

namespace orvik5 {

// The failure itself is what is thrown: it holds no allocated memory.
void fail(FailureCode code, std::uint64_t value) { throw Failure{code, value}; }

void panic(FailureCode code, std::source_location where) { throw Failure::at(code, 0, 0, where); }

void panic_index(std::size_t len, std::size_t index, std::source_location where) {
    throw Failure::at(FailureCode::index_out_of_bounds, len, index, where);
}

}  // namespace orvik5
