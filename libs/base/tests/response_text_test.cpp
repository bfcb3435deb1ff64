/*
 * Checks how an HTTP answer's body becomes text that can be quoted safely. One helper reads the
 * charset parameter of a Content-Type value, another decodes the body to UTF-8 by it, another
 * masks a secret in a string or in every message of an Error chain, and another cuts text to
 * kExcerptChars characters. quoted_answer combines them, and the last test pins their order:
 * decode, redact, then cut. Each test loops over a case table under SCOPED_TRACE, so a failure
 * names its input.
 */
#include "veltaro/base/response_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltaro::response_text {
namespace {

using namespace std::string_literals;

// The cases show that the parameter name matches whatever its case, blanks around the equals sign
// are allowed, quotes around the value are dropped, and other parameters are skipped. A missing
// parameter and an empty value both answer "".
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

// Without a charset the bytes pass through unchanged. Bytes that don't decode become the
// replacement character: two stray bytes give two, but a cut multi-byte sequence gives one. An
// unknown label, or one with a suffix such as //IGNORE, is read as UTF-8. ISO-8859-1 and
// windows-1252 decode byte 0x80 differently, and an odd UTF-16LE byte count ends in one
// replacement.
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

// An empty secret leaves the text unchanged rather than matching everywhere. In the last case the
// mark itself contains the secret "re", so the search resumes after each mark; searching the mark
// again would mask inside it or never end.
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

// context() adds the outer message, and chain() lists messages outermost first, so both the
// context and the inner error must come back masked.
TEST(ResponseText, RedactReachesEveryMessageOfAnErrorChain) {
    const Error error =
        Error("invalid type: string \"abc\", expected a boolean").context("parsing abc answer");
    const Error redacted = redact(error, "abc");
    EXPECT_EQ(redacted.chain(), (std::vector<std::string>{
                                    "parsing [redacted] answer",
                                    "invalid type: string \"[redacted]\", expected a boolean"}));
}

// The limit counts characters, not bytes, and the ellipsis is added only when something was cut.
// In the last case the four-byte character is the kExcerptChars-th character, so it is kept whole
// although its bytes run past kExcerptChars.
TEST(ResponseText, ExcerptCutsBetweenCharacters) {
    const std::string e_acute = "\xc3\xa9";       // two bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // four bytes
    const auto times = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    // ASCII text, where bytes and characters coincide, exactly at the limit.
    const std::string a_limit(kExcerptChars, 'a');
    struct Case {
        const char* name;
        std::string text;
        std::string excerpt;
    } cases[] = {
        {"empty", "", ""},
        {"short", "token expired", "token expired"},
        {"at the limit", a_limit, a_limit},
        {"one past", a_limit + "b", a_limit + "…"},
        {"two-byte characters at the limit", times(e_acute, kExcerptChars),
         times(e_acute, kExcerptChars)},
        {"two-byte characters past it", times(e_acute, kExcerptChars + 1),
         times(e_acute, kExcerptChars) + "…"},
        {"a four-byte character across the byte limit",
         std::string(kExcerptChars - 1, 'a') + clef + "tail",
         std::string(kExcerptChars - 1, 'a') + clef + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(excerpt(c.text), c.excerpt);
    }
}

// The body is kExcerptChars-4 'a's, then the secret, then " rest". Redacting first gives
// "…aaaa[redacted] rest", and the cut keeps 4 more characters, "[red". Cutting first would keep
// "SECR", which no longer matches the secret and so would survive redaction.
TEST(ResponseText, QuotedAnswerDecodesRedactsThenCuts) {
    const std::string secret = "SECRET-TOKEN";
    // The secret straddles the cut: redacting first leaves no part of it.
    const std::string body = std::string(kExcerptChars - 4, 'a') + secret + " rest";
    EXPECT_EQ(quoted_answer(body, "text/plain", secret),
              std::string(kExcerptChars - 4, 'a') + "[red…");
    // Decoding comes before redaction so the secret is searched in UTF-8 text; the two Latin-1
    // letters become two-byte sequences.
    EXPECT_EQ(quoted_answer("d\xe9j\xe0 " + secret, "text/plain; charset=ISO-8859-1", secret),
              "d\xc3\xa9j\xc3\xa0 [redacted]");
}

}  // namespace
}  // namespace veltaro::response_text
