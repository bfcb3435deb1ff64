// The small rules the shell decides with: label patterns, link targets,
// the page origin and the single-instance object path.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/glob.hpp"
#include "shell/link_rule.hpp"
#include "shell/page_origin.hpp"
#include "shell/single_instance.hpp"

namespace veltaro::shell {
namespace {

// A pattern must match the whole label: `*` takes any run of characters, including none, `?` takes
// exactly one, and other characters must match exactly, case included.
TEST(GlobMatch, MatchesWholeLabelsWithStarsAndQuestionMarks) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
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

// The scheme and host are compared case-insensitively, and a port, a user part or another host
// makes the address foreign; the path has query and fragment removed, and a bare origin gives "/".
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
    EXPECT_EQ(page_url("/index.html"), "veltaro://localhost/index.html");
}

// The path is built from a dotted name: each dot becomes a slash, each dash an underscore, a
// leading slash is not doubled, and a name without dots becomes a single root segment.
TEST(SingleInstanceObjectPath, DotsBecomeSlashesAndDashesUnderscores) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"example.veltaro.setup.SingleInstance", "/example/veltaro/setup/SingleInstance"},
        {"example.veltaro-setup.SingleInstance", "/example/veltaro_setup/SingleInstance"},
        {"/already.rooted", "/already/rooted"},
        {"plain", "/plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(single_instance_object_path(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace veltaro::shell
