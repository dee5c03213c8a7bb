/*
 * Primes a reader: the first word fills the window, the next waits behind it.
 */
#include "bitreader.hpp"

namespace orvik5 {

BitReader BitReader::make(std::span<const std::uint8_t> data, std::size_t start) noexcept {
    BitReader r;
    r.data = data;
    r.pos = start;
    r.window = r.load_word();
    r.next_word = r.load_word();
    r.next_bits = 32;
    return r;
}

}  // namespace orvik5
