#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "bitwriter.hpp"
#include "canvas.hpp"
#include "decoder.hpp"
#include "failure.hpp"
#include "frame_walk.hpp"
#include "picture.hpp"
#include "thrown.hpp"

namespace {

using orvik5::DecodeResult;
using orvik5::Decoder;
using orvik5::Failure;
using orvik5::FailureCode;
using orvik5::FailureKind;
using orvik5::Kernels;
using orvik5::Target;
using orvik5_test::BitWriter;
using orvik5_test::Canvas;
using orvik5_test::dc_block;
using orvik5_test::flag;
using orvik5_test::flag_at;
using orvik5_test::ref_rgb;
using orvik5_test::Rgb;
using orvik5_test::vq_cached;
using orvik5_test::vq_new;
using Bytes = std::vector<std::uint8_t>;

constexpr Kernels ALL_KERNELS[] = {Kernels::fast, Kernels::portable, Kernels::reference};

const char* name_of(Kernels k) {
    switch (k) {
        case Kernels::fast: return "fast";
        case Kernels::portable: return "portable";
        case Kernels::reference: return "reference";
    }
    return "?";
}

Bytes hex(std::initializer_list<unsigned> bytes) {
    Bytes b;
    for (unsigned v : bytes) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

Bytes bytes_of(const DecodeResult& r) { return Bytes(r.bytes().begin(), r.bytes().end()); }

// The failure without where it was detected, for comparing outcomes.
std::optional<Failure> outcome(const std::optional<Failure>& f) { return orvik5_test::without_place(f); }

// decode_frame with every kernel set: all must give the same picture or the
// same failure. Returns the result of the fast one.
DecodeResult decode(const Bytes& data, std::uint64_t w, std::uint64_t h) {
    DecodeResult fast = orvik5::decode_frame(std::span<const std::uint8_t>(data), w, h, Kernels::fast);
    for (Kernels k : {Kernels::portable, Kernels::reference}) {
        const DecodeResult other = orvik5::decode_frame(std::span<const std::uint8_t>(data), w, h, k);
        EXPECT_EQ(outcome(other.failure), outcome(fast.failure)) << name_of(k) << " and fast disagree";
        EXPECT_TRUE(bytes_of(other) == bytes_of(fast)) << name_of(k) << " and fast paint different bytes";
    }
    return fast;
}

std::string failure_of(const DecodeResult& r) {
    return r.ok() ? "ok" : std::string(orvik5::failure_message(*r.failure).view());
}

std::optional<FailureCode> code_of(const DecodeResult& r) {
    return r.ok() ? std::nullopt : std::optional<FailureCode>(r.failure->code);
}

// Every pixel of the cell at pixel (x0, y0) of size s has the colour `want`.
void expect_cell(const DecodeResult& r, std::uint64_t width, unsigned x0, unsigned y0, unsigned s, Rgb want,
                 const char* what) {
    const auto b = r.bytes();
    for (unsigned y = y0; y < y0 + s; ++y) {
        for (unsigned x = x0; x < x0 + s; ++x) {
            const std::size_t p = (y * width + x) * 3;
            ASSERT_EQ((Rgb{b[p], b[p + 1], b[p + 2]}), want) << what << " at " << x << "," << y;
        }
    }
}

// A frame of `blocks` random blocks of every kind, then FRAME_END: DCT
// macroblocks of random coefficients, VQ blocks with new and cached
// colours, explicit positions inside the grid and, now and then, outside.
Bytes random_frame(std::mt19937& rng, std::uint16_t mode, std::uint64_t cols, std::uint64_t rows, unsigned blocks) {
    const bool is_422 = mode == orvik5::MODE_422;
    BitWriter w;
    for (unsigned b = 0; b < blocks; ++b) {
        const bool at = rng() % 3 == 0;
        const unsigned kind = static_cast<unsigned>(rng() % 5);  // DCT, DCT_LOW, VQ1, VQ2, VQ4
        static constexpr unsigned RUNNING[] = {orvik5::DCT, orvik5::DCT_LOW, orvik5::VQ1, orvik5::VQ2, orvik5::VQ4};
        static constexpr unsigned EXPLICIT[] = {orvik5::DCT_AT, orvik5::DCT_LOW_AT, orvik5::VQ1_AT, orvik5::VQ2_AT,
                                                orvik5::VQ4_AT};
        if (at) {
            const bool outside = rng() % 8 == 0;
            const unsigned x = outside ? 200 + static_cast<unsigned>(rng() % 56) : static_cast<unsigned>(rng() % cols);
            const unsigned y = outside ? static_cast<unsigned>(rng() % 256) : static_cast<unsigned>(rng() % rows);
            flag_at(w, EXPLICIT[kind], x, y);
        } else {
            flag(w, RUNNING[kind]);
        }
        if (kind < 2) {
            const bool dc_only = rng() % 3 == 0;
            for (unsigned i = 0; i < (is_422 ? 6u : 3u); ++i) {
                orvik5_test::random_block(w, rng, i < (is_422 ? 4u : 1u), dc_only);
            }
        } else {
            const unsigned count = kind == 2 ? 1 : kind == 3 ? 2 : 4;
            for (unsigned e = 0; e < count; ++e) {
                if (rng() % 2) {
                    vq_new(w, static_cast<unsigned>(rng() % 4), static_cast<std::uint32_t>(rng() & 0xFFFFFF));
                } else {
                    vq_cached(w, static_cast<unsigned>(rng() % 4));
                }
            }
            for (unsigned p = 0; p < 64 && count > 1; ++p) w.put(rng(), count == 2 ? 1u : 2u);
        }
    }
    flag(w, orvik5::FRAME_END);
    return orvik5_test::make_frame(mode, w);
}

std::uint64_t grid(std::uint64_t pixels, std::uint16_t mode) {
    const std::uint64_t s = orvik5::cell_size(mode);
    return (pixels + s - 1) / s;
}

struct FrameSize {
    std::uint16_t mode;
    std::uint64_t width, height;
};

// The frames of the kernel and inspect comparisons: 60 random blocks for a
// picture of size `s`, with a few bits flipped on odd trials.
Bytes trial_frame(std::mt19937& rng, const FrameSize& s, int trial) {
    Bytes frame = random_frame(rng, s.mode, grid(s.width, s.mode), grid(s.height, s.mode), 60);
    if (trial % 2 == 1) {
        for (int i = 0; i < 4; ++i)
            frame[4 + rng() % (frame.size() - 4)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    return frame;
}

// ---------------------------------------------------------------------------
// decode_frame

TEST(DecodeFrame, ExampleFrames) {
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x00, 0x00, 0x00, 0x90, 0, 0, 0, 0}), 16, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(bytes_of(r), Bytes(384, 0)) << "FRAME_END at once";
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x00, 0x24, 0x80, 0x02, 0, 0, 0, 0}), 8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(bytes_of(r), Bytes(192, 130)) << "MODE_444 DCT";
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xA6, 0x45, 0x51, 0x14, 0x0B, 0x00, 0x00, 0x48, 0x00}), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(bytes_of(r), Bytes(768, 141)) << "MODE_422 DCT";
    }
    for (unsigned first : {0x00u, 0xFFu}) {
        // Bytes 0 and 1 are never read.
        const auto r = decode(hex({first, first, 0x01, 0xBC, 0xFF, 0xAB, 0x98, 0x5C, 0x00, 0x00, 0x00, 0x20}), 8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        ASSERT_EQ(r.bytes().size(), 192u);
        expect_cell(r, 8, 0, 0, 8, ref_rgb(0x4C55FFu), "VQ1 with a new colour");
    }
    {
        // Slot 2 holds its starting colour again: the frames above stored a
        // new colour there, but the cache does not outlive a call.
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x20, 0x15, 0x30, 0xD0, 0, 0, 0, 0}), 32, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        const auto b = r.bytes();
        ASSERT_EQ(b.size(), 32u * 16 * 3);
        for (unsigned y = 0; y < 16; ++y) {
            for (unsigned x = 0; x < 32; ++x) {
                const std::size_t p = (y * 32 + x) * 3;
                const Rgb want = x >= 24 && y >= 8 ? Rgb{130, 130, 130} : Rgb{0, 0, 0};
                ASSERT_EQ((Rgb{b[p], b[p + 1], b[p + 2]}), want) << "VQ1_AT at " << x << "," << y;
            }
        }
    }
    {
        const auto r = decode(hex({0x00, 0x00, 0x01, 0xBC, 0x60, 0x40, 0x20, 0x68, 0x55, 0x55,
                                   0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x00, 0x00, 0x00, 0x64}),
                              8, 8);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        for (unsigned x = 0; x < 8; ++x) {
            const Rgb want = x % 2 == 0 ? ref_rgb(0x102030u) : ref_rgb(0xFF8000u);
            for (unsigned y = 0; y < 8; ++y) expect_cell(r, 8, x, y, 1, want, "VQ2");
        }
    }
}

