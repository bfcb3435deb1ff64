// locate_tunnel_binary: which candidate wins, what counts as found.

#include "veltaro/setup_core/extract.hpp"
#include "veltaro/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;

// One row of the table test: the entries to create under dest before the search, and the expected
// result; an empty `want` means the search must fail with the not-found message.
struct Layout {
    const char* label;
    std::vector<std::string> files;                          // regular files
    std::vector<std::string> dirs;                           // folders
    std::vector<std::pair<std::string, std::string>> links;  // name -> target
    const char* want;  // relative to dest, or "" when nothing is found
};

// Only dest itself and its direct subfolders are searched: "a/b/veltaro" is two levels down and is
// not found, and "veltaro.sh" does not match. A symlink counts when it resolves to a regular file,
// and then the link path itself, not its target, is returned.
TEST(LocateTunnelBinary, PrefersTheOwnNameThenTheLegacyNameThenOneFolderDown) {
    const Layout cases[] = {
        {"own name first", {"veltaro", "veltaro-tunnel", "sub/veltaro"}, {}, {}, "veltaro"},
        {"legacy name next", {"veltaro-tunnel", "sub/veltaro"}, {}, {}, "veltaro-tunnel"},
        {"one folder down", {"sub/veltaro-tunnel", "README"}, {}, {}, "sub/veltaro-tunnel"},
        {"a folder named veltaro is passed over",
         {"veltaro-tunnel"},
         {"veltaro"},
         {},
         "veltaro-tunnel"},
        {"a broken link is passed over",
         {"sub/veltaro"},
         {},
         {{"veltaro", "missing"}},
         "sub/veltaro"},
        {"a link to a file is returned as formed", {"real"}, {}, {{"veltaro", "real"}}, "veltaro"},
        {"a link to a folder does not count",
         {"sub/veltaro-tunnel"},
         {"elsewhere"},
         {{"veltaro", "elsewhere"}},
         "sub/veltaro-tunnel"},
        {"deeper folders are not searched", {"a/b/veltaro", "veltaro.sh"}, {}, {}, ""},
    };
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets a fresh temp folder so entries from one row can't satisfy another.
        veltaro::testing::TempDir tmp;
        const fs::path dest = tmp / "dest";
        fs::create_directories(dest);
        for (const auto& f : c.files)
            tmp.write("dest/" + f, "bin");
        for (const auto& d : c.dirs)
            fs::create_directories(dest / d);
        for (const auto& [name, target] : c.links) {
            // Links are made after files and folders so a link's target already exists when the
            // row expects it to; a missing target gives the dangling case.
            ASSERT_EQ(::symlink(target.c_str(), (dest / name).c_str()), 0);
        }
        auto found = locate_tunnel_binary(dest);
        // `want` is a C string; testing its first character tells the not-found rows apart.
        if (*c.want != '\0') {
            ASSERT_TRUE(found.ok()) << found.error().text();
            EXPECT_EQ(found->native(), (dest / c.want).native());
        } else {
            ASSERT_FALSE(found.ok());
            EXPECT_EQ(found.error().text(),
                      "could not locate veltaro (or legacy veltaro-tunnel) under " + dest.native());
        }
    }
}

TEST(LocateTunnelBinary, AMissingDestinationCannotBeListed) {
    veltaro::testing::TempDir tmp;
    auto found = locate_tunnel_binary(tmp / "missing");
    ASSERT_FALSE(found.ok());
    // Listing a missing destination fails, and the error names the readdir call with the path
    // rather than giving the not-found message.
    EXPECT_EQ(found.error().text(), "readdir " + (tmp / "missing").native());
}

}  // namespace
}  // namespace veltaro::extract

namespace veltaro::extract {
namespace {

// After an upgrade the install root holds the old release too; what this
// extraction wrote decides.
TEST(LocateTunnelBinary, WhatTheArchiveWroteComesFirst) {
    // Every case plants the same tree at the root: an old top-level client, three release folders
    // and docs; only the `written` list passed in varies.
    struct Case {
        const char* label;
        std::vector<std::string> written;
        const char* want;
    } cases[] = {
        {"the new release's folder", {"veltaro-2.0"}, "veltaro-2.0/veltaro"},
        {"a top-level client of the archive", {"docs", "veltaro"}, "veltaro"},
        {"the archive's folders in the order written",
         {"veltaro-2.1", "veltaro-2.0"},
         "veltaro-2.1/veltaro-tunnel"},
        {"nothing usable written: the plain search", {"docs"}, "veltaro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir tmp;
        for (const char* file : {"veltaro", "veltaro-1.0/veltaro", "veltaro-2.0/veltaro",
                                 "veltaro-2.1/veltaro-tunnel", "docs/README"})
            tmp.write(file, "x");
        // The second argument lists the top-level entries this extraction wrote, in write order,
        // and they are searched before the plain search. In the third row "veltaro-2.1" comes
        // first and holds only the legacy name, yet wins over "veltaro-2.0/veltaro"; "docs" holds
        // no binary, so its row falls back to the plain search and finds the top-level "veltaro".
        auto found = locate_tunnel_binary(tmp.path(), c.written);
        ASSERT_TRUE(found.ok()) << found.error().text();
        EXPECT_EQ(*found, tmp / c.want);
    }
}

}  // namespace
}  // namespace veltaro::extract
