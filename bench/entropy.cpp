// The anatomy of the entropy decode: how many symbols and lookups a frame
// takes, how many cycles the fast entropy loop spends on them, and the floor
// that the loop's dependency chain sets on this processor.
//
//   entropy [-n ROUNDS] FILE...     FILE named <name>-<W>x<H>.<mode>.frame
//
// For each frame, outside the timed parts, a plain walk counts the blocks,
// the symbols (DC sizes, AC symbols with and without value bits, ends of
// block) and the lookups of the fast loop (pair lookups, and the single
// lookups of the symbols that no pair takes). Then, timed with the
// processor's time-stamp counter, over ROUNDS interleaved rounds:
//
//   frame    decode_frame_into with the fast kernels, into one picture
//            kept from call to call (a fresh one costs its page faults);
//   entropy  the same walk over the frame with the fast entropy decoder of
//            the frame walk (decode_macroblock) but no transform and no
//            colour: each block's coefficients are cleared instead;
//   chain    the floor: the pair lookup's own chain alone (the top bits,
//            the load of their bit count, the shift) with the loop's
//            refills, as many lookups as the frame takes;
//   step     one cycle of this core: a chain of dependent additions, so
//            that time-stamp ticks convert to core cycles;
//   miss     one mispredicted branch: branches on random bits against the
//            same branches all alike.
//
// The floor of a symbol (fl/sym) is then its share of the lookups (the
// block's DC lookup among them) at the chain's cost per lookup, and of one
// mispredicted branch per block, for the end that no predictor can know;
// x fl is the loop's cycles per symbol over it.
//
// Figures are the fastest of the rounds, in core cycles (ticks over the
// ticks of one dependent addition). Pin it to one core (taskset -c N): the
// time-stamp counter of a virtual machine ticks at its nominal rate.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "bitreader.hpp"
#include "decoder.hpp"
#include "entropy.hpp"
#include "frame_file.hpp"
#include "frame_walk.hpp"
#include "huffman.hpp"
#include "macroblock.hpp"