TEST(DecodeFrame, RunningAndExplicitPositions) {
    const std::uint32_t c[] = {0x4C55FF, 0x913622, 0x29F06E, 0xEB8080, 0x108080};
    {
        // Five running blocks in a 2 x 2 grid: the fifth paints (0, 0) again.
        BitWriter w;
        for (std::uint32_t colour : c) vq_new(flag(w, orvik5::VQ1), 0, colour);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        expect_cell(r, 16, 0, 0, 8, ref_rgb(c[4]), "cell (0, 0)");
        expect_cell(r, 16, 8, 0, 8, ref_rgb(c[1]), "cell (1, 0)");
        expect_cell(r, 16, 0, 8, 8, ref_rgb(c[2]), "cell (0, 1)");
        expect_cell(r, 16, 8, 8, 8, ref_rgb(c[3]), "cell (1, 1)");
    }
    {
        // After (0, 1) the running position is (1, 1); after (255, 255),
        // which paints nothing, it is (0, 0).
        BitWriter w;
        vq_new(flag_at(w, orvik5::VQ1_AT, 0, 1), 0, c[0]);
        vq_new(flag(w, orvik5::VQ1), 0, c[1]);
        vq_new(flag_at(w, orvik5::VQ1_AT, 255, 255), 0, c[2]);
        vq_new(flag(w, orvik5::VQ1), 0, c[3]);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        expect_cell(r, 16, 0, 0, 8, ref_rgb(c[3]), "cell (0, 0)");
        expect_cell(r, 16, 8, 0, 8, Rgb{0, 0, 0}, "cell (1, 0)");
        expect_cell(r, 16, 0, 8, 8, ref_rgb(c[0]), "cell (0, 1)");
        expect_cell(r, 16, 8, 8, 8, ref_rgb(c[1]), "cell (1, 1)");
    }
}

TEST(DecodeFrame, ExplicitPositionsUseAllEightBits) {
    // Cell column 129 of a 130-cell-wide picture, then cell row 129 of a
    // 130-cell-high one.
    for (bool along_x : {true, false}) {
        const unsigned width = along_x ? 1040 : 8, height = along_x ? 8 : 1040;
        BitWriter w;
        vq_new(flag_at(w, orvik5::VQ1_AT, along_x ? 129 : 0, along_x ? 0 : 129), 0, 0xEB8080);
        flag(w, orvik5::FRAME_END);
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), width, height);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        const auto b = r.bytes();
        const std::size_t white = static_cast<std::size_t>(std::count(b.begin(), b.end(), 255));
        EXPECT_EQ(white, 64u * 3);
        expect_cell(r, width, along_x ? 1032 : 0, along_x ? 0 : 1032, 8, Rgb{255, 255, 255}, "VQ1_AT");
    }
}

