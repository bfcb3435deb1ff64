/*
 * Checks that encode writes each byte as two lower-case hex digits and that decode accepts only
 * that exact form, giving nullopt for anything else.
 */
#include "veltaro/base/hex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltaro::hex {
namespace {

TEST(Hex, EveryByteGoesThereAndBack) {
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    const std::string digits = encode(all);
    EXPECT_EQ(digits.substr(0, 8), "00010203");
    EXPECT_EQ(digits.substr(digits.size() - 4), "feff");
    EXPECT_EQ(decode(digits), all);
    EXPECT_EQ(encode("/home/u"), "2f686f6d652f75");
    EXPECT_EQ(decode(""), "");
}

TEST(Hex, OnlyPairsOfLowerCaseDigitsDecode) {
    // Odd lengths, upper case, non-hex characters, signs, surrounding spaces and a 0x prefix each
    // make the whole input fail to decode.
    for (const char* digits : {"2", "2f6", "2F", "2g", "-1", " 2f", "2f ", "+f", "0x2f"}) {
        SCOPED_TRACE(digits);
        EXPECT_EQ(decode(digits), std::nullopt);
    }
}

}  // namespace
}  // namespace veltaro::hex
