#include "veltaro/base/response_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro {
namespace {

using namespace std::string_literals;

TEST(ResponseText, CharsetParameter) {
    struct Case {
        const char* content_type;
        const char* charset;
    } cases[] = {
        {"", ""},
        {"text/plain", ""},
        {"text/plain; charset=utf-8", "utf-8"},
        {"text/plain;charset=ISO-8859-1", "ISO-8859-1"},
        {"text/html; q=1; CharSet = \"windows-1252\" ; x=y", "windows-1252"},
        {"text/plain; format=flowed", ""},
        {"text/plain; charset=", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(content_type_charset(c.content_type), c.charset);
    }
}

TEST(ResponseText, DecodesByTheNamedCharset) {
    struct Case {
        const char* content_type;
        std::string body;
        std::string text;
    } cases[] = {
        {"", "token expired", "token expired"},
        {"text/plain", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"text/plain; charset=utf-8", "bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
        {"text/plain; charset=UTF-8", "\xe2\x82", "\xef\xbf\xbd"},
        {"text/plain; charset=ISO-8859-1", "caf\xe9 \x80", "caf\xc3\xa9 \xc2\x80"},
        {"text/plain; charset=latin1", "\xfc", "\xc3\xbc"},
        {"text/plain; charset=windows-1252", "\x80 caf\xe9", "\xe2\x82\xac caf\xc3\xa9"},
        {"text/plain; charset=x-no-such-charset", "caf\xe9", "caf\xef\xbf\xbd"},
        {"text/plain; charset=utf-8//IGNORE", "caf\xe9", "caf\xef\xbf\xbd"},  // not a label
        {"text/plain; charset=us-ascii", "a\xe9z", "a\xef\xbf\xbdz"},
        {"text/plain; charset=utf-16le", "h\0i\0"s, "hi"},
        {"text/plain; charset=utf-16le", "h\0i"s, "h\xef\xbf\xbd"},  // cut in a character
        {"text/plain; charset=iso-8859-1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        EXPECT_EQ(response_text(c.body, c.content_type), c.text);
    }
}

TEST(ResponseText, RedactMasksEveryCopyOfTheSecret) {
    struct Case {
        std::string text;
        std::string secret;
        std::string expected;
    } cases[] = {
        {"token abc was used", "abc", "token [redacted] was used"},
        {"abcabc", "abc", "[redacted][redacted]"},
        {"nothing here", "abc", "nothing here"},
        {"an empty secret changes nothing", "", "an empty secret changes nothing"},
        {"re re", "re", "[redacted] [redacted]"},  // the mark itself is not searched again
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact(c.text, c.secret), c.expected);
    }
}

}  // namespace
}  // namespace veltaro