TEST(DecodeFrame, DcPredictorsCarryOverVqBlocksAndExplicitPositions) {
    // MODE_444, table 0 entry 0 is 2 x 65536: a luma DC of 8 gives 130, 16 gives 132.
    BitWriter w;
    flag(w, orvik5::DCT);
    dc_block(w, true, 8);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    vq_cached(flag(w, orvik5::VQ1), 2);
    flag_at(w, orvik5::DCT_AT, 2, 0);
    dc_block(w, true, 8);
    dc_block(w, false, 0);
    dc_block(w, false, 0);
    flag(w, orvik5::FRAME_END);
    const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 24, 8);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    expect_cell(r, 24, 0, 0, 8, ref_rgb(130, 128, 128), "first DCT");
    expect_cell(r, 24, 8, 0, 8, ref_rgb(128, 128, 128), "VQ1");
    expect_cell(r, 24, 16, 0, 8, ref_rgb(132, 128, 128), "DCT_AT");
}

TEST(DecodeFrame, LowKindsUseTablesTwoAndThree) {
    // The first block codes DC differences of 4, the later ones 0, so every
    // block has a DC of 4. Tables 0 and 1 (MODE_444) have 2 and 3 at entry 0:
    // samples 129 and 129; tables 2 and 3 have 20 and 31: samples 138 and 143.
    BitWriter w;
    for (unsigned f : {unsigned{orvik5::DCT}, unsigned{orvik5::DCT_LOW}}) {
        flag(w, f);
        dc_block(w, true, f == orvik5::DCT ? 4 : 0);
        dc_block(w, false, f == orvik5::DCT ? 4 : 0);
        dc_block(w, false, f == orvik5::DCT ? 4 : 0);
    }
    flag_at(w, orvik5::DCT_LOW_AT, 0, 1);
    for (bool luma : {true, false, false}) dc_block(w, luma, 0);
    flag(w, orvik5::FRAME_END);
    const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), 16, 16);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    expect_cell(r, 16, 0, 0, 8, ref_rgb(129, 129, 129), "DCT");
    expect_cell(r, 16, 8, 0, 8, ref_rgb(138, 143, 143), "DCT_LOW");
    expect_cell(r, 16, 0, 8, 8, ref_rgb(138, 143, 143), "DCT_LOW_AT");
}

TEST(DecodeFrame, EmptyPictureStillWalksTheStream) {
    BitWriter w;
    vq_new(flag(w, orvik5::VQ1), 1, 0x123456);
    flag(w, orvik5::DCT);
    for (bool luma : {true, false, false}) dc_block(w, luma, 3);
    flag(w, orvik5::FRAME_END);
    for (auto [width, height] : {std::pair{0u, 8u}, std::pair{8u, 0u}}) {
        const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, w), width, height);
        ASSERT_TRUE(r.ok()) << failure_of(r);
        EXPECT_EQ(r.bytes().size(), 0u);
    }
    // Without FRAME_END at the right place the walk fails, picture or not.
    BitWriter bad;
    vq_new(flag(bad, orvik5::VQ1), 1, 0x123456);
    flag(bad, 3);
    const auto r = decode(orvik5_test::make_frame(orvik5::MODE_444, bad), 0, 0);
    EXPECT_EQ(outcome(r.failure), (Failure{FailureCode::unknown_block_flag, 3}));
}

TEST(DecodeFrame, Failures) {
    constexpr std::uint64_t BIG = std::uint64_t{1} << 62;
    struct Case {
        Bytes data;
        std::uint64_t width, height;
        FailureCode code;
        std::uint64_t value;
    };
    std::vector<Case> cases = {
        {{}, 8, 8, FailureCode::frame_too_short, 0},
        {hex({0x00, 0x01, 0xBC}), 8, 8, FailureCode::frame_too_short, 0},
        {hex({0x00, 0x01, 0xA6}), BIG, 1, FailureCode::frame_too_short, 0},
        {hex({0, 0, 0x01, 0xA6}), 8, 8, FailureCode::bitstream_too_short, 0},
        {hex({0, 0, 0x01, 0xBC, 0, 0, 0, 0x90, 0, 0, 0}), 8, 8, FailureCode::bitstream_too_short, 0},
        {hex({0, 0, 0xA6, 0x01}), 8, 8, FailureCode::unknown_mode, 42497},
        {hex({0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}), 8, 8, FailureCode::unknown_mode, 0},
        {hex({0, 0, 0x01, 0xBD, 0, 0, 0, 0}), 8, 8, FailureCode::unknown_mode, 445},
        {hex({0, 0, 0x12, 0x34}), 8, 8, FailureCode::unknown_mode, 4660},
        {hex({0, 0, 0x01, 0xBC, 0, 0, 0, 0}), BIG, 1, FailureCode::capacity_overflow, 0},
        {hex({0, 0, 0x01, 0xBD, 0, 0, 0, 0}), BIG, 1, FailureCode::unknown_mode, 445},
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0x90, 0, 0, 0, 0}), std::uint64_t{1} << 32, std::uint64_t{1} << 32,
         FailureCode::capacity_overflow, 0},
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0x90, 0, 0, 0, 0}), std::uint64_t{1} << 63, 1, FailureCode::capacity_overflow,
         0},
        // A stream of zero bits reads as DCT blocks until the limit.
        {hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0, 0, 0, 0, 0}), 16, 16, FailureCode::block_limit_exceeded, 0},
    };
    for (const std::uint32_t f : orvik5::INVALID_FLAGS) {
        cases.push_back(
            {hex({0, 0, 0x01, 0xA6, 0, 0, 0, f << 4, 0, 0, 0, 0}), 16, 16, FailureCode::unknown_block_flag, f});
    }
    for (const auto& c : cases) {
        const auto r = decode(c.data, c.width, c.height);
        const Failure want{c.code, c.value};
        ASSERT_FALSE(r.ok()) << orvik5::failure_message(want).view();
        EXPECT_EQ(outcome(r.failure), want)
            << "got " << failure_of(r) << ", want " << orvik5::failure_message(want).view();
        EXPECT_EQ(r.bytes().size(), 0u) << failure_of(r);
    }
    const auto none = orvik5::decode_frame({}, 0, 0);
    EXPECT_EQ(code_of(none), FailureCode::frame_too_short);
}

