// Test-side bitstream writer and reference Huffman codes.
//
// BitWriter produces streams the way BitReader takes them: bits are packed
// most significant first into 32-bit words, and each word is stored
// little-endian. The Huffman helpers build the four standard baseline codes
// from their count and symbol lists (canonical assignment, T.81 Annex C),
// independently of the decoder's own tables, so tests can write DCT blocks
// symbolically and cross-check the decoder's lookup tables.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bitreader.hpp"

namespace orvik5_test {

enum class Code { dc_luma, ac_luma, dc_chroma, ac_chroma };

struct CodeWord {
    std::uint32_t code;
    unsigned length;
    std::uint8_t symbol;
};

// Number of codes of each length 1..16 (entry 0 unused).
inline const std::array<unsigned, 17>& code_counts(Code c) {
    static const std::array<unsigned, 17> dc_luma = {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    static const std::array<unsigned, 17> dc_chroma = {0, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    static const std::array<unsigned, 17> ac_luma = {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125};
    static const std::array<unsigned, 17> ac_chroma = {0, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119};
    switch (c) {
        case Code::dc_luma: return dc_luma;
        case Code::dc_chroma: return dc_chroma;
        case Code::ac_luma: return ac_luma;
        case Code::ac_chroma: return ac_chroma;
    }
    throw std::logic_error("bad code");
}

// Symbols in canonical order. The DC codes carry the sizes 0..11. The AC
// codes list their codes of up to 15 bits explicitly; the 16-bit codes carry
// every remaining (run, size) symbol in ascending order.
inline std::vector<std::uint8_t> code_symbols(Code c) {
    if (c == Code::dc_luma || c == Code::dc_chroma) {
        std::vector<std::uint8_t> v;
        for (std::uint8_t s = 0; s < 12; ++s) v.push_back(s);
        return v;
    }
    std::vector<std::uint8_t> head;
    if (c == Code::ac_luma) {
        head = {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13,
                0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42,
                0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82};
    } else {
        head = {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
                0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
                0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1};
    }
    std::array<bool, 256> used{};
    for (auto s : head) used[s] = true;
    std::vector<std::uint8_t> v = head;
    for (unsigned s = 0; s < 256; ++s) {
        const bool valid = s == 0x00 || s == 0xF0 || ((s & 15) >= 1 && (s & 15) <= 10);
        if (valid && !used[s]) v.push_back(static_cast<std::uint8_t>(s));
    }
    return v;
}

// The canonical code: consecutive values within a length, and the first
// code of each length is the previous length's next value shifted left.
inline std::vector<CodeWord> canonical_code(Code c) {
    const auto& counts = code_counts(c);
    const auto symbols = code_symbols(c);
    std::vector<CodeWord> words;
    std::uint32_t code = 0;
    std::size_t k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned i = 0; i < counts[len]; ++i) words.push_back({code++, len, symbols.at(k++)});
        code <<= 1;
    }
    if (k != symbols.size()) throw std::logic_error("counts and symbols disagree");
    return words;
}

inline CodeWord code_for(Code c, std::uint8_t symbol) {
    for (const auto& w : canonical_code(c)) {
        if (w.symbol == symbol) return w;
    }
    throw std::logic_error("symbol without a code");
}

// Size category of a coefficient value: the bit length of its magnitude.
inline unsigned value_size(std::int32_t v) {
    std::uint32_t m = v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v);
    unsigned s = 0;
    while (m != 0) {
        ++s;
        m >>= 1;
    }
    return s;
}

class BitWriter {
public:
    // Appends the low n bits of value, most significant first.
    BitWriter& put(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) bits_.push_back(((value >> i) & 1) != 0);
        return *this;
    }
    // Appends a string of '0' and '1'; spaces and other characters are skipped.
    BitWriter& put(std::string_view s) {
        for (char ch : s) {
            if (ch == '0' || ch == '1') bits_.push_back(ch == '1');
        }
        return *this;
    }
    BitWriter& fill(bool bit, std::size_t n) {
        bits_.insert(bits_.end(), n, bit);
        return *this;
    }
    BitWriter& append(const BitWriter& other) {
        bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end());
        return *this;
    }

    // A Huffman code of one of the standard tables.
    BitWriter& symbol(Code c, std::uint8_t sym) {
        const CodeWord w = code_for(c, sym);
        return put(w.code, w.length);
    }
    // The size bits of a value as the JPEG extension rule reads them back
    // (nothing for 0): v itself when positive, v - 1 in two's complement
    // when negative.
    BitWriter& value_bits(std::int32_t v) {
        const unsigned s = value_size(v);
        if (s == 0) return *this;
        const std::uint32_t bits = v > 0 ? static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v - 1);
        return put(bits, s);
    }
    // A DC difference: its size through the DC code, then the size bits.
    BitWriter& dc(Code dc_code, std::int32_t diff) {
        symbol(dc_code, static_cast<std::uint8_t>(value_size(diff)));
        return value_bits(diff);
    }
    // An AC coefficient after `run` zeros (run 0..15, value non-zero).
    BitWriter& ac(Code ac_code, unsigned run, std::int32_t v) {
        symbol(ac_code, static_cast<std::uint8_t>(run << 4 | value_size(v)));
        return value_bits(v);
    }
    BitWriter& eob(Code ac_code) { return symbol(ac_code, 0x00); }

    std::size_t size() const { return bits_.size(); }

    // The stream as bytes: whole 32-bit words, little-endian, the last word
    // filled up with zero bits, followed by `pad_words` zero words.
    std::vector<std::uint8_t> bytes(std::size_t pad_words = 0) const {
        std::vector<std::uint8_t> out;
        const std::size_t words = (bits_.size() + 31) / 32 + pad_words;
        for (std::size_t w = 0; w < words; ++w) {
            std::uint32_t word = 0;
            for (std::size_t i = 0; i < 32; ++i) {
                const std::size_t b = 32 * w + i;
                if (b < bits_.size() && bits_[b]) word |= 1u << (31 - i);
            }
            for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
        return out;
    }

private:
    std::vector<bool> bits_;
};

