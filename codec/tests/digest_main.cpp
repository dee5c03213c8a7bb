// Decodes frames read from standard input and writes each outcome to
// standard output, so that a test on the build machine can check the
// decoder's output on another processor (run under an emulator) against
// the digests taken on this one.
//
// Input, repeated until the end: width, height and length as 64-bit
// little-endian words, then `length` bytes of frame. Output for each frame:
// one status byte (0 picture, 1 value error, 2 internal failure, 3 out of
// memory), a 64-bit little-endian length, then the picture or the message.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "decoder.hpp"

namespace {

bool read_exact(void* into, std::size_t len) { return std::fread(into, 1, len, stdin) == len; }

bool read_u64(std::uint64_t& value) {
    unsigned char b[8];
    if (!read_exact(b, sizeof b)) return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
    return true;
}

void write_record(unsigned char status, std::span<const std::uint8_t> body) {
    unsigned char head[9];
    head[0] = status;
    std::uint64_t len = body.size();
    for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(len >> (8 * i));
    std::fwrite(head, 1, sizeof head, stdout);
    if (!body.empty()) std::fwrite(body.data(), 1, body.size(), stdout);
}

// A failure as its record: the status byte for its kind, and its message.
void write_failure(const orvik5::Failure& failure) {
    unsigned char status = 2;
    switch (failure.kind()) {
        case orvik5::FailureKind::value_error: status = 1; break;
        case orvik5::FailureKind::panic: status = 2; break;
        case orvik5::FailureKind::no_memory: status = 3; break;
    }
    const orvik5::FailureMessage text = orvik5::failure_message(failure);
    const std::string_view message = text.view();
    write_record(status, {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
}

}  // namespace

int main() {
    std::vector<std::uint8_t> frame;
    std::uint64_t width = 0;
    while (read_u64(width)) {
        std::uint64_t height = 0;
        std::uint64_t length = 0;
        if (!read_u64(height) || !read_u64(length)) {
            std::fputs("orvik5_digest: truncated record\n", stderr);
            return 1;
        }
        frame.resize(length);
        if (length != 0 && !read_exact(frame.data(), frame.size())) {
            std::fputs("orvik5_digest: truncated frame\n", stderr);
            return 1;
        }
        const auto result = orvik5::decode_frame(frame, width, height);
        if (result.ok()) {
            write_record(0, result.bytes());
        } else {
            write_failure(*result.failure);
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