namespace {

using namespace orvik5;

std::uint64_t ticks() {
#if defined(__x86_64__)
    unsigned aux;
    return __rdtscp(&aux);
#else
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
#endif
}

struct Counts {
    std::uint64_t macroblocks = 0, blocks = 0, dc = 0, ac_valued = 0, ac_zero = 0, lookups = 0, singles = 0;
    std::uint64_t dct_bits = 0;
    std::uint64_t symbols() const { return dc + ac_valued + ac_zero; }
};

// The stream's walk, for both passes: flags, positions, VQ bodies; `dct`
// decodes one macroblock. Stops at FRAME_END or an unknown flag.
template <typename Reader, typename Dct>
void walk(Reader& r, Dct&& dct) {
    for (;;) {
        const std::uint32_t w = r.next_32();
        const std::uint32_t flag = w >> 28;
        const bool at = flag >= 8;
        if (flag == 9) return;
        if (flag == 1 || flag == 2 || flag == 3 || flag == 10 || flag == 11) return;
        r.consume(at ? 20 : 4);
        const std::uint32_t kind = flag & 7;
        if (kind == 0 || kind == 4) {
            dct(kind == 4 ? 2u : 0u);
        } else {
            VqState vq = VqState::initial();  // only its index size counts here
            const unsigned count = kind == 5 ? 1 : kind == 6 ? 2 : 4;
            read_vq_entries(r, vq, count);
            for (std::uint32_t left = 64 * vq.index_bits; left != 0;) {
                const std::uint32_t n = std::min<std::uint32_t>(left, 16);
                r.next_32();
                r.consume(n);
                left -= n;
            }
        }
    }
}

// The plain decode of one block, counting; the pair and single lookups as
// the fast loop takes them, from its own tables.
std::int32_t count_block(BitReader& r, const HuffTable& dct, const HuffTable& act, const HuffLookup& single,
                         const HuffPairLookup& pairs, std::int32_t pred, Counts& c) {
    c.blocks++;
    c.dc++;
    std::uint32_t s = decode_symbol(r, dct);
    std::int32_t dc = pred;
    if (s != 0)
        dc = static_cast<std::int32_t>(static_cast<std::uint32_t>(dc) + static_cast<std::uint32_t>(r.read_extended(s)));
    // The fast loop's lookups: a pair entry resolves one or two symbols
    // (consumed != 0), else one symbol through the single lookup.
    std::uint32_t k = 1;
    std::uint32_t pending = 0;  // symbols left in the current pair entry
    while (true) {
        if (pending == 0) {
            const std::uint32_t prefix = r.window >> (32 - HUFF_LOOKUP_BITS);
            c.lookups++;
            if (pairs.fields.consumed[prefix] == 0) {
                c.singles++;
                pending = 1;
            } else {
                // Two symbols when the entry takes more than the first.
                pending = pairs.fields.consumed[prefix] == huff_entry_consumed(single.entries[prefix]) ? 1 : 2;
            }
        }
        const std::uint32_t symbol = decode_symbol(r, act);
        pending--;
        const std::uint32_t size = symbol & 15, run = symbol >> 4;
        if (size == 0) {
            c.ac_zero++;
            if (run != 15) break;
            k += 16;
            if (k >= 64) break;
            continue;
        }
        c.ac_valued++;
        k += run;
        if (k >= 64) break;
        r.read_extended(size);
        if (++k == 64) break;
    }
    return dc;
}

// The stream position of a reader in bits (valid while it is inside the data).
std::uint64_t bit_position(const BitReader& r) {
    return (r.pos - 4) * 8 - 32 - static_cast<std::uint64_t>(r.next_bits);
}

struct Span {
    std::uint64_t begin, end;  // stream bits of one macroblock's body
};

Counts count_frame(const DecoderTables& t, std::span<const std::uint8_t> frame, bool is_422,
                   std::vector<Span>* bodies = nullptr) {
    Counts c;
    BitReader r = BitReader::make(frame, 4);
    DcPredictors dc;
    const auto& m = t.entropy;
    walk(r, [&](unsigned) {
        c.macroblocks++;
        const std::uint64_t before = r.pos * 8 - static_cast<std::uint64_t>(r.next_bits);
        const std::uint64_t begin = bit_position(r);
        for (int i = 0; i < (is_422 ? 4 : 1); ++i)
            dc.y = count_block(r, t.huffman.dc_luma, t.huffman.ac_luma, m.ac_luma, m.ac_luma_pairs, dc.y, c);
        dc.cb = count_block(r, t.huffman.dc_chroma, t.huffman.ac_chroma, m.ac_chroma, m.ac_chroma_pairs, dc.cb, c);
        dc.cr = count_block(r, t.huffman.dc_chroma, t.huffman.ac_chroma, m.ac_chroma, m.ac_chroma_pairs, dc.cr, c);
        c.dct_bits += r.pos * 8 - static_cast<std::uint64_t>(r.next_bits) - before;
        if (bodies != nullptr) bodies->push_back({begin, bit_position(r)});
    });
    return c;
}

// A frame of as many DCT macroblocks as `frame` has, all the same one (the
// one of median length): its blocks end after the same lookups every time,
// so the predictor learns where, and the loop runs without the mispredicted
// end of each block.
std::vector<std::uint8_t> same_macroblock_frame(const DecoderTables& t, std::span<const std::uint8_t> frame,
                                                bool is_422) {
    // Zero bytes after the data read as the zero bits past its end do, and
    // keep the reader's position true to the last bit.
    std::vector<std::uint8_t> padded(frame.begin(), frame.end());
    padded.resize(padded.size() + 4 * MAX_BLOCK_BYTES * 6, 0);
    std::vector<Span> bodies;
    count_frame(t, padded, is_422, &bodies);
    if (bodies.empty()) return {frame.begin(), frame.end()};  // no DCT macroblock: the frame as it is
    std::vector<Span> sorted = bodies;
    std::sort(sorted.begin(), sorted.end(),
              [](const Span& a, const Span& b) { return a.end - a.begin < b.end - b.begin; });
    const Span body = sorted[sorted.size() / 2];
    auto bit_at = [&](std::uint64_t i) {
        std::uint32_t w;
        std::memcpy(&w, padded.data() + 4 + 4 * (i / 32), 4);
        return (w >> (31 - i % 32)) & 1;
    };
    std::vector<std::uint32_t> words;
    std::uint64_t n = 0;
    auto put = [&](std::uint32_t bit) {
        if (n % 32 == 0) words.push_back(0);
        words.back() |= bit << (31 - n % 32);
        ++n;
    };
    for (std::size_t m = 0; m < bodies.size(); ++m) {
        for (int i = 0; i < 4; ++i) put(0);  // DCT
        for (std::uint64_t i = body.begin; i < body.end; ++i) put(bit_at(i));
    }
    for (const std::uint32_t bit : {1u, 0u, 0u, 1u}) put(bit);  // FRAME_END
    for (int i = 0; i < 64; ++i) put(0);
    std::vector<std::uint8_t> out(frame.begin(), frame.begin() + 4);
    for (const std::uint32_t w : words) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
    return out;
}

// The fast kernels' entropy decode with the transform left out: the
// coefficients are cleared as the transform would clear them.
struct NoTransform {
    struct Constants {};
    static Constants constants() { return {}; }
    static void idct(CoefBlock& coefs, std::uint32_t, std::span<std::uint8_t, 64> out, const RangeLimit&,
                     const Constants&) {
        // Sixteen 16-byte stores, where the transform makes eight of 32: a
        // memset of 256 bytes may become a string store, which costs more
        // than the whole decode of a small block.
#if defined(__x86_64__)
        // (The empty statement keeps the compiler from making the loop a
        // memset again.)
#pragma GCC unroll 16
        for (std::size_t i = 0; i < 16; ++i) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(coefs.data() + 4 * i), _mm_setzero_si128());
            asm volatile("" : : "r"(coefs.data()) : "memory");
        }
#else
        std::memset(coefs.data(), 0, sizeof coefs);
#endif
        asm volatile("" : : "r"(out.data()) : "memory");
    }
};

