#include "veltaro/base/file_lock.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "child_run.hpp"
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

// The locks of the folders one holder writes into: its own folders
// exclusively, every folder above them shared. Two holders whose folders
// nest (one inside, above or equal to the other, whatever the names that
// reach them) never both hold theirs, in either order; holders of folders
// side by side both do.
TEST(FileLock, HoldersWhoseFoldersNestExcludeEachOtherWhateverTheNames) {
    TempDir tmp;
    const fs::path root = tmp / "home" / ".local" / "opt" / "veltaro-tunnel";
    fs::create_directories(root / "inner");
    fs::create_directories(tmp / "home" / ".local" / "bin");
    fs::create_directories(tmp / "deep" / "side");
    fs::create_directories(tmp / "deep" / "other");
    fs::create_directory_symlink(root, tmp / "to-root");
    fs::create_directory_symlink(root.parent_path(), tmp / "deep" / "to-opt");
    // A name whose text lies beside the root and whose real path is above it.
    fs::create_directory_symlink(tmp / "home" / ".local", tmp / "deep" / "side" / "looks-beside");
    const struct {
        const char* name;
        std::vector<fs::path> other;
        bool apart;
    } cases[] = {
        {"the same folder", {root}, false},
        {"the same folder through a link", {tmp / "to-root"}, false},
        {"a folder inside", {root / "inner"}, false},
        {"a folder inside, through a link", {tmp / "to-root" / "inner"}, false},
        {"the folder above", {root.parent_path()}, false},
        {"the folder above, through a link", {tmp / "deep" / "to-opt"}, false},
        {"a folder two above, named beside", {tmp / "deep" / "side" / "looks-beside"}, false},
        {"\"..\" after a link: the link's real parent", {tmp / "to-root" / "inner" / ".."}, false},
        {"one folder beside and one above", {tmp / "deep" / "other", tmp / "home"}, false},
        {"a folder beside", {tmp / "home" / ".local" / "bin"}, true},
        {"folders beside", {tmp / "deep" / "other", tmp / "home" / ".local" / "bin"}, true},
    };
    const std::vector<fs::path> mine = {root, tmp / "deep" / "side"};
    for (const auto& c : cases) {
        for (const bool mine_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (mine_first ? ", mine first" : ", theirs first"));
            const auto& first = mine_first ? mine : c.other;
            const auto& second = mine_first ? c.other : mine;
            {
                auto held = FileLock::try_lock_folders(first);
                ASSERT_TRUE(held.ok()) << held.error().text();
                ASSERT_TRUE(held->has_value());
                auto next = FileLock::try_lock_folders(second);
                ASSERT_TRUE(next.ok()) << next.error().text();
                EXPECT_EQ(next->has_value(), c.apart);
            }
            // Refused, it held nothing: once the first is gone, it is taken.
            auto after = FileLock::try_lock_folders(second);
            ASSERT_TRUE(after.ok()) << after.error().text();
            EXPECT_TRUE(after->has_value());
        }
    }
    // One holder's own folders nest: each folder is locked once.
    auto own = FileLock::try_lock_folders({root, root / "inner", tmp / "to-root", tmp / "home"});
    ASSERT_TRUE(own.ok()) << own.error().text();
    ASSERT_TRUE(own->has_value());

    auto missing = FileLock::try_lock_folders({root, tmp / "none"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain_text(),
              "locking " + (tmp / "none").string() + ": No such file or directory");
}

// A folder above that the holder may not read (a home folder of mode 0711
// above another account's install root) is passed over; the folders above
// it are still locked.
TEST(FileLock, AFolderAboveThatCannotBeReadIsPassedOver) {
    TempDir tmp;
    const fs::path box = tmp / "box";
    const fs::path hidden = box / "hidden";
    fs::create_directories(hidden / "root");
    const uid_t nobody = 65534;
    if (::geteuid() == 0) {
        // The child runs as an ordinary account, to which root's reads are
        // no guide.
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
        for (const fs::path& p : {box, hidden, hidden / "root"})
            ASSERT_EQ(::chown(p.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(hidden.c_str(), 0311), 0);  // search and write, no read
    auto run = testing::run_in_child([&] {
        if (::geteuid() == 0 &&
            (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0))
            return 90;
        auto held = FileLock::try_lock_folders({hidden / "root"});
        if (!held || !*held)
            return 1;
        // The folder above the unreadable one is held shared.
        const int above = ::open(box.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (above < 0)
            return 2;
        const bool kept_out = ::flock(above, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(above);
        if (!kept_out)
            return 3;
        // The unreadable folder itself can't be locked by this account.
        auto refused = FileLock::try_lock_folders({hidden});
        if (refused ||
            refused.error().chain_text() != "locking " + hidden.string() + ": Permission denied")
            return 4;
        return 0;
    });
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(::chmod(hidden.c_str(), 0755), 0);
}

// A folder above that another account owns and holds exclusively ("/",
// "/home" or "/tmp", which any account may open and lock) doesn't keep the
// holder from its folders; a folder above of the holder's own that another
// open holds does.
TEST(FileLock, AFolderAboveOfAnotherAccountsThatItHoldsIsPassedOver) {
    TempDir tmp;
    fs::path theirs;
    if (::geteuid() == 0) {
        theirs = tmp / "theirs";
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    } else {
        // The nearest folder above the test's own that another account
        // (most often root) owns.
        for (fs::path p = fs::canonical(tmp.path()); p != p.parent_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.parent_path().c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
                theirs = p.parent_path();
                break;
            }
        }
        if (theirs.empty())
            GTEST_SKIP() << "no folder above the temporary folder is another account's here";
    }
    const fs::path mine = ::geteuid() == 0 ? theirs / "mine" : tmp / "mine";
    fs::create_directories(mine / "root");
    {
        testing::HeldByPeer holder(theirs);
        auto held = FileLock::try_lock_folders({mine / "root"});
        ASSERT_TRUE(held.ok()) << held.error().text();
        EXPECT_TRUE(held->has_value());
    }
    {
        testing::HeldByPeer holder(mine);
        auto held = FileLock::try_lock_folders({mine / "root"});
        ASSERT_TRUE(held.ok()) << held.error().text();
        EXPECT_FALSE(held->has_value());
    }
}

}  // namespace
}  // namespace veltaro::file_lock
