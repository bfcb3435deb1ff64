// The renames under every replacement the wizard makes: over an entry that
// stands there, the new one is exchanged with it in one step, so the path
// never stands empty; into a free place, nothing that appears meanwhile is
// ever replaced.

#include "entry_swap.hpp"

#include "veltaro/testing/archive_builder.hpp"
#include "veltaro/testing/temp_dir.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

namespace veltaro::entry_swap {
namespace {

namespace fs = std::filesystem;
using veltaro::testing::describe_one;
using veltaro::testing::TempDir;

// Uses lstat so that a symlink reports its own inode rather than its target's; the link made below
// points nowhere that exists, so stat would fail. Returns 0 when nothing stands at the path.
ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Makes three directories under a temporary root and opens each as an O_PATH directory handle. The
// code under test gets (handle, name) pairs relative to these handles, while the tests use the
// plain paths under tmp only to prepare and inspect entries.
class EntrySwap : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp / "new");
        fs::create_directories(tmp / "aside");
        fs::create_directories(tmp / "place");
        new_fd = ::open((tmp / "new").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        aside_fd = ::open((tmp / "aside").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        place_fd = ::open((tmp / "place").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        // An ASSERT in SetUp ends the test before any handle of -1 reaches the code under test.
        ASSERT_GE(new_fd, 0);
        ASSERT_GE(aside_fd, 0);
        ASSERT_GE(place_fd, 0);
    }
    void TearDown() override {
        ::close(new_fd);
        ::close(aside_fd);
        ::close(place_fd);
    }

    TempDir tmp;
    int new_fd = -1;
    int aside_fd = -1;
    int place_fd = -1;
};

TEST_F(EntrySwap, OverAnEntryThatStandsThereTheTwoAreExchangedInOneStep) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
    } olds[] = {
        {"a file", [](const fs::path& p) { veltaro::testing::write_bytes(p, "old"); }},
        {"a folder",
         [](const fs::path& p) {
             fs::create_directories(p);
             veltaro::testing::write_bytes(p / "inside", "old");
         }},
        {"a link", [](const fs::path& p) { fs::create_symlink("/opt/old/veltaro", p); }},
    };
    // Each kind of old entry, whether file, folder or link, goes through the same exchange in
    // turn.
    for (const auto& old : olds) {
        SCOPED_TRACE(old.name);
        // Clears whatever the previous round left at the place, so that each round starts with
        // only its own old entry.
        fs::remove_all(tmp / "place" / "veltaro");
        veltaro::testing::write_bytes(tmp / "new" / "veltaro", "new");
        old.make(tmp / "place" / "veltaro");
        // The inodes are recorded before the call so that the swap can be checked by identity, not
        // just by content.
        const ino_t old_inode = inode_of(tmp / "place" / "veltaro");
        const ino_t new_inode = inode_of(tmp / "new" / "veltaro");
        const std::string old_described = describe_one(tmp / "place" / "veltaro");

        auto kind = put({new_fd, "veltaro"}, {place_fd, "veltaro"}, {aside_fd, "veltaro"},
                        tmp / "place" / "veltaro");
        ASSERT_TRUE(kind.ok()) << kind.error().text();
        // Exchanged, not set aside first: the place never stood empty.
        EXPECT_EQ(*kind, Kind::Exchanged);
        // The inodes have traded places: the new entry now stands at the place, and the old one is
        // under the new entry's name.
        EXPECT_EQ(inode_of(tmp / "place" / "veltaro"), new_inode);
        EXPECT_EQ(inode_of(tmp / "new" / "veltaro"), old_inode);
        EXPECT_EQ(describe_one(tmp / "new" / "veltaro"), old_described);
        // symlink_status is used so that even a dangling link left aside would count as present.
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "aside" / "veltaro")));
        // After the exchange this name holds the old entry, which the next round must not find.
        fs::remove_all(tmp / "new" / "veltaro");
    }
}

TEST_F(EntrySwap, IntoAFreePlaceNothingThatAppearedThereIsReplaced) {
    veltaro::testing::write_bytes(tmp / "new" / "veltaro", "new");
    auto added = put({new_fd, "veltaro"}, {place_fd, "veltaro"}, {aside_fd, "veltaro"},
                     tmp / "place" / "veltaro");
    ASSERT_TRUE(added.ok()) << added.error().text();
    EXPECT_EQ(*added, Kind::Added);
    EXPECT_EQ(describe_one(tmp / "place" / "veltaro"), "file 0644 new");

    veltaro::testing::write_bytes(tmp / "new" / "other", "mine");
    veltaro::testing::write_bytes(tmp / "place" / "other", "appeared meanwhile");
    auto refused = move_to_free({new_fd, "other"}, {place_fd, "other"});
    ASSERT_FALSE(refused.ok());
    // The refusal carries the standard EEXIST message.
    EXPECT_EQ(refused.error().text(), "File exists");
    // The unchanged content shows that the entry which appeared was not overwritten.
    EXPECT_EQ(describe_one(tmp / "place" / "other"), "file 0644 appeared meanwhile");
}

}  // namespace
}  // namespace veltaro::entry_swap
