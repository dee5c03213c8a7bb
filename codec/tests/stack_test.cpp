// The decoder's use of the C stack, on every kernel set: a call must fit in
// the 32 KiB stack of the smallest thread that the interpreter lets a
// program make. Each call runs on a thread whose stack is filled with a
// pattern first; the deepest byte that changed gives what the call used.
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "decoder.hpp"

namespace {

constexpr std::size_t STACK_LIMIT = 32 * 1024;  // what a call may use
constexpr std::uint8_t PATTERN = 0xA5;

// The stack the measuring thread gets: the limit, or the system's least
// where that is more (64 KiB-page systems); only the use is compared.
std::size_t stack_bytes() {
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    return std::max<std::size_t>(STACK_LIMIT, least > 0 ? static_cast<std::size_t>(least) : 0);
}

struct ExampleFrame {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint64_t width, height;
};

std::vector<ExampleFrame> example_frames() {
    std::vector<ExampleFrame> frames;
    const std::regex size_re(R"(-(\d+)x(\d+)\.(422|444)\.frame$)");
    for (const auto& entry : std::filesystem::directory_iterator(QUELL_SOURCE_DIR "/examples")) {
        const std::string path = entry.path().string();
        std::smatch m;
        if (!std::regex_search(path, m, size_re)) continue;
        std::ifstream in(path, std::ios::binary);
        frames.push_back({entry.path().filename().string(),
                          {std::istreambuf_iterator<char>(in), {}},
                          std::stoull(m[1]),
                          std::stoull(m[2])});
    }
    return frames;
}

// Runs `call` on a thread with a stack of stack_bytes() and returns how
// many of its bytes the call reached.
std::size_t stack_used(const std::function<void()>& call) {
    const std::size_t STACK_BYTES = stack_bytes();
    // Aligned for pages of up to 64 KiB, in a whole number of them.
    const std::size_t allocated = (STACK_BYTES + 65535) / 65536 * 65536;
    auto stack = std::unique_ptr<std::uint8_t, decltype(&std::free)>(
        static_cast<std::uint8_t*>(std::aligned_alloc(65536, allocated)), &std::free);
    std::memset(stack.get(), PATTERN, STACK_BYTES);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (pthread_attr_setstack(&attr, stack.get(), STACK_BYTES) != 0) {
        pthread_attr_destroy(&attr);
        return STACK_BYTES;  // counts as too much: the test fails
    }
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<const std::function<void()>*>(arg))();
        return nullptr;
    };
    const int created = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&call));
    pthread_attr_destroy(&attr);
    if (created != 0) return STACK_BYTES;
    pthread_join(thread, nullptr);
    // The stack grows down: the lowest byte that changed is the deepest.
    std::size_t untouched = 0;
    while (untouched < STACK_BYTES && stack.get()[untouched] == PATTERN) ++untouched;
    return STACK_BYTES - untouched;
}

TEST(Stack, EveryCallFitsInAThirtyTwoKibibyteThread) {
    const auto frames = example_frames();
    ASSERT_FALSE(frames.empty());
    const orvik5::Kernels kernels[] = {orvik5::Kernels::fast, orvik5::Kernels::portable, orvik5::Kernels::reference};
    const char* names[] = {"fast", "portable", "reference"};
    for (std::size_t k = 0; k < 3; ++k) {
        std::size_t deepest_decode = 0, deepest_paint = 0;
        for (const auto& f : frames) {
            bool ok = false;
            deepest_decode =
                std::max(deepest_decode,
                         stack_used([&] { ok = orvik5::decode_frame(f.data, f.width, f.height, kernels[k]).ok(); }));
            EXPECT_TRUE(ok) << f.name;
            // Painting onto a kept picture, with its cells saved.
            std::vector<std::uint8_t> picture(static_cast<std::size_t>(f.width * f.height * 3), 7);
            orvik5::SavedCells saved;
            orvik5::Target target{{picture.data(), f.width, f.height}, {}, &saved};
            const auto decoder = orvik5::Decoder::create();
            ASSERT_TRUE(decoder);
            deepest_paint = std::max(deepest_paint,
                                     stack_used([&] { ok = !decoder->paint(f.data, target, kernels[k]).has_value(); }));
            EXPECT_TRUE(ok) << f.name;
        }
        std::printf("stack used, %s kernels: decode_frame %zu bytes, Decoder::paint %zu bytes\n", names[k],
                    deepest_decode, deepest_paint);
        // What a thread of this size leaves: the thread's own start-up
        // frames and the caller's frame share it.
        EXPECT_LT(deepest_decode, STACK_LIMIT - 4096) << names[k];
        EXPECT_LT(deepest_paint, STACK_LIMIT - 4096) << names[k];
    }
}

}  // namespace
