// Compiled with -Dorvik5=orvik5_portable -DORVIK5_NO_AVX2, together with a
// second copy of the core's sources, so that the fuzz target holds both the
// run-time dispatched decoder and the portable one.
#include "decoder.hpp"
#include "outcome.hpp"

#include <string>

namespace fuzz_support {

Outcome decode_portable(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height) {
    const orvik5::DecodeResult r = orvik5::decode_frame(data, width, height);
    Outcome o;
    o.ok = r.ok();
    if (r.ok()) {
        o.picture.assign(r.bytes().begin(), r.bytes().end());
    } else {
        o.code = static_cast<int>(r.failure->code);
        o.value = r.failure->value;
    }
    return o;
}

std::string describe(const Outcome& o) {
    if (o.ok) return "a picture of " + std::to_string(o.picture.size()) + " bytes";
    return "failure " + std::to_string(o.code) + " (" + std::to_string(o.value) + ")";
}

}  // namespace fuzz_support
