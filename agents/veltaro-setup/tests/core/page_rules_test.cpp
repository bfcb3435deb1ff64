// The small rules the shell decides with: label patterns, link targets,
// the page origin and navigations.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "shell/assets.hpp"
#include "shell/page_policy.hpp"
#include "shell/surface/glob.hpp"

namespace veltaro::shell {
namespace {

// A pattern must match the whole label: `*` takes any run of characters, including none, `?` takes
// exactly one, and every other character must match exactly, case included.
TEST(GlobMatch, MatchesWholeLabelsWithStarsAndQuestionMarks) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // Traced for "*ab" against "aab": if the star's first try leaves "ab" to match against "aab",
    // the rest fails; the star then takes one more character, leaving "ab", which matches.
    const Case cases[] = {
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "Main", false},
        {"main", "", false},
        {"*", "", true},
        {"*", "anything", true},
        {"ma*", "main", true},
        {"*in", "main", true},
        {"m*n", "mn", true},
        {"m*n", "main-window-n", true},
        {"m*n", "mainx", false},
        {"ma?n", "main", true},
        {"ma?n", "man", false},
        {"*a*a*", "banana", true},
        {"*ab", "aab", true},  // the star has to give back what it took
        {"*a", "*ba", true},   // a literal "*" in the label is an ordinary character
        {"", "", true},
        {"", "main", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(glob_match(c.pattern, c.label), c.match) << c.pattern << " vs " << c.label;
}

TEST(LinkTargetRule, AcceptsMailPhoneAndWebAddressesOnly) {
    struct Case {
        const char* target;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/page", true},
        {"http://example.org", true},
        {"mailto:someone@example.org", true},
        {"tel:0123456789", true},
        {"file:///etc/passwd", false},
        {"ftp://example.org/file", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.org", false},  // the rule is case-sensitive
        {"https://", false},             // nothing after the scheme
        {"https://a", false},            // one word character and nothing after it
        {"https://ab", true},
        {"https://-example.org", false},  // the host must start with a word character
        {" https://example.org", false},  // anchored at the start
        {"mailto:", false},
        {"data:text/html,hi", false},
        {"--help https://example.org", false},  // can never read as an option
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_target_allowed(c.target), c.allowed) << c.target;
}

// Builds a target out of a multi-byte piece, so length limits can be tested in characters rather
// than bytes.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Refuses any white space, any C0 or C1 control character, DEL and malformed UTF-8, and caps
// targets at 2048 characters.
TEST(LinkTargetRule, RefusesWhiteSpaceControlCharactersAndLongTargets) {
    struct Case {
        std::string name;
        std::string target;
        bool allowed;
    };
    // `web` is 20 characters long, so each length case pads it up to an exact total.
    const std::string web = "https://example.org/";
    // The NUL case passes an explicit length of 22 (20 plus NUL plus "b"); built from a plain C
    // string, it would end at the NUL.
    const Case cases[] = {
        {"a space", "https://example.org/a b", false},
        {"a tab", "https://example.org/\tb", false},
        {"a line feed", "https://example.org/\nb", false},
        {"a carriage return", "https://example.org/\rb", false},
        {"a NUL", std::string("https://example.org/\0b", 22), false},
        {"an escape", "https://example.org/\x1b[0m", false},
        {"DEL", "https://example.org/\x7f", false},
        {"a C1 control (U+0085)", "https://example.org/\u0085", false},
        {"a C1 control (U+009B)", "https://example.org/\u009b", false},
        {"a no-break space", "https://example.org/\u00a0", false},
        {"an ideographic space", "mailto:someone\u3000@example.org", false},
        {"a line separator", "tel:0123\u2028", false},
        {"a trailing space", "https://example.org ", false},
        {"a space right after the word character", "https://a b", false},
        {"invalid UTF-8", "https://example.org/\xff", false},
        {"a lone surrogate", "https://example.org/\xed\xa0\x80", false},
        {"letters beyond ASCII", "https://example.org/caf\u00e9/\u65e5\U0001f600", true},
        {"2048 characters", web + std::string(2048 - web.size(), 'a'), true},
        {"2049 characters", web + std::string(2049 - web.size(), 'a'), false},
        {"2048 characters of four bytes each", web + repeated("\U0001f600", 2048 - web.size()),
         true},
        {"2049 characters of four bytes each", web + repeated("\U0001f600", 2049 - web.size()),
         false},
        {"100,000 characters", web + std::string(100'000 - web.size(), 'a'), false},
        {"100,000 word characters after the scheme", "tel:" + std::string(100'000 - 4, '1'), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(link_target_allowed(c.target), c.allowed) << c.name;
}

// The pattern as std::regex reads it, searched as the rule was once
// checked; only ever run here on short targets.
bool pattern_matches(const std::string& target) {
    // Built once and kept; it reads `kLinkTargetPattern` with ECMAScript syntax.
    static const std::regex pattern(std::string(kLinkTargetPattern), std::regex::ECMAScript);
    // A search rather than a full match, so only the pattern's own anchors tie it to the start of
    // the target.
    return std::regex_search(target, pattern);
}

// The rule must give the same verdict as the pattern on every short target without white space or
// control characters, including near misses of each prefix.
TEST(LinkTargetRule, AgreesWithTheRegularExpressionOnOrdinaryTargets) {
    const std::vector<std::string> ordinary = {
        "https://example.org/page?q=1#top",
        "http://example.org",
        "http://localhost:8080/x",
        "https://_x",
        "https://a.",
        "https://a",
        "https://",
        "https:///x",
        "https://.example.org",
        "http:/example.org",
        "http:example.org",
        "httpss://example.org",
        "HTTP://example.org",
        "mailto:a@b",
        "mailto:ab",
        "mailto:a",
        "mailto:@example.org",
        "mailto:",
        "tel:+4912345",
        "tel:12",
        "tel:1",
        "tel:",
        "TEL:12",
        "sms:12",
        "javascript:alert(1)",
        "file:///etc/passwd",
        "x-https://example.org",
        "\u00e9https://example.org",
        "https://\u00e9t\u00e9.example",
        "https://a\u00e9",
        "",
    };
    for (const auto& target : ordinary)
        EXPECT_EQ(link_target_allowed(target), pattern_matches(target)) << target;

    // Random short targets of pieces that make the prefixes, or nearly;
    // no white space or control character.
    const std::vector<std::string> pieces = {
        "mailto:", "tel:", "http://", "https://", "http",      "https", "mailto", "tel",
        ":",       "/",    "//",      "a",        "Z",         "0",     "_",      "-",
        ".",       "@",    "?",       "#",        "%20",       "+",     "\\",     "\"",
        "'",       "<",    "\u00e9",  "\u65e5",   "\U0001f600"};
    // A fixed seed makes the 20,000 targets the same on every run, so a failure can be reproduced.
    std::mt19937 random(20240501);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    // Since the loop runs while `n` is at least 0, it appends between 1 and 7 pieces.
    std::uniform_int_distribution<int> count(0, 6);
    for (int round = 0; round < 20'000; ++round) {
        // Every other one starts with one of the four prefixes (the first
        // four pieces).
        std::string target = round % 2 == 0 ? pieces[round / 2 % 4] : "";
        for (int n = count(random); n >= 0; --n)
            target += pieces[piece(random)];
        // `ASSERT` stops at the first disagreement, so a single failure is reported instead of
        // thousands.
        ASSERT_EQ(link_target_allowed(target), pattern_matches(target)) << target;
    }
}

// A page is the program's own only if it has the `veltaro` scheme and the host `localhost`, both
// case-insensitive, with no port and no user part; its path has query and fragment removed, and a
// bare origin gives "/".
TEST(PageOrigin, OwnPagesAreOnTheSchemeAndHostOfTheEmbeddedAssets) {
    struct Case {
        const char* uri;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"veltaro://localhost/index.html", "/index.html"},
        {"veltaro://localhost/app.js?x=1#y", "/app.js"},
        {"veltaro://localhost", "/"},
        {"veltaro://localhost/", "/"},
        {"VELTARO://LocalHost/index.html", "/index.html"},
        {"veltaro://localhost:80/index.html", std::nullopt},
        {"veltaro://user@localhost/index.html", std::nullopt},
        {"veltaro://localhost.evil/index.html", std::nullopt},
        {"veltaro://other/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
        {"file:///index.html", std::nullopt},
        {"about:blank", std::nullopt},
        {"veltaro:/localhost/index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(own_asset_path(c.uri), c.path) << c.uri;
        EXPECT_EQ(is_own_page(c.uri), c.path.has_value()) << c.uri;
    }
    // `page_url` puts a path on that origin.
    EXPECT_EQ(page_url("/index.html"), "veltaro://localhost/index.html");
}

// Only `.html` assets can be navigated to; the path must match an asset name exactly and
// case-sensitively, and scripts, styles and images are refused although they are assets.
TEST(NavigationRule, OnlyThePagesOwnDocumentsAreShown) {
    const EmbeddedAsset files[] = {{"/index.html", {}, 0},
                                   {"/help.html", {}, 0},
                                   {"/app.js", {}, 0},
                                   {"/styles.css", {}, 0},
                                   {"/icon.png", {}, 0}};
    // The rule is tested against a set of five names made here; their contents are left empty.
    EmbeddedAssets assets;
    assets.assets = files;
    struct Case {
        const char* uri;
        bool allowed;
    };
    const Case cases[] = {
        {"veltaro://localhost/index.html", true},
        {"veltaro://localhost/help.html", true},
        {"veltaro://localhost/index.html?step=2#token", true},
        {"veltaro://localhost/index.html#again", true},
        {"VELTARO://LocalHost/index.html", true},
        {"veltaro://localhost/", true},  // the bare origin serves the index
        {"veltaro://localhost", true},
        {"veltaro://localhost/nope", false},
        {"veltaro://localhost/nope.html", false},
        {"veltaro://localhost/INDEX.HTML", false},
        {"veltaro://localhost/index.html/", false},
        {"veltaro://localhost//index.html", false},
        {"veltaro://localhost/app.js", false},
        {"veltaro://localhost/styles.css", false},
        {"veltaro://localhost/icon.png", false},
        {"veltaro://localhost:80/index.html", false},
        {"veltaro://other/index.html", false},
        {"about:blank", false},
        {"about:srcdoc", false},
        {"about:blank#veltaro://localhost/index.html", false},
        {"data:text/html,<p>elsewhere</p>", false},
        {"blob:veltaro://localhost/0d5f6b1c-3a9e-4b7f-9c1d-2e8f4a6b7c9d", false},
        {"javascript:alert(1)", false},
        {"file:///index.html", false},
        {"https://localhost/index.html", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(navigation_allowed(assets, c.uri), c.allowed) << c.uri;

    // The program's own set: one document.
    const EmbeddedAssets& built_in = embedded_page_assets();
    EXPECT_TRUE(navigation_allowed(built_in, "veltaro://localhost/index.html"));
    EXPECT_FALSE(navigation_allowed(built_in, "veltaro://localhost/help.html"));
    EXPECT_FALSE(navigation_allowed(built_in, "veltaro://localhost/app.js"));
}

}  // namespace
}  // namespace veltaro::shell