[[gnu::noinline]] bool entropy_macroblock(WideBitReader& reader, const EntropyLookups& t, const QuantSet& quant,
                                          unsigned pair, bool is_422, DcPredictors& dc, CoefBlock& coefs, YuvTile& tile,
                                          const RangeLimit& range_limit) {
    return decode_macroblock<NoTransform>(reader, t, quant, pair, is_422, dc, coefs, tile, range_limit);
}

std::uint64_t time_entropy(const DecoderTables& t, std::span<const std::uint8_t> frame, bool is_422) {
    WideBitReader r = WideBitReader::make(frame, 4);
    DcPredictors dc;
    alignas(32) CoefBlock coefs{};
    alignas(32) YuvTile tile{};
    const QuantSet& z = is_422 ? t.zigzag_422 : t.zigzag_444;
    const std::uint64_t t0 = ticks();
    walk(r, [&](unsigned pair) { entropy_macroblock(r, t.entropy, z, pair, is_422, dc, coefs, tile, t.range_limit); });
    const std::uint64_t t1 = ticks();
    asm volatile("" : : "r"(tile.data()) : "memory");
    return t1 - t0;
}

// The floor: `lookups` pair lookups' chain (prefix, its bit count, the
// shift) over the frame's bytes, refilled every other lookup, after that
// lookup's prefix is taken, as the loop does it. (The prefixes that the pair
// lookup leaves to the single one count 1 bit here, so that the chain never
// stands still.)
[[gnu::noinline]] std::uint64_t chain(const HuffPairLookup& pairs, const std::uint8_t* data, std::size_t len,
                                      std::uint64_t lookups, std::uint64_t& sink) {
    std::array<std::uint8_t, HUFF_LOOKUP_SIZE> consumed;
    for (std::size_t p = 0; p < HUFF_LOOKUP_SIZE; ++p)
        consumed[p] = std::max<std::uint8_t>(pairs.fields.consumed[p], 1);
    BlockBits b{0, 0, data};
    const std::uint8_t* end = data + len - 8;
    const std::uint64_t t0 = ticks();
    refill_block_bits<true>(b, end);
    for (std::uint64_t i = 0; i < lookups; i += 2) {
        if (b.next >= end) b.next = data;
        const auto prefix = static_cast<std::size_t>(b.bits >> (64 - HUFF_LOOKUP_BITS));
        refill_block_bits<true>(b, end);
        consume_block_bits(b, consumed[prefix]);
        consume_block_bits(b, consumed[b.bits >> (64 - HUFF_LOOKUP_BITS)]);
    }
    const std::uint64_t t1 = ticks();
    sink += b.bits;
    return t1 - t0;
}

