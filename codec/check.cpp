#include "check.hpp"

namespace orvik5 {

// The failure itself is what is thrown: it holds no allocated memory.
void fail(FailureCode code, std::uint64_t value) { throw Failure{code, value}; }

void panic(FailureCode code, std::source_location where) {
    throw Failure{code, 0, 0, where.file_name(), static_cast<unsigned>(where.line())};
}

void panic_index(std::size_t len, std::size_t index, std::source_location where) {
    throw Failure{FailureCode::index_out_of_bounds, len, index, where.file_name(),
                  static_cast<unsigned>(where.line())};
}

}  // namespace orvik5
