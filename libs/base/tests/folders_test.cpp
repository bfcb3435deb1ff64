/*
 * Checks how home_dir, user_db_home_dir, config_dir, data_dir and temp_dir are derived from HOME,
 * the XDG variables, TMPDIR and the user database. Each test sets or clears variables through a
 * ScopedEnv, where a nullopt value stands for an unset variable, and compares the results with
 * paths built by hand. The expected home folder is read straight from the user database with
 * getpwuid, so the code under test never supplies its own expected value. The case that needs a
 * user the database does not know switches ids inside a child process, leaving the test runner's
 * ids and environment as they were.
 */
#include "veltaro/base/folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "child_run.hpp"
#include "veltaro/testing/scoped_env.hpp"

namespace veltaro::folders {
namespace {

namespace fs = std::filesystem;
using std::nullopt;
using std::optional;

// The home folder the user database records for the real user id, read
// here independently of the code under test.
optional<fs::path> database_home() {
    // Uses the real user id (getuid, not geteuid), the id whose database entry the tests expect
    // the fallback to read.
    const struct passwd* entry = ::getpwuid(::getuid());
    // A missing entry, a null pw_dir and an empty pw_dir all count as no home, so the fallback
    // cases below then expect nullopt.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        return nullopt;
    return fs::path(entry->pw_dir);
}

TEST(Folders, HomeComesFromHomeWhenNotEmptyElseTheUserDatabase) {
    testing::ScopedEnv env;
    // When the database records no home, db is nullopt and both fallback cases expect no home
    // folder at all.
    const auto db = database_home();
    struct Case {
        const char* name;
        optional<std::string> home;
        optional<fs::path> expected;
    } cases[] = {
        {"set", "/srv/alice", fs::path("/srv/alice")},
        {"relative is taken as it stands", "alice", fs::path("alice")},
        {"empty falls back to the user database", "", db},
        {"unset falls back to the user database", nullopt, db},
    };
    // A relative HOME is returned as it stands, while an empty HOME is treated exactly like an
    // unset one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("HOME", c.home);
        EXPECT_EQ(home_dir(), c.expected);
    }
    // The database lookup ignores HOME entirely: it gives the same answer whatever the last case
    // left HOME set to.
    EXPECT_EQ(user_db_home_dir(), db);
}

TEST(Folders, PerUserFoldersTakeOnlyAbsoluteXdgVariables) {
    testing::ScopedEnv env;
    struct Case {
        const char* name;
        optional<std::string> xdg;
        fs::path config;  // expected with XDG_CONFIG_HOME = xdg
        fs::path data;    // expected with XDG_DATA_HOME = xdg
    } cases[] = {
        {"unset", nullopt, "/h/.config/app", "/h/.local/share/app"},
        {"empty", "", "/h/.config/app", "/h/.local/share/app"},
        {"relative is ignored", "rel/dir", "/h/.config/app", "/h/.local/share/app"},
        {"dot-relative is ignored", "./x", "/h/.config/app", "/h/.local/share/app"},
        {"absolute", "/xdg", "/xdg/app", "/xdg/app"},
        {"absolute with trailing slash", "/xdg/", "/xdg/app", "/xdg/app"},
    };
    // Every case runs with HOME set to "/h", so each default is a folder under "/h".
    env.set("HOME", "/h");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each pass sets exactly one of the two XDG variables and clears the other. This checks
        // that one variable never changes the other folder.
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("XDG_DATA_HOME", nullopt);
        EXPECT_EQ(config_dir("app"), c.config);
        // Data stays at its default while only XDG_CONFIG_HOME varies. The second half of the loop
        // checks the same for config.
        EXPECT_EQ(data_dir("app"), fs::path("/h/.local/share/app"));

        env.set("XDG_CONFIG_HOME", nullopt);
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(config_dir("app"), fs::path("/h/.config/app"));
        EXPECT_EQ(data_dir("app"), c.data);
    }
}

// An empty HOME does not disable the per-user folders: they are built from the database home
// instead.
TEST(Folders, PerUserFoldersFollowTheUserDatabaseWhenHomeIsEmpty) {
    testing::ScopedEnv env;
    const auto db = database_home();
    if (!db)
        GTEST_SKIP() << "the user database records no home folder for this user";
    env.set("HOME", "");
    env.set("XDG_CONFIG_HOME", nullopt);
    env.set("XDG_DATA_HOME", nullopt);
    // With no XDG variables set, the defaults are .config/<name> and .local/share/<name> under the
    // database home.
    EXPECT_EQ(config_dir("veltaro"), *db / ".config" / "veltaro");
    EXPECT_EQ(data_dir("veltaro-setup"), *db / ".local" / "share" / "veltaro-setup");
}

TEST(Folders, NoHomeMeansNoPerUserFolderEvenWithXdgSet) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as a user the database doesn't know";
    // A user id without an entry in the user database.
    uid_t stranger = 54321;
    // Counts upward from a fixed starting id until one has no database entry.
    while (::getpwuid(stranger) != nullptr)
        ++stranger;

    // Dropping ids cannot be undone, so it happens in a child. The group is changed first, because
    // once the user id is no longer root the process may not change its group.
    auto run = testing::run_in_child([stranger] {
        // Exit codes 90 to 92 mark a failed setup, so they are kept apart from the result checks 1
        // to 4.
        if (::setresgid(stranger, stranger, stranger) != 0)
            return 90;
        if (::setresuid(stranger, stranger, stranger) != 0)
            return 91;
        if (::unsetenv("HOME") != 0)
            return 92;
        ::setenv("XDG_CONFIG_HOME", "/xdg/config", 1);
        ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
        // With HOME unset and no database entry, neither lookup has a home to give.
        if (home_dir() || user_db_home_dir())
            return 1;
        // Absolute XDG variables are not enough on their own: without a home, neither per-user
        // folder is given.
        if (config_dir("app") || data_dir("app"))
            return 2;
        ::setenv("HOME", "", 1);
        // An empty HOME is treated as no HOME, just as in the table test above.
        if (home_dir() || config_dir("app") || data_dir("app"))
            return 3;
        // With HOME given again, the folders come back.
        ::setenv("HOME", "/h", 1);
        // Once any home exists, config_dir follows the absolute XDG_CONFIG_HOME set earlier, not
        // HOME.
        if (config_dir("app") != fs::path("/xdg/config/app"))
            return 4;
        return 0;
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(Folders, TempDirIsTmpdirAsItStandsElseTmp) {
    testing::ScopedEnv env;
    struct Case {
        const char* name;
        optional<std::string> tmpdir;
        fs::path expected;
    } cases[] = {
        {"unset", nullopt, "/tmp"},
        {"empty counts as unset", "", "/tmp"},
        {"absolute", "/var/tmp/x", "/var/tmp/x"},
        {"relative is kept", "scratch", "scratch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("TMPDIR", c.tmpdir);
        // TMPDIR is returned unchanged, relative or not; only unset and empty give "/tmp".
        EXPECT_EQ(temp_dir(), c.expected);
    }
}

}  // namespace
}  // namespace veltaro::folders
