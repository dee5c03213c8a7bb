// Compiled with -Dorvik5=orvik5_portable -DORVIK5_NO_AVX2, together with a
// second copy of the core's sources, so that the fuzz target holds both the
// run-time dispatched decoder and the portable one.
#include "lib.hpp"
#include "outcome.hpp"

namespace fuzz_support {

Outcome decode_portable(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height) {
    const orvik5::DecodeResult r = orvik5::decode_frame(data, width, height);
    Outcome o;
    o.ok = r.ok();
    if (r.ok()) {
        o.picture.assign(r.bytes().begin(), r.bytes().end());
    } else {
        o.kind = static_cast<int>(r.failure->kind);
        o.message = r.failure->message;
    }
    return o;
}

}  // namespace fuzz_support
