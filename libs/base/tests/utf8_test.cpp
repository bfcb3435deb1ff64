/*
 * Checks the UTF-8 helpers against tables of inputs: lossy and is_valid on the same cases, trim on
 * white space at both ends, and ascii_lower on mixed text. Each table entry runs under
 * SCOPED_TRACE, so a failure names its case.
 */
#include "veltaro/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::utf8 {
namespace {

// The text lossy puts in place of each invalid subpart; expected outputs are built by
// concatenating it, once per replacement.
const std::string kFFFD = "\xEF\xBF\xBD";

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
    // The expected is_valid answer; in this table it is true exactly for the inputs that lossy
    // leaves unchanged.
    bool valid;
};

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    // A truncated prefix counts as one subpart and gets one replacement, even when text follows
    // it. Overlong, surrogate and out-of-range sequences get one replacement per byte.
    const LossyCase cases[] = {
        {"ascii", "plain", "plain", true},
        {"empty", "", "", true},
        {"two byte", "\xC3\xA9", "\xC3\xA9", true},
        {"four byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
        {"lead then ascii", "\xC3\x28", kFFFD + "(", false},
        {"lone continuation", "a\x80z", "a" + kFFFD + "z", false},
        {"overlong two byte", "\xC0\xAF", kFFFD + kFFFD, false},
        {"overlong three byte", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD, false},
        {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD, false},
        {"truncated three byte is one subpart", "\xE2\x82", kFFFD, false},
        {"truncated then ascii", "\xE2\x82x", kFFFD + "x", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, false},
        {"F5 lead", "\xF5", kFFFD, false},
        {"truncated four byte", "\xF0\x9F\x98", kFFFD, false},
        {"FF byte", "x\xFFy", "x" + kFFFD + "y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lossy(c.input), c.expected);
        EXPECT_EQ(is_valid(c.input), c.valid);
    }
}

// Only characters with the Unicode White_Space property are cut from either end. The zero-width
// space, the byte order mark and the control byte that isspace() counts as space all stay. An
// invalid byte between spaces is kept while the spaces go.
TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string expected;
    } cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0"
         "x"
         "\xE3\x80\x80",
         "x"},  // U+00A0, U+3000
        {"\xE2\x80\xA8"
         "x"
         "\xE2\x81\x9F",
         "x"},  // U+2028, U+205F
        {"\xC2\x85"
         "x",
         "x"},  // U+0085 NEL
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},  // U+200B is not White_Space
        {"\xEF\xBB\xBF"
         "x",
         "\xEF\xBB\xBF"
         "x"},  // BOM is not White_Space
        {"\x1C"
         "x",
         "\x1C"
         "x"},  // isspace() would say yes
        {"   ", ""},
        {"", ""},
        {" \xFF ", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(std::string(trim(c.input)), c.expected);
    }
}

TEST(Utf8, AsciiLowerLeavesNonAsciiAlone) {
    EXPECT_EQ(ascii_lower("HeLLo-123_Z"), "hello-123_z");
    // Only ASCII letters change; the bytes of a multibyte character pass through as they are.
    EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": É stays
}

}  // namespace
}  // namespace veltaro::utf8
