// Every allocation of a call of the core, made to fail in turn.
//
// This executable replaces the global operator new and delete (every form:
// plain, array, nothrow, aligned, sized) and, where the linker can wrap a
// symbol (QUELL_WRAP_MALLOC: -Wl,--wrap=malloc,--wrap=aligned_alloc,
// --wrap=free), the C allocation functions that the core calls directly: the
// picture of orvik5::decode_frame (malloc) and the saved cells' storage
// (aligned_alloc). Wrapping reaches every call made from code linked here,
// the core's archive included, but not calls made inside the C and C++
// runtime libraries, which are not the core's.
//
// For a call, the N-th allocation fails, for N = 1, 2, ... until the call
// makes fewer than N allocations. Each time the call must fail with
// out_of_memory, leave nothing allocated behind and, for a painted frame,
// leave the picture byte for byte as it was; the first call that allocates
// less than N must give the same result as one without failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "decoder.hpp"
#include "failure.hpp"
#include "picture.hpp"

// ---------------------------------------------------------------------------
// The allocator under test

#ifndef QUELL_WRAP_MALLOC
#define QUELL_WRAP_MALLOC 0
#endif

#if QUELL_WRAP_MALLOC
extern "C" {
void* __real_malloc(std::size_t size);
void* __real_aligned_alloc(std::size_t alignment, std::size_t size);
void __real_free(void* p);
}
#endif

namespace {

void* raw_malloc(std::size_t size) noexcept {
#if QUELL_WRAP_MALLOC
    return __real_malloc(size);
#else
    return std::malloc(size);
#endif
}

void* raw_aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
#if QUELL_WRAP_MALLOC
    return __real_aligned_alloc(alignment, size);
#else
    return std::aligned_alloc(alignment, size);
#endif
}

void raw_free(void* p) noexcept {
#if QUELL_WRAP_MALLOC
    __real_free(p);
#else
    std::free(p);
#endif
}

// While a window is open, allocations are counted, the `fail_at`-th fails,
// and every block made is recorded until it is freed. Constant-initialised,
// so it works before any constructor of the program has run.
struct Faults {
    bool open = false;
    bool failing = false;
    std::size_t fail_at = 0;         // 0: none fails
    std::size_t made = 0;            // allocations asked for while failing
    std::size_t from_malloc = 0;     // of them, through malloc or aligned_alloc
    std::array<void*, 4096> live{};  // blocks made in the window, not yet freed
    std::size_t live_count = 0;
    bool overflowed = false;  // more live blocks than `live` holds
};
constinit Faults faults;

enum class Source { operator_new, c_library };

// An allocation of `size` bytes (aligned to `alignment` if not 0), or null
// when it is the one that fails.
void* allocate(std::size_t size, std::size_t alignment, Source source) noexcept {
    if (faults.failing) {
        ++faults.made;
        faults.from_malloc += source == Source::c_library ? 1 : 0;
        if (faults.made == faults.fail_at) return nullptr;
    }
    if (size == 0) size = 1;
    void* p = nullptr;
    if (alignment == 0) {
        p = raw_malloc(size);
    } else {
        if (alignment < alignof(void*)) alignment = alignof(void*);
        p = raw_aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }
    if (p != nullptr && faults.open) {
        if (faults.live_count < faults.live.size()) {
            faults.live[faults.live_count++] = p;
        } else {
            faults.overflowed = true;
        }
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    for (std::size_t i = faults.live_count; i-- > 0;) {
        if (faults.live[i] == p) {
            faults.live[i] = faults.live[--faults.live_count];
            break;
        }
    }
    raw_free(p);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment, Source::operator_new);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, Source::operator_new); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, 0, Source::operator_new);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a), Source::operator_new);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a), Source::operator_new);
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

#if QUELL_WRAP_MALLOC
extern "C" {
void* __wrap_malloc(std::size_t size) { return allocate(size, 0, Source::c_library); }
void* __wrap_aligned_alloc(std::size_t alignment, std::size_t size) {
    return allocate(size, alignment, Source::c_library);
}
void __wrap_free(void* p) { release(p); }
}
#endif

