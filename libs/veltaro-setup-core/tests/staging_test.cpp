#include "veltaro/setup_core/staging.hpp"

#include "veltaro/testing/temp_dir.hpp"

#include "veltaro/testing/scoped_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltaro {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool is_empty_dir(const fs::path& p) {
    return fs::is_directory(p) && fs::is_empty(p);
}

class Staging : public ::testing::Test {
  protected:
    void SetUp() override {
        tmp = root.path() / "tmp";
        fs::create_directory(tmp);
        env.set("TMPDIR", tmp.string());
        old_mask = ::umask(022);
    }
    void TearDown() override { ::umask(old_mask); }

    mode_t old_mask = 0;

    testing::ScopedEnv env;
    testing::TempDir root;
    fs::path tmp;
};

TEST_F(Staging, PathIsTempFolderThenAreaThenTagThenFile) {
    auto path = staging::staging_path("v0.4.48", "veltaro-tunnel.tar.gz");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, tmp / "veltaro-setup" / "v0.4.48" / "veltaro-tunnel.tar.gz");
    EXPECT_TRUE(is_empty_dir(tmp));  // building the path creates nothing

    // Unset or empty, it is "/tmp": never the current folder.
    const std::optional<std::string> unset_values[] = {std::nullopt, ""};
    for (const auto& unset : unset_values) {
        env.set("TMPDIR", unset);
        EXPECT_EQ(staging::staging_path("v1", "a.zip").value(),
                  fs::path("/tmp/veltaro-setup/v1/a.zip"));
    }
}

TEST_F(Staging, NamesThatAreNotOneComponentAreRefusedBeforeAnythingIsCreated) {
    struct Case {
        std::string tag;
        std::string filename;
        const char* message;
    } cases[] = {
        {"..", "a.tar.gz", R"(release tag ".." is not a single path component)"},
        {".", "a.tar.gz", R"(release tag "." is not a single path component)"},
        {"", "a.tar.gz", R"(release tag "" is not a single path component)"},
        {"v1/../..", "a.tar.gz", R"(release tag "v1/../.." is not a single path component)"},
        {"/etc", "a.tar.gz", R"(release tag "/etc" is not a single path component)"},
        {std::string("v1\0x", 3), "a.tar.gz",
         R"(release tag "v1\u0000" is not a single path component)"},
        {"v1", "../a.tar.gz", R"(artifact file name "../a.tar.gz" is not a single path component)"},
        {"v1", "..", R"(artifact file name ".." is not a single path component)"},
        {"v1", "sub/a.tar.gz",
         R"(artifact file name "sub/a.tar.gz" is not a single path component)"},
        {"v1", "", R"(artifact file name "" is not a single path component)"},
        {"v1", std::string("a\0.zip", 6),
         R"(artifact file name "a\u0000.zip" is not a single path component)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto path = staging::staging_path(c.tag, c.filename);
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error().text(), c.message);
    }
    EXPECT_TRUE(is_empty_dir(tmp));

    // Dots that are not "." or ".." are ordinary names.
    EXPECT_TRUE(staging::staging_path("...", ".hidden").ok());
}

TEST_F(Staging, PrepareMakesTheAreaPrivateAndOtherFoldersPlain) {
    // Whatever the mask, no folder made is open to group or others.
    for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        fs::remove_all(tmp / "missing");
        fs::remove_all(root.path() / "elsewhere");
        ::umask(mask);
        env.set("TMPDIR", (tmp / "missing" / "tmp").string());
        const fs::path file = staging::staging_path("v1", "a.tar.gz").value();
        ASSERT_TRUE(staging::prepare_parent(file).ok());

        EXPECT_EQ(mode_of(tmp / "missing"), 0755u);
        EXPECT_EQ(mode_of(tmp / "missing" / "tmp"), 0755u);
        EXPECT_EQ(mode_of(tmp / "missing" / "tmp" / "veltaro-setup"), 0700u);
        EXPECT_EQ(mode_of(tmp / "missing" / "tmp" / "veltaro-setup" / "v1"), 0700u);
        EXPECT_FALSE(fs::exists(file));  // the file is the download's

        // Existing private folders are fine on the next run.
        EXPECT_TRUE(staging::prepare_parent(file).ok());

        // A destination outside the staging area gets ordinary folders.
        const fs::path elsewhere = root.path() / "elsewhere" / "deeper" / "x.bin";
        ASSERT_TRUE(staging::prepare_parent(elsewhere).ok());
        EXPECT_EQ(mode_of(root.path() / "elsewhere"), 0755u);
        EXPECT_EQ(mode_of(root.path() / "elsewhere" / "deeper"), 0755u);
    }
}