TEST(DecodeFrame, BlockLimitValues) {
    struct Case {
        std::uint64_t width, height;
        std::uint16_t mode;
        std::uint64_t limit;
    };
    const Case cases[] = {
        {8, 8, orvik5::MODE_444, 4096},        {511, 513, orvik5::MODE_422, 4096},
        {511, 513, orvik5::MODE_444, 4160},    {512, 512, orvik5::MODE_444, 4096},
        {640, 480, orvik5::MODE_444, 4800},    {1024, 768, orvik5::MODE_422, 12288},
        {1001, 1001, orvik5::MODE_444, 15876}, {1001, 1001, orvik5::MODE_422, 15656},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik5::block_limit(c.width, c.height, c.mode), c.limit) << c.width << "x" << c.height;
    }
}

// `blocks` VQ1 blocks with a cached colour, then FRAME_END.
Bytes vq1_blocks(std::size_t blocks, std::uint16_t mode = orvik5::MODE_444) {
    BitWriter w;
    for (std::size_t i = 0; i < blocks; ++i) vq_cached(flag(w, orvik5::VQ1), 2);
    flag(w, orvik5::FRAME_END);
    return orvik5_test::make_frame(mode, w);
}

TEST(DecodeFrame, BlockLimit) {
    // Up to 262,207 pixels the limit is 4096: FRAME_END may be block 4096.
    EXPECT_TRUE(decode(vq1_blocks(4096), 8, 8).ok());
    EXPECT_EQ(code_of(decode(vq1_blocks(4097), 8, 8)), FailureCode::block_limit_exceeded);

    // 1001 x 1001 in MODE_444 has 126 x 126 = 15876 cells, more than its
    // pixel count over 64 (15656); the limit lets a frame paint each once.
    const auto r = decode(vq1_blocks(15876), 1001, 1001);
    ASSERT_TRUE(r.ok()) << failure_of(r);
    const auto b = r.bytes();
    ASSERT_EQ(b.size(), 1001u * 1001 * 3);
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t v) { return v == 130; }));
    EXPECT_EQ(code_of(decode(vq1_blocks(15877), 1001, 1001)), FailureCode::block_limit_exceeded);
}

// Storage from the caller: asked for once, after the header and the size
// are checked, and every byte written, those of unpainted cells black, in
// a picture whose grid rows share 64-bit words of the painted record.
TEST(DecodeFrameInto, WritesEveryByteOfTheCallersStorage) {
    struct Storage {
        std::vector<std::uint8_t> buf;
        unsigned calls = 0;
        bool refuse = false;
    };
    auto allocate = [](void* context, std::size_t len) -> std::uint8_t* {
        auto& s = *static_cast<Storage*>(context);
        ++s.calls;
        if (s.refuse) return nullptr;
        s.buf.assign(len + orvik5_test::GUARD, orvik5_test::SENTINEL);
        return s.buf.data();
    };
    // 65 x 3 cells, the last column and row clipped.
    constexpr std::uint64_t W = 65 * 8 - 3, H = 2 * 8 + 5;
    const std::pair<unsigned, unsigned> cells[] = {{64, 0}, {0, 1}, {63, 1}, {64, 2}, {10, 2}};
    BitWriter w;
    for (const auto& [x, y] : cells) vq_new(flag_at(w, orvik5::VQ1_AT, x, y), 1, 0xEB8080);
    flag(w, orvik5::FRAME_END);
    const Bytes frame = orvik5_test::make_frame(orvik5::MODE_444, w);
    for (Kernels k : ALL_KERNELS) {
        SCOPED_TRACE(name_of(k));
        Storage s;
        ASSERT_EQ(orvik5::decode_frame_into(frame, W, H, allocate, &s, k), std::nullopt);
        EXPECT_EQ(s.calls, 1u);
        ASSERT_EQ(s.buf.size(), W * H * 3 + orvik5_test::GUARD);
        for (std::uint64_t y = 0; y < H; ++y) {
            for (std::uint64_t x = 0; x < W; ++x) {
                const bool white =
                    std::find(std::begin(cells), std::end(cells),
                              std::pair<unsigned, unsigned>(static_cast<unsigned>(x / 8),
                                                            static_cast<unsigned>(y / 8))) != std::end(cells);
                const std::uint8_t want = white ? 255 : 0;
                const std::size_t p = (y * W + x) * 3;
                ASSERT_TRUE(s.buf[p] == want && s.buf[p + 1] == want && s.buf[p + 2] == want) << x << "," << y;
            }
        }
        EXPECT_TRUE(std::all_of(s.buf.end() - orvik5_test::GUARD, s.buf.end(),
                                [](std::uint8_t b) { return b == orvik5_test::SENTINEL; }));
    }
    {
        Storage s;
        s.refuse = true;
        EXPECT_EQ(outcome(orvik5::decode_frame_into(frame, W, H, allocate, &s)), Failure{FailureCode::out_of_memory});
        EXPECT_EQ(s.calls, 1u);
    }
    for (const Bytes& bad : {hex({0, 0, 0x12, 0x34}), hex({0, 0, 0x01})}) {
        Storage s;
        EXPECT_NE(orvik5::decode_frame_into(bad, W, H, allocate, &s), std::nullopt);
        EXPECT_EQ(s.calls, 0u) << "storage asked for a frame with a broken header";
    }
    {
        Storage s;
        const auto failure = orvik5::decode_frame_into(frame, std::uint64_t{1} << 62, 1, allocate, &s);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, FailureCode::capacity_overflow);
        EXPECT_EQ(s.calls, 0u);
    }
}

// ---------------------------------------------------------------------------
// Decoder::paint

