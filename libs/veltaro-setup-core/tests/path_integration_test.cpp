/*
 * Tests integrate_path, which links an executable as veltaro in ~/.local/bin and removes a legacy
 * veltaro-tunnel symlink, returning a change that is either kept or put back when destroyed. The
 * fixture points HOME at a temp folder so every run works in a private home. The cases check the
 * result fields, which entries at the legacy path are removed, error texts that name the failing
 * path, and rollback that restores only what the change itself placed.
 */
#include "veltaro/setup_core/path_integration.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltaro::path_integration {
namespace {

namespace fs = std::filesystem;

class IntegratePath : public ::testing::Test {
  protected:
    // HOME is set before the paths are derived; bin, link and legacy are where the tests expect
    // integrate_path to write under that home.
    void SetUp() override {
        env.set("HOME", home.path().string());
        bin = home.path() / ".local" / "bin";
        link = bin / "veltaro";
        legacy = bin / "veltaro-tunnel";
    }

    // Links `executable` and keeps the change.
    Result<PathIntegration> linked(const fs::path& executable) {
        // The first argument is passed empty in every test here.
        auto change = integrate_path("", executable);
        if (!change)
            return std::move(change).error();
        PathIntegration done = change->integration();
        // The integration is copied out first; keep is needed because a change that is not kept
        // puts the old entries back when it is destroyed, here at return.
        change->keep();
        return done;
    }

    testing::ScopedEnv env;
    testing::TempDir home;
    fs::path bin, link, legacy;
};

TEST_F(IntegratePath, LinksTheExecutableInTheLocalBinFolder) {
    struct Case {
        const char* name;
        std::function<void()> before;
        fs::path executable;
    } cases[] = {
        {"fresh home, .local missing", [] {}, "/opt/veltaro-tunnel/bin/veltaro"},
        {"old link elsewhere",
         [&] {
             fs::create_directories(bin);
             fs::create_symlink("/somewhere/else", link);
         },
         "/opt/new/veltaro"},
        {"regular file in the way",
         [&] {
             fs::create_directories(bin);
             home.write(".local/bin/veltaro", "old script");
         },
         "/opt/new/veltaro"},
        {"relative target kept as written", [] {}, "install/../veltaro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no .local at all, so the first row also checks that missing parent
        // folders are created.
        fs::remove_all(home.path() / ".local");
        c.before();
        auto done = linked(c.executable);
        ASSERT_TRUE(done.ok()) << done.error().chain_text();
        EXPECT_EQ(done->link, link);
        EXPECT_TRUE(done->path_updated);
        EXPECT_FALSE(done->shortcut_created);
        ASSERT_TRUE(fs::is_symlink(link));
        // The stored target is compared verbatim: a relative path like "install/../veltaro" is not
        // resolved, and none of the targets exist.
        EXPECT_EQ(fs::read_symlink(link), c.executable);  // made although the target is missing
    }
}

TEST_F(IntegratePath, OnlyALegacyLinkIsRetired) {
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool survives;
    } cases[] = {
        {"dangling link", [&] { fs::create_symlink("/nowhere", legacy); }, false},
        {"link to a real file", [&] { fs::create_symlink(home.write("real", "x"), legacy); },
         false},
        {"regular file", [&] { home.write(".local/bin/veltaro-tunnel", "keep"); }, true},
        {"folder", [&] { fs::create_directory(legacy); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home.path() / ".local");
        fs::create_directories(bin);
        c.plant();
        ASSERT_TRUE(linked(home.path() / "exe").ok());
        // symlink_status does not follow links, so a dangling legacy link still counts as present;
        // only symlinks are removed, while a regular file or folder survives.
        EXPECT_EQ(fs::symlink_status(legacy).type() != fs::file_type::not_found, c.survives);
        EXPECT_TRUE(fs::is_symlink(link));
    }
}

TEST_F(IntegratePath, FailuresNameTheirPaths) {
    // A folder named "veltaro" can't be replaced by the link; the legacy
    // link is left alone in that case.
    fs::create_directories(link / "inside");
    fs::create_symlink("/old", legacy);
    // The snapshot proves the failed run left bin untouched, legacy link included.
    const auto before = testing::describe_tree(bin);
    auto blocked = integrate_path("", "/opt/veltaro");
    ASSERT_FALSE(blocked.ok());
    // The error names both the link path and its target, joined by an arrow.
    EXPECT_EQ(blocked.error().text(), "symlink " + link.string() + " \u2192 /opt/veltaro");
    EXPECT_TRUE(fs::is_symlink(legacy));
    EXPECT_EQ(testing::describe_tree(bin), before);

    fs::remove_all(home.path() / ".local");
    // A file where .local should be makes creating bin fail, and the error names bin, not .local.
    home.write(".local", "a file where the folder should be");
    auto no_bin = integrate_path("", "/opt/veltaro");
    ASSERT_FALSE(no_bin.ok());
    EXPECT_EQ(no_bin.error().text(), "mkdir " + bin.string());
}

// A run that fails after linking puts back what stood at the two link
// paths; a run that succeeds keeps only the new link.
TEST_F(IntegratePath, AChangeIsKeptOrPutBack) {
    struct Case {
        const char* name;
        std::function<void()> before;
        testing::Tree kept;  // the bin folder once the change is kept
    } cases[] = {
        {"nothing there", [] {}, {{"veltaro", "link -> /opt/new/veltaro"}}},
        {"the link of the release installed before",
         [&] { fs::create_symlink("/opt/old/veltaro", link); },
         {{"veltaro", "link -> /opt/new/veltaro"}}},
        {"a regular file of the user's",
         [&] { home.write(".local/bin/veltaro", "my own copy"); },
         {{"veltaro", "link -> /opt/new/veltaro"}}},
        {"a legacy link beside the old link",
         [&] {
             fs::create_symlink("/opt/old/veltaro", link);
             fs::create_symlink("/opt/old/veltaro-tunnel", legacy);
         },
         {{"veltaro", "link -> /opt/new/veltaro"}}},
        {"a legacy file, which is no link",
         [&] { home.write(".local/bin/veltaro-tunnel", "keep"); },
         {{"veltaro", "link -> /opt/new/veltaro"}, {"veltaro-tunnel", "file 0644 keep"}}},
    };
    for (const auto& c : cases) {
        // Every row runs twice from the same starting bin, once put back and once kept.
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (keep ? ", kept" : ", put back"));
            fs::remove_all(home.path() / ".local");
            fs::create_directories(bin);
            c.before();
            // The state before the change; a change that is not kept must restore exactly this.
            const auto before = testing::describe_tree(bin);
            {
                auto change = integrate_path("", "/opt/new/veltaro");
                ASSERT_TRUE(change.ok()) << change.error().chain_text();
                EXPECT_EQ(testing::describe_one(link), "link -> /opt/new/veltaro");
                if (keep)
                    change->keep();
            }  // not kept: put back as it goes away
            // When kept, a legacy link is gone but a legacy regular file stays, as the last row
            // shows.
            EXPECT_EQ(testing::describe_tree(bin), keep ? c.kept : before);
        }
    }
}