TEST_F(Staging, UnsafeExistingFoldersAreRefused) {
    const fs::path area = tmp / "veltaro-setup";
    const fs::path file = area / "v1" / "a.tar.gz";
    const fs::path decoy = root.path() / "decoy";
    fs::create_directory(decoy);

    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string message;
    } cases[] = {
        {"area is a link", [&] { fs::create_directory_symlink(decoy, area); },
         "unsafe staging dir " + area.string() + ": it is a symbolic link"},
        {"tag folder is a link",
         [&] {
             fs::create_directory(area);
             fs::permissions(area, fs::perms::owner_all);
             fs::create_directory_symlink(decoy, area / "v1");
         },
         "unsafe staging dir " + (area / "v1").string() + ": it is a symbolic link"},
        {"area is a dangling link", [&] { fs::create_symlink(root.path() / "nowhere", area); },
         "unsafe staging dir " + area.string() + ": it is a symbolic link"},
        {"area is a file", [&] { root.write("tmp/veltaro-setup", "x"); },
         "unsafe staging dir " + area.string() + ": it is not a directory"},
        {"area is writable by others",
         [&] {
             fs::create_directory(area);
             ::chmod(area.c_str(), 0777);
         },
         "unsafe staging dir " + area.string() + ": it is writable by group or others (mode 777)"},
        {"tag folder is writable by group",
         [&] {
             fs::create_directory(area);
             ::chmod(area.c_str(), 0700);
             fs::create_directory(area / "v1");
             ::chmod((area / "v1").c_str(), 0770);
         },
         "unsafe staging dir " + (area / "v1").string() +
             ": it is writable by group or others (mode 770)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(area);
        c.plant();
        auto prepared = staging::prepare_parent(file);
        ASSERT_FALSE(prepared.ok());
        EXPECT_EQ(prepared.error().text(), c.message);
        EXPECT_TRUE(is_empty_dir(decoy));  // nothing went through the link
    }
}

TEST_F(Staging, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    const fs::path area = tmp / "veltaro-setup";
    fs::create_directory(area);
    ::chmod(area.c_str(), 0700);
    ASSERT_EQ(::chown(area.c_str(), 4242, 4242), 0);

    auto prepared = staging::prepare_parent(area / "v1" / "a.tar.gz");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().text(),
              "unsafe staging dir " + area.string() + ": it is owned by uid 4242, not by uid 0");
    EXPECT_FALSE(fs::exists(area / "v1"));
}

TEST_F(Staging, AreaOfAnotherAccountGivesWayToAPerUserArea) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a folder to another user needs root";
    const uid_t other = 4242;
    const fs::path shared = tmp / "veltaro-setup";
    const fs::path own = tmp / ("veltaro-setup-" + std::to_string(::geteuid()));
    const fs::path decoy = root.path() / "decoy";
    fs::create_directory(decoy);

    auto owned_by_other = [&](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), other, other), 0) << p;
    };
    auto other_folder = [&](const fs::path& p) {
        fs::create_directory(p);
        ::chmod(p.c_str(), 0700);
        owned_by_other(p);
    };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string outcome;  // "ok" or the refusal
    } cases[] = {
        {"shared folder of another account", [&] { other_folder(shared); }, "ok"},
        {"shared link of another account",
         [&] {
             fs::create_directory_symlink(decoy, shared);
             owned_by_other(shared);
         },
         "ok"},
        {"own folder left by an earlier run",
         [&] {
             other_folder(shared);
             fs::create_directory(own);
             ::chmod(own.c_str(), 0700);
         },
         "ok"},
        {"own folder planted by the other account too",
         [&] {
             other_folder(shared);
             other_folder(own);
         },
         "unsafe staging dir " + own.string() + ": it is owned by uid 4242, not by uid 0"},
        {"own folder planted as a link",
         [&] {
             other_folder(shared);
             fs::create_directory_symlink(decoy, own);
         },
         "unsafe staging dir " + own.string() + ": it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(shared);
        fs::remove_all(own);
        c.plant();

        const fs::path file = staging::staging_path("v1", "a.tar.gz").value();
        EXPECT_EQ(file, own / "v1" / "a.tar.gz");
        auto prepared = staging::prepare_parent(file);
        EXPECT_EQ(prepared.ok() ? "ok" : prepared.error().text(), c.outcome);
        if (prepared.ok()) {
            EXPECT_EQ(mode_of(own), 0700u);
            EXPECT_EQ(mode_of(own / "v1"), 0700u);
        }
        EXPECT_TRUE(is_empty_dir(decoy));
        if (fs::is_directory(shared) && !fs::is_symlink(shared)) {
            EXPECT_TRUE(fs::is_empty(shared)) << "the other account's folder is left alone";
        }
    }

    // Without a shared folder, or with one of this account, the shared one is used.
    fs::remove_all(shared);
    fs::remove_all(own);
    EXPECT_EQ(staging::staging_path("v1", "a.tar.gz").value(), shared / "v1" / "a.tar.gz");
    fs::create_directory(shared);
    EXPECT_EQ(staging::staging_path("v1", "a.tar.gz").value(), shared / "v1" / "a.tar.gz");
}

TEST_F(Staging, FolderThatCannotBeCreatedNamesTheParent) {
    root.write("tmp/blocker", "a file where a folder should be");
    env.set("TMPDIR", (tmp / "blocker").string());
    const fs::path file = staging::staging_path("v1", "a.zip").value();
    auto prepared = staging::prepare_parent(file);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().text(), "creating staging dir " + file.parent_path().string());
}

}  // namespace
}  // namespace veltaro