class Paint : public ::testing::Test {
protected:
    static void SetUpTestSuite() { decoder_ = Decoder::create().release(); }
    static void TearDownTestSuite() {
        delete decoder_;
        decoder_ = nullptr;
    }
    static Decoder& decoder() { return *decoder_; }
    static Decoder* decoder_;
};
Decoder* Paint::decoder_ = nullptr;

// A picture of random bytes, the state a caller's picture may be in.
Canvas noise(std::uint64_t width, std::uint64_t height, unsigned seed) {
    Canvas pic(width, height);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < pic.len(); ++i) pic.buf[i] = static_cast<std::uint8_t>(rng());
    return pic;
}

// A frame that paints cells and then fails leaves a target with `saved`
// byte for byte as it was: cells clipped at the edges, a cell painted
// twice, every cell painted many times before the block limit. Without
// `saved`, the cells keep what the frame painted.
TEST_F(Paint, FailedFrameIsUndoneWithSavedCells) {
    struct Case {
        const char* name;
        std::uint16_t mode;
        std::uint64_t width, height;
        Bytes frame;
        Failure failure;
    };
    std::vector<Case> cases;
    {
        // 3 x 2 cells of 8, clipped on the right and at the bottom.
        BitWriter w;
        vq_new(flag(w, orvik5::VQ1), 0, 0x4C55FF);              // (0, 0)
        vq_new(flag_at(w, orvik5::VQ1_AT, 2, 1), 1, 0x913622);  // clipped both ways
        flag(w, orvik5::DCT);                                   // (0, 0) again
        for (bool luma : {true, false, false}) dc_block(w, luma, 5);
        vq_cached(flag(w, orvik5::VQ1), 1);  // (1, 0)
        flag(w, 10);
        cases.push_back({"unknown flag",
                         orvik5::MODE_444,
                         20,
                         13,
                         orvik5_test::make_frame(orvik5::MODE_444, w),
                         {FailureCode::unknown_block_flag, 10}});
    }
    cases.push_back({"block limit",
                     orvik5::MODE_422,
                     40,
                     37,
                     vq1_blocks(4097, orvik5::MODE_422),
                     {FailureCode::block_limit_exceeded}});
    {
        std::mt19937 rng(41u);
        Bytes frame = random_frame(rng, orvik5::MODE_444, 6, 5, 40);
        frame.resize(frame.size() - 8);  // FRAME_END cut off: zero bits follow, DCT blocks to the limit
        cases.push_back(
            {"random blocks to the limit", orvik5::MODE_444, 45, 37, frame, {FailureCode::block_limit_exceeded}});
    }
    for (const auto& c : cases) {
        for (Kernels k : ALL_KERNELS) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << name_of(k));
            Canvas pic = noise(c.width, c.height, 7);
            const std::vector<std::uint8_t> before = pic.buf;
            orvik5::SavedCells saved;
            Target target{pic.view(), {}, &saved};
            EXPECT_EQ(outcome(decoder().paint(c.frame, target, k)), c.failure);
            EXPECT_TRUE(pic.buf == before) << "the picture is not as it was";

            Target unsaved{pic.view(), {}, nullptr};
            EXPECT_EQ(outcome(decoder().paint(c.frame, unsaved, k)), c.failure);
            EXPECT_FALSE(pic.buf == before) << "without saved cells the painted cells stay";
            EXPECT_TRUE(pic.guard_intact());
        }
    }
}

// After a frame, the record holds exactly the cells it painted; cells it
// did not paint keep their bytes, and an explicit position outside the grid
// paints nothing. With `saved`, the saved cells are those before the frame.
TEST_F(Paint, PaintedRecordMatchesTheCellsPainted) {
    // 5 x 3 cells of 8, the last column and row clipped.
    constexpr std::uint64_t W = 37, H = 20;
    BitWriter w;
    vq_new(flag(w, orvik5::VQ1), 0, 0x4C55FF);                // (0, 0)
    vq_new(flag_at(w, orvik5::VQ1_AT, 4, 1), 1, 0x29F06E);    // clipped on the right
    vq_new(flag(w, orvik5::VQ1), 2, 0x913622);                // (0, 2): clipped at the bottom
    vq_new(flag_at(w, orvik5::VQ1_AT, 4, 1), 1, 0xEB8080);    // (4, 1) painted twice
    vq_new(flag_at(w, orvik5::VQ1_AT, 200, 1), 3, 0x108080);  // outside the grid: nothing
    vq_new(flag_at(w, orvik5::VQ1_AT, 2, 2), 3, 0x108080);    // (2, 2)
    flag(w, orvik5::FRAME_END);
    const Bytes frame = orvik5_test::make_frame(orvik5::MODE_444, w);
    const std::set<std::pair<std::uint64_t, std::uint64_t>> painted = {{0, 0}, {4, 1}, {0, 2}, {2, 2}};
    const std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> colours[] = {
        {{0, 0}, 0x4C55FF}, {{4, 1}, 0xEB8080}, {{0, 2}, 0x913622}, {{2, 2}, 0x108080}};

    for (Kernels k : ALL_KERNELS) {
        SCOPED_TRACE(name_of(k));
        Canvas pic = noise(W, H, 11);
        const std::vector<std::uint8_t> before = pic.buf;
        Canvas want = pic;
        for (const auto& [cell, colour] : colours) {
            for (std::uint64_t y = 8 * cell.second; y < std::min(H, 8 * cell.second + 8); ++y) {
                for (std::uint64_t x = 8 * cell.first; x < std::min(W, 8 * cell.first + 8); ++x) {
                    want.set(x, y, ref_rgb(colour));
                }
            }
        }
        orvik5::SavedCells saved;
        Target target{pic.view(), {}, &saved};
        target.painted.reset(1, 1);
        target.painted.mark(0, 0);  // from an earlier frame: reset by this one
        ASSERT_EQ(decoder().paint(frame, target, k), std::nullopt);
        EXPECT_EQ(target.painted.cols(), 5u);
        EXPECT_EQ(target.painted.rows(), 3u);
        for (std::uint64_t y = 0; y < 3; ++y) {
            for (std::uint64_t x = 0; x < 5; ++x) {
                EXPECT_EQ(target.painted.test(x, y), painted.count({x, y}) != 0) << "cell " << x << "," << y;
            }
        }
        EXPECT_TRUE(pic.buf == want.buf) << "painted pixels differ, or an unpainted cell changed";
        saved.restore(pic.view());
        EXPECT_TRUE(pic.buf == before) << "the saved cells are not the picture before the frame";
    }
}

