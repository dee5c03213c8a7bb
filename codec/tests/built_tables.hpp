// The colour conversion's and the transform's fixed tables as values, built
// the way a decoder builds them, for the tests that need them alone.
#pragma once

#include "color.hpp"
#include "idct.hpp"

namespace orvik5_test {

inline orvik5::RangeLimit built_range_limit() {
    orvik5::RangeLimit t;
    orvik5::build_range_limit(t);
    return t;
}

inline orvik5::ColorLuts built_color_luts() {
    orvik5::ColorLuts t;
    orvik5::build_color_luts(t);
    return t;
}

}  // namespace orvik5_test