// Block writers of the frame walk's streams.

// A VQ header entry with a new Y, Cb, Cr colour for `slot`, or one that
// takes the slot's cached colour.
inline BitWriter& vq_new(BitWriter& w, unsigned slot, std::uint32_t ycbcr) {
    return w.put(1, 1).put(slot, 2).put(ycbcr, 24);
}
inline BitWriter& vq_cached(BitWriter& w, unsigned slot) { return w.put(0, 1).put(slot, 2); }

// A DC-only block: its code, its difference and an end-of-block.
inline BitWriter& dc_block(BitWriter& w, bool luma, std::int32_t diff) {
    return w.dc(luma ? Code::dc_luma : Code::dc_chroma, diff).eob(luma ? Code::ac_luma : Code::ac_chroma);
}

// A block flag, with the cell position of the explicit kinds.
inline BitWriter& flag(BitWriter& w, unsigned f) { return w.put(f, 4); }
inline BitWriter& flag_at(BitWriter& w, unsigned f, unsigned x, unsigned y) { return w.put(f, 4).put(x, 8).put(y, 8); }

// A valid block of random coefficients: a DC difference of up to 11 bits,
// then, unless `dc_only`, runs of zeros (some of sixteen) and values of up
// to 10 bits, ending with an end of block or at the last coefficient.
template <typename Rng>
BitWriter& random_block(BitWriter& w, Rng& rng, bool luma, bool dc_only) {
    const Code dc_code = luma ? Code::dc_luma : Code::dc_chroma;
    const Code ac_code = luma ? Code::ac_luma : Code::ac_chroma;
    auto value = [&](unsigned max_size) {
        const unsigned size = 1 + static_cast<unsigned>(rng() % max_size);
        const std::int32_t magnitude = static_cast<std::int32_t>((1u << (size - 1)) + rng() % (1u << (size - 1)));
        return rng() % 2 ? magnitude : -magnitude;
    };
    w.dc(dc_code, rng() % 8 == 0 ? 0 : value(11));
    if (dc_only) return w.eob(ac_code);
    unsigned k = 1;  // zig-zag index of the next coefficient
    const unsigned density = 1 + static_cast<unsigned>(rng() % 4);
    while (k < 64) {
        if (rng() % 16 == 0) return w.eob(ac_code);
        if (k + 16 < 64 && rng() % 12 == 0) {
            w.symbol(ac_code, 0xF0);
            k += 16;
            continue;
        }
        const unsigned run = static_cast<unsigned>(rng() % (4 * density)) % std::min(16u, 64 - k);
        w.ac(ac_code, run, value(rng() % 4 == 0 ? 10 : 4));
        k += run + 1;
    }
    return w;
}

// Row-major position of the k-th coefficient in zig-zag order: the
// anti-diagonals r + c = d in turn, even ones walked upwards (row falling),
// odd ones downwards.
inline const std::array<unsigned, 64>& zigzag() {
    static const std::array<unsigned, 64> order = [] {
        std::array<unsigned, 64> z{};
        unsigned k = 0;
        for (int d = 0; d < 15; ++d) {
            const int lo = d > 7 ? d - 7 : 0, hi = d < 7 ? d : 7;
            for (int i = 0; i <= hi - lo; ++i) {
                const int r = d % 2 == 0 ? hi - i : lo + i;
                z[k++] = static_cast<unsigned>(8 * r + (d - r));
            }
        }
        return z;
    }();
    return order;
}

// A frame: two zero bytes, the mode word big-endian, then the bitstream,
// padded with zero bytes to the 12 bytes a frame needs at least.
inline std::vector<std::uint8_t> make_frame(std::uint16_t mode, const BitWriter& stream) {
    std::vector<std::uint8_t> f = {0, 0, static_cast<std::uint8_t>(mode >> 8), static_cast<std::uint8_t>(mode & 0xFF)};
    const auto body = stream.bytes();
    f.insert(f.end(), body.begin(), body.end());
    if (f.size() < 12) f.resize(12, 0);
    return f;
}

// Bits consumed by a reader made at `start`, valid while every word it has
// loaded was a whole word of the data (give streams trailing pad words).
inline std::size_t consumed_bits(const orvik5::BitReader& r, std::size_t start) {
    return 8 * (r.pos - start) - 32 - static_cast<std::size_t>(r.next_bits);
}

}  // namespace orvik5_test