// A header that fails leaves the target as it was, painted record included.
TEST_F(Paint, BrokenHeaderTouchesNothing) {
    Canvas pic = noise(16, 16, 3);
    const std::vector<std::uint8_t> before = pic.buf;
    Target target{pic.view(), {}, nullptr};
    target.painted.reset(2, 2);
    target.painted.mark(1, 1);
    for (const Bytes& bad : {Bytes{}, hex({0, 0, 0x12, 0x34}), hex({0, 0, 0x01, 0xBC, 0, 0, 0, 0x90})}) {
        EXPECT_NE(decoder().paint(bad, target), std::nullopt);
        EXPECT_TRUE(pic.buf == before);
        EXPECT_TRUE(target.painted.test(1, 1));
    }
}

// A view that contradicts itself (a pixel size not its layout's, rows
// shorter than its width) is refused before anything is painted.
TEST_F(Paint, ContradictoryViewIsRefused) {
    const Bytes frame = hex({0, 0, 0x01, 0xA6, 0, 0, 0, 0x90, 0, 0, 0, 0});  // FRAME_END
    struct Case {
        const char* name;
        std::size_t pixel_size, row_stride;
    };
    for (const Case& c :
         {Case{"pixel size of RGBA", 4, 48}, Case{"rows a byte short", 3, 47}, Case{"no row stride", 3, 0}}) {
        SCOPED_TRACE(c.name);
        Canvas pic = noise(16, 16, 5);
        const std::vector<std::uint8_t> before = pic.buf;
        orvik5::PictureView view = pic.view();
        view.pixel_size = c.pixel_size;
        view.row_stride = c.row_stride;
        orvik5::SavedCells saved;
        Target target{view, {}, &saved};
        const auto failure = decoder().paint(frame, target);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->code, FailureCode::internal);
        EXPECT_TRUE(pic.buf == before);
    }
    // The same frame on the view as it should be paints.
    Canvas pic = noise(16, 16, 5);
    Target target{pic.view(), {}, nullptr};
    EXPECT_EQ(decoder().paint(frame, target), std::nullopt);
}

