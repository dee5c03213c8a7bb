#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "failure.hpp"
#include "thrown.hpp"

namespace {

using orvik5::Failure;
using orvik5::FailureCode;
using orvik5::FailureKind;

// Every code's message and kind: a broken frame is a value error, no memory
// its own kind, anything internal a panic.
TEST(Failure, MessagesAndKinds) {
    struct Case {
        Failure failure;
        std::string_view message;
        FailureKind kind;
    };
    const Case cases[] = {
        {{FailureCode::frame_too_short}, "codec_data too short (< 4 bytes)", FailureKind::value_error},
        {{FailureCode::unknown_mode, 4660}, "unknown mode 4660", FailureKind::value_error},
        {{FailureCode::bitstream_too_short}, "codec_data too short for bitstream init", FailureKind::value_error},
        {{FailureCode::unknown_block_flag, 10}, "unknown block flag: 10", FailureKind::value_error},
        {{FailureCode::block_limit_exceeded},
         "exceeded block limit without FRAME_END marker",
         FailureKind::value_error},
        {{FailureCode::out_of_memory}, "out of memory", FailureKind::no_memory},
        {{FailureCode::capacity_overflow}, "capacity overflow", FailureKind::panic},
        {{FailureCode::index_out_of_bounds, 5, 7},
         "index out of bounds: the len is 5 but the index is 7",
         FailureKind::panic},
        {{FailureCode::internal}, "unexpected internal failure", FailureKind::panic},
        // The largest numbers fit the message's buffer.
        {{FailureCode::index_out_of_bounds, UINT64_MAX, UINT64_MAX},
         "index out of bounds: the len is 18446744073709551615 but the index is 18446744073709551615",
         FailureKind::panic},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik5::failure_message(c.failure).view(), c.message);
        EXPECT_EQ(c.failure.kind(), c.kind) << c.message;
    }
}

// A failed check throws the index failure with the array's length, the
// index and where it was made.
TEST(Failure, CheckedAtThrowsTheLengthAndIndex) {
    std::array<int, 5> a{};
    EXPECT_EQ(orvik5_test::thrown([&] { orvik5::checked_at(a, 4) = 1; }), std::nullopt);
    EXPECT_EQ(a[4], 1);
    const auto failure = orvik5_test::thrown([&] { static_cast<void>(orvik5::checked_at(a, 7)); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(orvik5_test::without_place(failure), (Failure{FailureCode::index_out_of_bounds, 5, 7}));
    EXPECT_NE(failure->file, nullptr);
    EXPECT_NE(failure->line, 0u);
    EXPECT_EQ(orvik5::failure_message(*failure).view(), "index out of bounds: the len is 5 but the index is 7");
}

}  // namespace
