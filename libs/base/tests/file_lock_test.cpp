#include "veltaro/base/file_lock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "veltaro/base/process.hpp"
#include "veltaro/testing/held_by_peer.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::file_lock {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// True when a new open of `path` takes its lock now (given back at once).
bool lockable(const fs::path& path) {
    auto taken = FileLock::try_lock(path);
    EXPECT_TRUE(taken.ok()) << taken.error().text();
    return taken.ok() && taken->has_value();
}

TEST(FileLock, MakesAPrivateFileAndLeavesAnExistingOneAsItIs) {
    TempDir tmp;
    const mode_t old_mask = ::umask(0);
    auto made = FileLock::try_lock(tmp / "new.lock");
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error().text();
    ASSERT_TRUE(made->has_value());
    EXPECT_EQ(mode_of(tmp / "new.lock"), 0600u);

    const fs::path existing = tmp.write("old.lock", "kept");
    ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
    auto used = FileLock::try_lock(existing);
    ASSERT_TRUE(used.ok()) << used.error().text();
    ASSERT_TRUE(used->has_value());
    EXPECT_EQ(read_file(existing), "kept");
    EXPECT_EQ(mode_of(existing), 0640u);
}

TEST(FileLock, RefusesAnythingButARegularFileWithoutFollowingOrBlocking) {
    TempDir tmp;
    const fs::path target = tmp.write("target", "");
    const struct {
        const char* name;
        std::function<fs::path()> plant;
        const char* text;
    } cases[] = {
        {"a link to a file",
         [&] {
             fs::create_symlink(target, tmp / "to-file.lock");
             return tmp / "to-file.lock";
         },
         "Too many levels of symbolic links"},
        {"a link to nothing",
         [&] {
             fs::create_symlink(tmp / "made-through-link", tmp / "dangling.lock");
             return tmp / "dangling.lock";
         },
         "Too many levels of symbolic links"},
        {"a folder",
         [&] {
             fs::create_directory(tmp / "folder.lock");
             return tmp / "folder.lock";
         },
         "Is a directory"},
        {"a FIFO without a writer",
         [&] {
             EXPECT_EQ(::mkfifo((tmp / "fifo.lock").c_str(), 0600), 0);
             return tmp / "fifo.lock";
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.plant();
        auto taken = std::async(std::launch::async, [&] { return FileLock::try_lock(path); });
        ASSERT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto refused = taken.get();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(), c.text);
    }
    EXPECT_FALSE(fs::exists(tmp / "made-through-link"));
    EXPECT_TRUE(lockable(target));  // the file a link led to was never locked
}

TEST(FileLock, TwoOpensExcludeEachOtherUntilTheHolderGivesItBack) {
    TempDir tmp;
    const fs::path path = tmp / "install.lock";
    auto held = FileLock::try_lock(path);
    ASSERT_TRUE(held.ok() && held->has_value());
    EXPECT_FALSE(lockable(path));
    (*held)->release();
    EXPECT_TRUE(lockable(path));

    // Going away gives it back too.
    held = FileLock::try_lock(path);
    ASSERT_TRUE(held.ok() && held->has_value());
    EXPECT_FALSE(lockable(path));
    held->reset();
    EXPECT_TRUE(lockable(path));
}

TEST(FileLock, AProgramStartedByTheHolderNeverHoldsIt) {
    TempDir tmp;
    const fs::path path = tmp / "install.lock";
    auto held = FileLock::try_lock(path);
    ASSERT_TRUE(held.ok() && held->has_value());
    auto child = process::spawn("/bin/sleep", {"60"});
    ASSERT_TRUE(child.ok()) << child.error().chain_text();

    // Given back while the program runs on: free for the next one.
    (*held)->release();
    EXPECT_TRUE(lockable(path));

    ::kill(*child, SIGKILL);
    EXPECT_TRUE(process::wait(*child).ok());
}

// A folder's lock is the folder's, whatever name reaches it; a process
// that holds it keeps every other open out until it is gone.
TEST(FileLock, AFolderIsLockedOnceWhateverNameReachesIt) {
    TempDir tmp;
    fs::create_directories(tmp / "root");
    fs::create_directory_symlink(tmp / "root", tmp / "other-name");
    {
        auto held = FileLock::try_lock_folder(tmp / "root");
        ASSERT_TRUE(held.ok()) << held.error().text();
        ASSERT_TRUE(held->has_value());
        auto again = FileLock::try_lock_folder(tmp / "other-name");
        ASSERT_TRUE(again.ok()) << again.error().text();
        EXPECT_FALSE(again->has_value());
    }
    {
        testing::HeldByPeer peer(tmp / "root");
        auto refused = FileLock::try_lock_folder(tmp / "other-name");
        ASSERT_TRUE(refused.ok()) << refused.error().text();
        EXPECT_FALSE(refused->has_value());
        peer.kill();
        auto taken = FileLock::try_lock_folder(tmp / "other-name");
        ASSERT_TRUE(taken.ok()) << taken.error().text();
        EXPECT_TRUE(taken->has_value());
    }
    auto file = FileLock::try_lock_folder(tmp.write("plain", ""));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().text(), "Not a directory");
}

}  // namespace
}  // namespace veltaro::file_lock