namespace {

// Opens a window in which the `fail_at`-th allocation fails (none for 0).
void open_window(std::size_t fail_at) noexcept {
    faults.open = true;
    faults.failing = true;
    faults.fail_at = fail_at;
    faults.made = 0;
    faults.from_malloc = 0;
    faults.live_count = 0;
    faults.overflowed = false;
}

// Ends the failing, not the record of live blocks.
void stop_failing() noexcept { faults.failing = false; }

// Closes the window: what was made in it and is not freed is a leak.
std::size_t close_window() noexcept {
    faults.failing = false;
    faults.open = false;
    return faults.live_count;
}

// ---------------------------------------------------------------------------
// The calls

using Bytes = std::vector<std::uint8_t>;
using orvik5::Decoder;
using orvik5::FailureCode;

struct ExampleFrame {
    const char* name;
    std::uint64_t width, height;
};

// Both modes, sizes that are and are not multiples of the cell size, a whole
// picture and an update.
constexpr ExampleFrame FRAMES[] = {
    {"rocket-640x427.444.frame", 640, 427},
    {"console-1024x768.422.frame", 1024, 768},
    {"desktop-update-1280x1024.444.frame", 1280, 1024},
};

Bytes read_example(const char* name) {
    std::ifstream in(std::string(QUELL_SOURCE_DIR "/examples/") + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The most allocations any call here makes; a call that reached it would
// fail the loop rather than run forever.
constexpr std::size_t MAX_ALLOCATIONS = 1000;

TEST(AllocationFailure, DecodeFrame) {
    for (const ExampleFrame& example : FRAMES) {
        SCOPED_TRACE(example.name);
        const Bytes frame = read_example(example.name);
        ASSERT_FALSE(frame.empty());
        const orvik5::DecodeResult reference = orvik5::decode_frame(frame, example.width, example.height);
        ASSERT_TRUE(reference.ok());
        const Bytes expected(reference.bytes().begin(), reference.bytes().end());

        std::size_t fail_at = 1;
        for (; fail_at < MAX_ALLOCATIONS; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at));
            open_window(fail_at);
            std::optional<orvik5::DecodeResult> result(orvik5::decode_frame(frame, example.width, example.height));
            stop_failing();
            const std::size_t made = faults.made;
            const std::size_t from_malloc = faults.from_malloc;
            const std::optional<orvik5::Failure> failure = result->failure;
            const bool as_expected = std::ranges::equal(result->bytes(), expected);
            const bool no_picture = result->picture == nullptr;
            result.reset();
            const bool overflowed = faults.overflowed;
            const std::size_t leaked = close_window();

            ASSERT_FALSE(overflowed);
            EXPECT_EQ(leaked, 0u);
            if (made < fail_at) {
                // Every allocation of the call has failed once; this one ran
                // without a failure.
                EXPECT_FALSE(failure.has_value());
                EXPECT_TRUE(as_expected);
                if (QUELL_WRAP_MALLOC) {
                    EXPECT_GT(from_malloc, 0u) << "the picture's malloc is not counted";
                }
                break;
            }
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->code, FailureCode::out_of_memory);
            EXPECT_TRUE(no_picture);
        }
        EXPECT_LT(fail_at, MAX_ALLOCATIONS);
        EXPECT_GT(fail_at, 1u);
    }
}

// A picture that is not what any frame paints, so that a frame undone
// partly would show.
Bytes patterned(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 17);
    return b;
}