// Ticks of `n` branches on the bits of `data`: taken as they come (half of
// them mispredicted) or all alike; the difference over n / 2 is the cost of
// one mispredicted branch.
[[gnu::noinline]] std::uint64_t branches(const std::uint8_t* data, std::size_t len, std::uint64_t n, bool random,
                                         std::uint64_t& sink) {
    std::vector<std::uint8_t> bits(1u << 16);
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = random ? data[i % len] & 1 : 0;
    std::uint64_t x = 0;
    const std::uint64_t t0 = ticks();
    for (std::uint64_t i = 0; i < n; ++i) {
        if (bits[i & 0xFFFF]) {
            x += i;
            asm volatile("" : "+r"(x));
        } else {
            x ^= i;
            asm volatile("" : "+r"(x));
        }
    }
    const std::uint64_t t1 = ticks();
    sink += x;
    return t1 - t0;
}

// Ticks of `n` dependent additions.
[[gnu::noinline]] std::uint64_t steps(std::uint64_t n) {
    std::uint64_t x = 0;
    const std::uint64_t t0 = ticks();
    for (std::uint64_t i = 0; i < n; i += 8) {
        asm volatile(
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
            "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
            : "+r"(x));
    }
    const std::uint64_t t1 = ticks();
    asm volatile("" : : "r"(x));
    return t1 - t0;
}