// One decoder, many frames of both modes and sizes, a failing one among
// them: each frame paints what decode_frame gives, whose tables are fresh.
// The VQ cache and the DC values start afresh with every frame.
TEST_F(Paint, ReusedDecoderMatchesDecodeFrame) {
    std::mt19937 rng(29u);
    struct Size {
        std::uint16_t mode;
        std::uint64_t width, height;
    };
    const Size sizes[] = {{orvik5::MODE_444, 45, 37}, {orvik5::MODE_422, 45, 37}, {orvik5::MODE_422, 64, 48}};
    std::vector<std::pair<const Size*, Bytes>> frames;
    for (int round = 0; round < 4; ++round) {
        for (const Size& s : sizes) {
            frames.emplace_back(&s, random_frame(rng, s.mode, grid(s.width, s.mode), grid(s.height, s.mode), 30));
        }
    }
    frames.emplace(frames.begin() + 5, &sizes[0], hex({0, 0, 0x01, 0xBC, 0x30, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<Canvas> pictures;
    std::vector<Target> targets;
    for (const Size& s : sizes) pictures.emplace_back(s.width, s.height);
    for (Canvas& pic : pictures) targets.push_back({pic.view(), {}, nullptr});
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& [size, frame] = frames[i];
        const std::size_t n = static_cast<std::size_t>(size - sizes);
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        Canvas& pic = pictures[n];
        std::fill(pic.buf.begin(), pic.buf.begin() + static_cast<std::ptrdiff_t>(pic.len()), 0);
        const auto failure = decoder().paint(frame, targets[n]);
        const DecodeResult alone = orvik5::decode_frame(frame, size->width, size->height);
        ASSERT_EQ(outcome(failure), outcome(alone.failure));
        if (failure) continue;
        EXPECT_TRUE(Bytes(pic.buf.begin(), pic.buf.begin() + static_cast<std::ptrdiff_t>(pic.len())) ==
                    bytes_of(alone));
    }
}

// The three kernel sets on frames of random blocks, whole and with damaged
// bytes: the same outcome, the same bytes and the same painted record.
TEST_F(Paint, KernelSetsAgree) {
    std::mt19937 rng(31u);
    const FrameSize sizes[] = {
        {orvik5::MODE_444, 45, 37}, {orvik5::MODE_422, 40, 40}, {orvik5::MODE_444, 64, 16}, {orvik5::MODE_422, 17, 33}};
    for (const FrameSize& s : sizes) {
        for (int trial = 0; trial < 6; ++trial) {
            const Bytes frame = trial_frame(rng, s, trial);
            SCOPED_TRACE(::testing::Message()
                         << s.width << "x" << s.height << " mode " << s.mode << " trial " << trial);
            std::optional<Failure> first_failure;
            Bytes first_bytes;
            orvik5::PaintedCells first_painted;
            for (Kernels k : ALL_KERNELS) {
                Canvas pic = noise(s.width, s.height, 5);
                Target target{pic.view(), {}, nullptr};
                const auto failure = outcome(decoder().paint(frame, target, k));
                if (k == Kernels::fast) {
                    first_failure = failure;
                    first_bytes = pic.buf;
                    first_painted = target.painted;
                    continue;
                }
                EXPECT_EQ(failure, first_failure) << name_of(k);
                EXPECT_TRUE(pic.buf == first_bytes) << name_of(k) << " paints other bytes";
                if (failure) continue;
                for (std::uint64_t y = 0; y < target.painted.rows(); ++y) {
                    for (std::uint64_t x = 0; x < target.painted.cols(); ++x) {
                        ASSERT_EQ(target.painted.test(x, y), first_painted.test(x, y))
                            << name_of(k) << " " << x << "," << y;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Decoder::inspect

// The walk without a picture meets what painting meets: the same failure,
// the same cells painted (each kernel set alike), and blocks counted by the
// flags they were written with.
TEST_F(Paint, InspectAgreesWithPainting) {
    std::mt19937 rng(47u);
    const FrameSize sizes[] = {{orvik5::MODE_444, 45, 37}, {orvik5::MODE_422, 40, 40}, {orvik5::MODE_422, 17, 33}};
    for (const FrameSize& s : sizes) {
        for (int trial = 0; trial < 6; ++trial) {
            const Bytes frame = trial_frame(rng, s, trial);
            SCOPED_TRACE(::testing::Message()
                         << s.width << "x" << s.height << " mode " << s.mode << " trial " << trial);
            Canvas pic = noise(s.width, s.height, 3);
            Target target{pic.view(), {}, nullptr};
            const auto painted = outcome(decoder().paint(frame, target));
            for (Kernels k : ALL_KERNELS) {
                orvik5::FrameSummary summary;
                ASSERT_FALSE(decoder().inspect(frame, s.width, s.height, summary, k).has_value());
                EXPECT_EQ(outcome(summary.failure), painted) << name_of(k);
                EXPECT_EQ(summary.counts.ended, !painted.has_value());
                EXPECT_EQ(summary.mode, s.mode);
                EXPECT_EQ(summary.cols, grid(s.width, s.mode));
                EXPECT_EQ(summary.cells_painted, target.painted.count()) << name_of(k);
                std::uint64_t blocks = 0;
                for (std::size_t f = 0; f < 16; ++f) {
                    if ((orvik5::BLOCK_KINDS >> f & 1) == 0) {
                        EXPECT_EQ(summary.counts.blocks[f], 0u);
                    }
                    blocks += summary.counts.blocks[f];
                }
                if (trial % 2 == 0) {
                    EXPECT_EQ(blocks, 60u);  // random_frame's blocks, then FRAME_END
                }
            }
        }
    }
}

// The checks come in decode_frame's order, and none of them needs a picture.
TEST_F(Paint, InspectReportsTheHeaderFailures) {
    struct Case {
        Bytes frame;
        std::uint64_t width, height;
        FailureCode code;
        std::uint16_t mode;
    };
    const Case cases[] = {
        {hex({0, 0, 1}), 8, 8, FailureCode::frame_too_short, 0},
        {hex({0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0}), 8, 8, FailureCode::unknown_mode, 0},
        {hex({0, 0, 1, 0xBC, 0, 0, 0, 0}), std::uint64_t{1} << 62, 1, FailureCode::capacity_overflow, orvik5::MODE_444},
        {hex({0, 0, 1, 0xBC, 0, 0, 0, 0}), 8, 8, FailureCode::bitstream_too_short, orvik5::MODE_444},
    };
    for (const Case& c : cases) {
        orvik5::FrameSummary summary;
        ASSERT_FALSE(decoder().inspect(c.frame, c.width, c.height, summary).has_value());
        ASSERT_TRUE(summary.failure.has_value());
        EXPECT_EQ(summary.failure->code, c.code);
        EXPECT_EQ(summary.mode, c.mode);
        EXPECT_EQ(summary.cells_painted, 0u);
    }
}

// Decoders on the process's tables, made and used by eight threads at once
// (the first of them builds the tables while the others wait), paint what
// decode_frame gives with its own fresh tables, long codes included.
TEST(SharedTables, DecodeAsFreshTablesFromManyThreads) {
    std::mt19937 rng(37u);
    struct Case {
        std::uint16_t mode;
        std::uint64_t width, height;
        Bytes frame;
        DecodeResult alone;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 16; ++i) {
        const std::uint16_t mode = i % 2 ? orvik5::MODE_422 : orvik5::MODE_444;
        const std::uint64_t width = 40 + static_cast<std::uint64_t>(i), height = 33;
        Bytes frame = random_frame(rng, mode, grid(width, mode), grid(height, mode), 40);
        DecodeResult alone = orvik5::decode_frame(frame, width, height);
        cases.push_back({mode, width, height, std::move(frame), std::move(alone)});
    }
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&cases, &count = mismatches[t], t] {
            const std::unique_ptr<Decoder> decoder = Decoder::create_shared();
            if (!decoder) {
                ++count;
                return;
            }
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const Case& c = cases[(i + t) % cases.size()];
                Canvas pic(c.width, c.height);
                std::fill(pic.buf.begin(), pic.buf.begin() + static_cast<std::ptrdiff_t>(pic.len()), 0);
                Target target{pic.view(), {}, nullptr};
                const auto failure = decoder->paint(c.frame, target);
                if (outcome(failure) != outcome(c.alone.failure)) {
                    ++count;
                } else if (!failure) {
                    // decode_frame blackens what the frame leaves.
                    count += Bytes(pic.buf.begin(), pic.buf.begin() + static_cast<std::ptrdiff_t>(pic.len())) !=
                             bytes_of(c.alone);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// ---------------------------------------------------------------------------
// Pixel layouts

// A picture of a layout: `stride` bytes a row (at least width * pixel
// size), noise in every byte, guard bytes after it.
struct LayoutPicture {
    orvik5::Layout layout;
    std::uint64_t width, height;
    std::size_t stride;
    Bytes buf;

    LayoutPicture(orvik5::Layout l, std::uint64_t w, std::uint64_t h, std::size_t padding, unsigned seed)
        : layout(l),
          width(w),
          height(h),
          stride(w * orvik5::pixel_size(l) + padding),
          buf(stride * h + orvik5_test::GUARD) {
        std::mt19937 rng(seed);
        for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
    }
    orvik5::PictureView view() { return orvik5::PictureView(buf.data(), width, height, layout, stride); }
    const std::uint8_t* pixel(std::uint64_t x, std::uint64_t y) const {
        return buf.data() + y * stride + x * orvik5::pixel_size(layout);
    }
};

// Every layout through every kernel set, on random frames in both modes at
// sizes whose edge cells are clipped, with rows padded: RGB-family pixels
// are the RGB picture's bytes reordered (alpha 255) wherever the frame
// painted, and keep their old bytes elsewhere; L is the same for every
// kernel set, and a frame that fails (cut short, it runs into the block
// limit) leaves every layout as it was.
TEST_F(Paint, LayoutsAreRgbReordered) {
    using orvik5::Layout;
    struct Order {
        Layout layout;
        std::array<int, 4> from_rgb;  // the RGB byte of each of the pixel's bytes; 3: alpha
    };
    const Order orders[] = {{Layout::bgr, {2, 1, 0, -1}}, {Layout::rgba, {0, 1, 2, 3}}, {Layout::bgra, {2, 1, 0, 3}}};
    std::mt19937 rng(41u);
    struct Size {
        std::uint16_t mode;
        std::uint64_t width, height;
    };
    const Size sizes[] = {
        {orvik5::MODE_444, 45, 37}, {orvik5::MODE_422, 40, 40}, {orvik5::MODE_422, 17, 33}, {orvik5::MODE_444, 64, 16}};
    for (const Size& s : sizes) {
        for (int trial = 0; trial < 4; ++trial) {
            Bytes frame = random_frame(rng, s.mode, grid(s.width, s.mode), grid(s.height, s.mode), 60);
            if (trial == 3) frame.resize(frame.size() / 2);  // fails (almost surely) at the block limit
            SCOPED_TRACE(::testing::Message()
                         << s.width << "x" << s.height << " mode " << s.mode << " trial " << trial);
            for (Kernels k : ALL_KERNELS) {
                SCOPED_TRACE(name_of(k));
                LayoutPicture rgb(Layout::rgb, s.width, s.height, 5, 7);
                Target rgb_target{rgb.view(), {}, nullptr};
                const auto rgb_failure = outcome(decoder().paint(frame, rgb_target, k));
                const bool fails = rgb_failure.has_value();
                for (const Order& o : orders) {
                    LayoutPicture pic(o.layout, s.width, s.height, 3, 9);
                    const Bytes before = pic.buf;
                    orvik5::SavedCells saved;
                    Target target{pic.view(), {}, fails ? &saved : nullptr};
                    ASSERT_EQ(outcome(decoder().paint(frame, target, k)), rgb_failure);
                    if (fails) {
                        ASSERT_TRUE(pic.buf == before) << "a failed frame left its cells";
                        continue;
                    }
                    const std::size_t size = orvik5::pixel_size(o.layout);
                    for (std::uint64_t y = 0; y < s.height; ++y) {
                        for (std::uint64_t x = 0; x < s.width; ++x) {
                            const std::uint8_t* got = pic.pixel(x, y);
                            const std::uint64_t cell = orvik5::cell_size(s.mode);
                            if (!rgb_target.painted.test(x / cell, y / cell)) {
                                ASSERT_TRUE(std::equal(got, got + size, before.data() + (got - pic.buf.data())));
                                continue;
                            }
                            for (std::size_t i = 0; i < size; ++i) {
                                const int from = o.from_rgb[i];
                                ASSERT_EQ(got[i], from == 3 ? 0xFF : rgb.pixel(x, y)[from]) << x << "," << y;
                            }
                        }
                    }
                    ASSERT_TRUE(std::equal(pic.buf.end() - orvik5_test::GUARD, pic.buf.end(),
                                           before.end() - orvik5_test::GUARD));
                }
            }
            Bytes grey;
            for (Kernels k : ALL_KERNELS) {
                LayoutPicture pic(Layout::l, s.width, s.height, 6, 11);
                const Bytes before = pic.buf;
                orvik5::SavedCells saved;
                Target target{pic.view(), {}, &saved};
                if (decoder().paint(frame, target, k)) {
                    ASSERT_TRUE(pic.buf == before) << name_of(k) << ": a failed frame left its cells";
                } else if (k == Kernels::fast) {
                    grey = pic.buf;
                } else {
                    ASSERT_TRUE(pic.buf == grey) << name_of(k) << " paints other grey bytes";
                }
            }
        }
    }
}

// A grey cell (Cb = Cr = 128) has L = R = G = B in every kernel set.
TEST_F(Paint, GreyPixelsOfLAreTheirRgb) {
    BitWriter w;
    for (std::uint32_t y : {0u, 16u, 17u, 100u, 235u, 255u}) vq_new(flag(w, orvik5::VQ1), 1, y << 16 | 0x8080);
    flag(w, orvik5::FRAME_END);
    const Bytes frame = orvik5_test::make_frame(orvik5::MODE_444, w);
    for (Kernels k : ALL_KERNELS) {
        LayoutPicture rgb(orvik5::Layout::rgb, 48, 8, 0, 1), grey(orvik5::Layout::l, 48, 8, 0, 2);
        Target a{rgb.view(), {}, nullptr}, b{grey.view(), {}, nullptr};
        ASSERT_FALSE(decoder().paint(frame, a, k).has_value());
        ASSERT_FALSE(decoder().paint(frame, b, k).has_value());
        for (std::uint64_t x = 0; x < 48; ++x) {
            const std::uint8_t* p = rgb.pixel(x, 5);
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2]);
            ASSERT_EQ(*grey.pixel(x, 5), p[0]) << name_of(k) << " x " << x;
        }
    }
}

}  // namespace