TEST_F(IntegratePath, AChangeTakenBackMovesBackOnlyWhatItPlaced) {
    // Something else took the link path after the change: it stays, and
    // what the change replaced waits no longer in its folder.
    fs::create_directories(bin);
    fs::create_symlink("/opt/old/veltaro", link);
    // Capture collects log events so the single passed-over warning can be checked.
    log::Capture logs;
    {
        auto change = integrate_path("", "/opt/new/veltaro");
        ASSERT_TRUE(change.ok()) << change.error().chain_text();
        // Replacing the link inside the scope, before the change is destroyed, makes the rollback
        // find a foreign entry at its own path.
        fs::remove(link);
        fs::create_symlink("/someone/elses", link);
    }
    EXPECT_EQ(testing::describe_tree(bin), (testing::Tree{{"veltaro", "link -> /someone/elses"}}));
    std::vector<std::string> passed_over;
    // Only Warn events are gathered, each joined with its "path" field, or "?" when that field is
    // absent.
    for (const auto& event : logs.events()) {
        if (event.level == log::Level::Warn)
            passed_over.push_back(event.message + " " + event.field_text("path").value_or("?"));
    }
    EXPECT_EQ(passed_over,
              std::vector<std::string>{"a rollback step was passed over: another entry stands "
                                       "where the run put its own " +
                                       link.string()});
}

}  // namespace
}  // namespace veltaro::path_integration