// The fastest round: on a shared machine the others are slowed by what
// else runs (the counter also ticks while the thread waits).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Storage for decode_frame_into: one picture, grown as needed and kept.
std::uint8_t* keep_picture(void* context, std::size_t len) {
    auto& picture = *static_cast<std::vector<std::uint8_t>*>(context);
    if (picture.size() < len) picture.resize(len);
    return picture.data();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-n" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else {
            files.push_back(a);
        }
    }
    if (files.empty() || rounds < 1) {
        std::fprintf(stderr, "usage: entropy [-n ROUNDS] FILE...\n");
        return 2;
    }
    auto tables = std::make_unique<DecoderTables>();
    build_decoder_tables(*tables);
    std::uint64_t sink = 0;
    std::vector<std::uint8_t> picture;
    std::printf("%-28s %8s %6s %6s %6s | %9s %9s %9s %9s | %6s %6s %6s %6s %6s %6s %6s\n", "frame", "symbols", "sym/bl",
                "lk/bl", "single", "frame Mc", "entropy", "chain", "tick/cy", "cy/sym", "cy/lk", "floor", "miss",
                "fl/sym", "x fl", "share");
    for (const auto& path : files) {
        const auto file = read_frame_file(path);
        if (!file) return 2;
        const std::uint64_t width = file->width, height = file->height;
        const bool is_422 = file->is_422;
        const std::vector<std::uint8_t>& data = file->data;
        const Counts c = count_frame(*tables, data, is_422);
        if (c.blocks == 0) {
            std::printf("%-28s no DCT blocks\n", file->name.c_str());
            continue;
        }
        const std::vector<std::uint8_t> same = same_macroblock_frame(*tables, data, is_422);
        const Counts cs = count_frame(*tables, same, is_422);
        std::vector<double> same_t;
        std::vector<double> frame_t, entropy_t, chain_t, step_t, miss_t;
        for (int round = 0; round < rounds; ++round) {
            std::uint64_t t0 = ticks();
            const auto failure = decode_frame_into(data, width, height, keep_picture, &picture);
            frame_t.push_back(static_cast<double>(ticks() - t0));
            if (failure) {
                std::fprintf(stderr, "%s: does not decode\n", path.c_str());
                return 1;
            }
            entropy_t.push_back(static_cast<double>(time_entropy(*tables, data, is_422)));
            same_t.push_back(static_cast<double>(time_entropy(*tables, same, is_422)));
            chain_t.push_back(
                static_cast<double>(chain(tables->entropy.ac_luma_pairs, data.data(), data.size(), c.lookups, sink)));
            step_t.push_back(static_cast<double>(steps(1u << 22)) / (1u << 22));
            // Bit 0 of each byte of the frame, as good as random.
            const std::uint64_t nb = 1u << 20;
            miss_t.push_back((static_cast<double>(branches(data.data(), data.size(), nb, true, sink)) -
                              static_cast<double>(branches(data.data(), data.size(), nb, false, sink))) /
                             (nb / 2));
        }
        const double tick = fastest(step_t);
        const double f = fastest(frame_t) / tick, e = fastest(entropy_t) / tick, ch = fastest(chain_t) / tick;
        const double sym = static_cast<double>(c.symbols()), lk = static_cast<double>(c.lookups + c.blocks);
        const double floor = ch / static_cast<double>(c.lookups);
        const double miss = median(miss_t) / tick;
        // The floor of a symbol: its share of lookups (the DC's among them)
        // at the chain's cost, and one mispredicted branch per block.
        const double floor_symbol = (floor * lk + miss * static_cast<double>(c.blocks)) / sym;
        std::printf(
            "%-28s %8llu %6.2f %6.2f %5.1f%% | %9.3f %9.3f %9.3f %9.3f | %6.2f %6.2f %6.2f %6.1f %6.2f %6.2f "
            "%5.1f%%\n",
            file->name.c_str(), static_cast<unsigned long long>(c.symbols()), sym / static_cast<double>(c.blocks),
            lk / static_cast<double>(c.blocks), 100.0 * static_cast<double>(c.singles) / static_cast<double>(c.lookups),
            f / 1e6, e / 1e6, ch / 1e6, tick, e / sym, e / lk, floor, miss, floor_symbol, e / sym / floor_symbol,
            100.0 * e / f);
        const double es = fastest(same_t) / tick, syms = static_cast<double>(cs.symbols());
        const double lks = static_cast<double>(cs.lookups + cs.blocks);
        std::printf(
            "  its median macroblock, %5llu times %6.2f %6.2f %5.1f%% | %9s %9.3f %9s %9s | %6.2f %6.2f %6.2f "
            "%6s %6.2f %6.2f\n",
            static_cast<unsigned long long>(cs.macroblocks), syms / static_cast<double>(cs.blocks),
            lks / static_cast<double>(cs.blocks),
            100.0 * static_cast<double>(cs.singles) / static_cast<double>(cs.lookups), "", es / 1e6, "", "", es / syms,
            es / lks, floor, "", floor * lks / syms, es / syms / (floor * lks / syms));
    }
    if (sink == 1) std::fprintf(stderr, "\n");  // keeps the floors' work from being left out
    return 0;
}