TEST(AllocationFailure, CreateAndPaintWithSavedCells) {
    for (const ExampleFrame& example : FRAMES) {
        SCOPED_TRACE(example.name);
        const Bytes frame = read_example(example.name);
        ASSERT_FALSE(frame.empty());
        const Bytes before = patterned(static_cast<std::size_t>(example.width * example.height * 3));
        Bytes expected = before;
        {
            const std::unique_ptr<Decoder> decoder = Decoder::create();
            ASSERT_TRUE(decoder);
            orvik5::Target target{{expected.data(), example.width, example.height}, {}, nullptr};
            ASSERT_FALSE(decoder->paint(frame, target).has_value());
        }

        std::size_t fail_at = 1;
        for (; fail_at < MAX_ALLOCATIONS; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at));
            Bytes picture = before;
            // Made before the window, destroyed in it: what the call leaves
            // in them counts until they go.
            auto saved = std::make_unique<orvik5::SavedCells>();
            auto target = std::make_unique<orvik5::Target>(
                orvik5::Target{{picture.data(), example.width, example.height}, {}, saved.get()});

            open_window(fail_at);
            std::unique_ptr<Decoder> decoder = Decoder::create();
            const bool created = decoder != nullptr;
            std::optional<orvik5::Failure> failure;
            if (created) failure = decoder->paint(frame, *target);
            stop_failing();
            const std::size_t made = faults.made;
            decoder.reset();
            target.reset();
            saved.reset();
            const bool overflowed = faults.overflowed;
            const std::size_t leaked = close_window();

            ASSERT_FALSE(overflowed);
            EXPECT_EQ(leaked, 0u);
            if (made < fail_at) {
                EXPECT_TRUE(created);
                EXPECT_FALSE(failure.has_value());
                EXPECT_TRUE(picture == expected);
                break;
            }
            if (!created) {
                EXPECT_TRUE(picture == before);  // nothing painted yet
                continue;
            }
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->code, FailureCode::out_of_memory);
            EXPECT_TRUE(picture == before) << "the frame that failed was not undone";
        }
        EXPECT_LT(fail_at, MAX_ALLOCATIONS);
        EXPECT_GT(fail_at, 3u);  // the tables, the decoder, and at least the record and the saved cells
    }
}

// The process's tables, whose building fails when their storage cannot be
// had (a later call builds them), and inspect on them, which fails when the
// record of painted cells cannot be had, with nothing left behind. (No other
// test here makes a decoder on the process's tables, so their first
// building is this test's.)
TEST(AllocationFailure, SharedTablesAndInspect) {
    open_window(1);
    std::unique_ptr<Decoder> decoder = Decoder::create_shared();
    const bool created = decoder != nullptr;
    decoder.reset();
    EXPECT_EQ(close_window(), 0u);
    EXPECT_FALSE(created) << "the process's tables were built before, or without an allocation";

    decoder = Decoder::create_shared();
    ASSERT_TRUE(decoder);
    for (const ExampleFrame& example : FRAMES) {
        SCOPED_TRACE(example.name);
        const Bytes frame = read_example(example.name);
        orvik5::FrameSummary expected;
        ASSERT_FALSE(decoder->inspect(frame, example.width, example.height, expected).has_value());
        ASSERT_FALSE(expected.failure.has_value());

        std::size_t fail_at = 1;
        for (; fail_at < MAX_ALLOCATIONS; ++fail_at) {
            SCOPED_TRACE("allocation " + std::to_string(fail_at));
            orvik5::FrameSummary summary;
            open_window(fail_at);
            const std::optional<orvik5::Failure> failure =
                decoder->inspect(frame, example.width, example.height, summary);
            stop_failing();
            const std::size_t made = faults.made;
            const bool overflowed = faults.overflowed;
            const std::size_t leaked = close_window();

            ASSERT_FALSE(overflowed);
            EXPECT_EQ(leaked, 0u);
            if (made < fail_at) {
                EXPECT_FALSE(failure.has_value());
                EXPECT_EQ(summary.cells_painted, expected.cells_painted);
                break;
            }
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->code, FailureCode::out_of_memory);
        }
        EXPECT_LT(fail_at, MAX_ALLOCATIONS);
        EXPECT_GT(fail_at, 1u);
    }
}

}  // namespace
