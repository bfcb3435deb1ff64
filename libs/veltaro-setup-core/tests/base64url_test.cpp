#include "veltaro/setup_core/base64url.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base64url_encode.hpp"

namespace veltaro::base64url {
namespace {

using namespace std::string_literals;

TEST(Base64url, DecodesTheUrlSafeAlphabet) {
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"AA", "\0"s},
        {"AQ", "\x01"},
        {"AAE", "\0\x01"s},
        {"AAAA", "\0\0\0"s},
        {"-_-_", "\xfb\xff\xbf"},
        {"e30", "{}"},
        {"eyJhIjoxfQ", R"({"a":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode(c.text);
        ASSERT_TRUE(decoded.ok()) << decoded.error().text();
        EXPECT_EQ(*decoded, c.bytes);
    }
}

TEST(Base64url, RoundTripsEveryLengthAndByte) {
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 40; ++length) {
        std::string bytes(length, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(random() & 0xFF);
        const std::string text = testing::base64url_encode(bytes);
        EXPECT_EQ(encode(bytes), text);
        auto decoded = decode(text);
        ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, bytes) << text;
    }
}

// Each rule alone, then inputs that break several rules at once: the first
// bad byte from the left wins, padding is told apart from other "=", and
// the length and last-symbol checks come only after a clean scan.
TEST(Base64url, ReportsTheFirstBrokenRule) {
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"ab+c", "Invalid symbol 43, offset 2."},
        {"ab/c", "Invalid symbol 47, offset 2."},
        {"ab c", "Invalid symbol 32, offset 2."},
        {" e30", "Invalid symbol 32, offset 0."},  // nothing trimmed
        {"e30\n", "Invalid symbol 10, offset 3."},
        {"e3\x00"s + "0", "Invalid symbol 0, offset 2."},
        {"\xc3\xa9"
         "AA",
         "Invalid symbol 195, offset 0."},
        {"a", "Invalid input length: 1"},
        {"abcde", "Invalid input length: 5"},
        {"AB", "Invalid last symbol 66, offset 1."},   // 4 unused bits, 0001
        {"AAB", "Invalid last symbol 66, offset 2."},  // 2 unused bits, 01
        {"AAAAAR", "Invalid last symbol 82, offset 5."},
        {"MQ==", "Invalid padding"},
        {"AAA=", "Invalid padding"},
        {"AAAAMQ==", "Invalid padding"},
        // a "=" that can't be padding is a symbol like any other
        {"=", "Invalid symbol 61, offset 0."},
        {"==", "Invalid symbol 61, offset 0."},
        {"AAAA=", "Invalid symbol 61, offset 4."},  // a complete group before it
        {"AAA==", "Invalid symbol 61, offset 4."},  // the second "=" overflows the group
        {"AA===", "Invalid symbol 61, offset 4."},
        {"A===", "Invalid symbol 61, offset 1."},
        {"A=A", "Invalid symbol 61, offset 1."},
        {"A==A", "Invalid symbol 61, offset 1."},
        // several problems: the earliest byte wins
        {"a+==", "Invalid symbol 43, offset 1."},
        {"a b+", "Invalid symbol 32, offset 1."},
        // the scan comes before the length and the last symbol
        {"abcd+", "Invalid symbol 43, offset 4."},
        {"abcde=", "Invalid symbol 61, offset 5."},
        {"abcdef=", "Invalid padding"},
        {"AB=", "Invalid padding"},
        {"AB\t", "Invalid symbol 9, offset 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode(c.text);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().text(), c.message);
        EXPECT_EQ(decoded.error().chain().size(), 1u);
    }
}

}  // namespace
}  // namespace veltaro::base64url
