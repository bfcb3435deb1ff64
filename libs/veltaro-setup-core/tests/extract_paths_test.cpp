// safe_join / ensure_under_dest: the lexical rules, with their exact messages.

#include "veltaro/setup_core/extract.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;

// `ok` decides whether `want` is the joined path or the refusal text.
struct JoinCase {
    const char* entry;
    const char* want;  // output path, or the error text
    bool ok;
};

// "" and "." join to the destination itself, "..." is an ordinary name, and a backslash is an
// ordinary byte. "/../x" reports absolute, because the first offending component decides. "\xff"
// is printed as U+FFFD (EF BF BD) in the message.
TEST(SafeJoin, BuildsOutputPathsOrRefusesWithTheWholeEntryPath) {
    const fs::path dest = "/opt/veltaro-tunnel";
    const JoinCase cases[] = {
        {"bin/veltaro", "/opt/veltaro-tunnel/bin/veltaro", true},
        {"./a/./b", "/opt/veltaro-tunnel/a/b", true},
        {"a//b/", "/opt/veltaro-tunnel/a/b", true},
        {".", "/opt/veltaro-tunnel", true},
        {"", "/opt/veltaro-tunnel", true},
        {"...", "/opt/veltaro-tunnel/...", true},
        {"a\\..\\b", "/opt/veltaro-tunnel/a\\..\\b", true},  // a backslash is an ordinary byte
        {"../x", "archive entry contains '..' component: ../x", false},
        {"a/../b", "archive entry contains '..' component: a/../b", false},
        {"a/b/..", "archive entry contains '..' component: a/b/..", false},
        {"/etc/x", "archive entry is absolute: /etc/x", false},
        {"//etc/x", "archive entry is absolute: //etc/x", false},
        // The first offending component decides.
        {"/../x", "archive entry is absolute: /../x", false},
        {"\xff/../x", "archive entry contains '..' component: \xEF\xBF\xBD/../x", false},
    };
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.entry);
        auto got = safe_join(dest, c.entry);
        // On a mismatch, the other side's path or error text is streamed out to show what came
        // back.
        ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got->native() : got.error().text());
        if (c.ok) {
            EXPECT_EQ(got->native(), c.want);
        } else {
            EXPECT_EQ(got.error().text(), c.want);
            // A refusal is one error with no wrapped cause beneath it.
            EXPECT_EQ(got.error().chain().size(), 1u);
        }
    }
}

// The destination is used as given, with no normalization: doubled slashes stay, and a relative
// destination yields a relative path.
TEST(SafeJoin, KeepsTheDestinationAsGiven) {
    auto got = safe_join("/opt//veltaro-tunnel/", "a");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->native(), "/opt//veltaro-tunnel/a");
    auto relative = safe_join("out", "a/b");
    ASSERT_TRUE(relative.ok());
    EXPECT_EQ(relative->native(), "out/a/b");
}

struct UnderCase {
    const char* dest;
    const char* candidate;
    bool under;
};

// Both paths are reduced by components, resolving "." and "..", then compared component by
// component. A name that only shares a text prefix, such as veltaro-tunnel2, is outside, and a
// relative candidate is never under an absolute destination.
TEST(EnsureUnderDest, ComparesResolvedComponentsNotText) {
    // ".." that has no name before it is kept as a component. So "out/../../out/x" reduces to
    // "../out/x", outside "out", while a destination "out/.." reduces to nothing, and "x" is under
    // it.
    const UnderCase cases[] = {
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel", true},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/x", true},
        {"/opt//veltaro-tunnel/", "/opt/veltaro-tunnel/x", true},
        {"/opt/veltaro-tunnel", "/opt//veltaro-tunnel//x/", true},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/./x", true},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/bin/../lib/x", true},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel2/x", false},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel2", false},
        {"/opt/veltaro-tunnel", "/opt", false},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/..", false},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/../veltaro-tunnel/x", true},
        {"/opt/veltaro-tunnel", "/opt/veltaro-tunnel/../../etc", false},
        {"/opt/veltaro-tunnel", "/etc/passwd", false},
        {"/opt/veltaro-tunnel", "opt/veltaro-tunnel/x", false},
        // ".." with no name before it stays put.
        {"/a", "/../a/x", false},
        {"out", "out/../../out/x", false},
        {"out", "out/a/../x", true},
        {"./out", "out/x", true},
        {"out/..", "x", true},
    };
    for (const UnderCase& c : cases) {
        SCOPED_TRACE(std::string(c.dest) + " | " + c.candidate);
        auto got = ensure_under_dest(c.dest, c.candidate);
        ASSERT_EQ(got.ok(), c.under);
        if (!c.under) {
            // The message repeats both paths as given, not in reduced form.
            EXPECT_EQ(got.error().text(), std::string("archive entry escapes dest dir: ") +
                                              c.candidate + " not under " + c.dest);
        }
    }
}

// The message gives the entry's index and its stored name, with an invalid byte printed as U+FFFD.
TEST(UnsafeZipPathError, NamesTheIndexAndTheStoredName) {
    ZipEntry entry;
    entry.name = "../evil\xff";
    EXPECT_EQ(unsafe_zip_path_error(entry, 12).text(),
              "zip entry 12 has unsafe path ../evil\xEF\xBF\xBD");
}

}  // namespace
}  // namespace veltaro::extract
