// An extraction over what an earlier one left: the new entries stand in
// place only once the whole archive is unpacked, what they replaced is kept
// until the change is kept or undone, and nothing of the extraction's own
// is left behind.

#include "extract/dest_tree.hpp"
#include "extract_sandbox.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/testing/ext4_image.hpp"
#include "veltaro/testing/scoped_env.hpp"
#include "veltaro/testing/small_disk.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;
using detail::kFlushedOneByOne;
using testing::describe_one;
using testing::describe_tree;
using testing::error_text;
using testing::Sandbox;
using testing::Tree;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveKind;
using veltaro::testing::names_in;

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char* extension(ArchiveKind kind) {
    return kind == ArchiveKind::Zip ? "r.zip" : "r.tar.gz";
}

// The first release: a folder, a file and a link at the top, and an entry
// that the second release does not bring.
void install_first(const Sandbox& box) {
    fs::create_directories(box.dest() / "veltaro");
    veltaro::testing::write_bytes(box.dest() / "veltaro" / "veltaro", "client 1");
    veltaro::testing::write_bytes(box.dest() / "veltaro" / "only-in-1", "one");
    veltaro::testing::write_bytes(box.dest() / "top", "top 1");
    veltaro::testing::write_bytes(box.dest() / "kept", "not in the second release");
    fs::create_symlink("veltaro/veltaro", box.dest() / "current");
}

ArchiveBuilder second_release(ArchiveKind kind) {
    return ArchiveBuilder(kind)
        .file("veltaro/veltaro", "client 2", 0755)
        .file("top", "top 2")
        .file("current", "a file where a link stood")
        .file("new/README", "new folder");
}

TEST(PendingExtraction, UndoPutsBackWhatItReplacedAndRemovesWhatItBrought) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        SCOPED_TRACE(extension(kind));
        Sandbox box;
        install_first(box);
        const Tree before = box.dest_tree();
        const ino_t old_client = inode_of(box.dest() / "veltaro" / "veltaro");

        auto pending = PendingExtraction::start(
            box.archive(extension(kind), second_release(kind).bytes()), box.dest());
        ASSERT_TRUE(pending.ok()) << pending.error().chain_text();
        EXPECT_EQ(pending->written(),
                  (std::vector<std::string>{"veltaro", "top", "current", "new"}));
        // The new entries stand; what they replaced waits in the private
        // folder, which only its owner can enter.
        EXPECT_EQ(describe_one(box.dest() / "veltaro" / "veltaro"), "file 0755 client 2");
        EXPECT_EQ(describe_one(box.dest() / "veltaro" / "only-in-1"), "missing");
        EXPECT_EQ(describe_one(box.dest() / "kept"), "file 0644 not in the second release");
        const auto work = names_in(box.dest(), kWorkPrefix);
        ASSERT_EQ(work.size(), 1u);
        EXPECT_EQ(veltaro::testing::mode_of(box.dest() / work[0]), 0700u);

        pending->undo();
        EXPECT_EQ(box.dest_tree(), before);
        EXPECT_EQ(inode_of(box.dest() / "veltaro" / "veltaro"), old_client) << "moved back";
    }
}

TEST(PendingExtraction, KeepRemovesWhatItReplaced) {
    for (ArchiveKind kind : {ArchiveKind::Zip, ArchiveKind::TarGz}) {
        SCOPED_TRACE(extension(kind));
        Sandbox box;
        install_first(box);
        // A program running from the old client holds it open.
        const int held = ::open((box.dest() / "veltaro" / "veltaro").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        {
            auto pending = PendingExtraction::start(
                box.archive(extension(kind), second_release(kind).bytes()), box.dest());
            ASSERT_TRUE(pending.ok()) << pending.error().chain_text();
            pending->keep();
        }  // a kept extraction is not undone when it goes away
        EXPECT_EQ(box.dest_tree(), (Tree{
                                       {"current", "file 0644 a file where a link stood"},
                                       {"kept", "file 0644 not in the second release"},
                                       {"new", "dir"},
                                       {"new/README", "file 0644 new folder"},
                                       {"top", "file 0644 top 2"},
                                       {"veltaro", "dir"},
                                       {"veltaro/veltaro", "file 0755 client 2"},
                                   }));
        char old[16] = {};
        EXPECT_EQ(::pread(held, old, sizeof old, 0), 8);
        EXPECT_STREQ(old, "client 1");
        ::close(held);
    }
}

TEST(PendingExtraction, GoingAwayUnkeptIsAnUndo) {
    Sandbox box;
    install_first(box);
    const Tree before = box.dest_tree();
    {
        auto pending = PendingExtraction::start(
            box.archive("r.tgz", second_release(ArchiveKind::TarGz).bytes()), box.dest());
        ASSERT_TRUE(pending.ok()) << pending.error().chain_text();
        PendingExtraction moved = std::move(*pending);  // only the last holder undoes
        EXPECT_EQ(describe_one(box.dest() / "top"), "file 0644 top 2");
    }
    EXPECT_EQ(box.dest_tree(), before);
}

TEST(PendingExtraction, AFullDiskLeavesTheDestinationAsItWas) {
    veltaro::testing::SmallDisk disk(4 << 20);
    if (!disk.mounted())
        return;  // skipped
    Sandbox box;
    const fs::path dest = disk / "root";
    ASSERT_EQ(error_text(extract_archive(
                  box.archive("1.tgz", ArchiveBuilder(ArchiveKind::TarGz)
                                           .file("veltaro/veltaro", std::string(100 << 10, '1'))
                                           .bytes()),
                  dest)),
              "<ok>");
    const Tree before = describe_tree(dest);
    disk.fill(512 << 10);
    const auto free_before = disk.free_bytes();

    // Room for the new client, but not beside the old one.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    auto r = extract_archive(
        box.archive("2.tgz",
                    ArchiveBuilder(ArchiveKind::TarGz).file("veltaro/veltaro", big).bytes()),
        dest);
    EXPECT_EQ(error_text(r), "extract → " + (dest / "veltaro" / "veltaro").native());
    EXPECT_EQ(describe_tree(dest), before);
    EXPECT_EQ(disk.free_bytes(), free_before);
}

// The disk refuses to write the new release's data back (an ext4 file
// system whose image can take no more room, as a failing disk refuses a
// write): the run stops before any move, saying what it could not flush,
// and what stood in the destination stands as it was. A release of a few
// files is flushed file by file, one of many files with its whole file
// system; that flush also writes the file system's own blocks in place,
// whose failure turns it read-only, as ext4 does when its disk fails: the
// run folder then stays, for the next run to remove.
TEST(PendingExtraction, AWriteBackTheDiskRefusesStopsTheRunBeforeAnyMove) {
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char* name;
        std::size_t more_files;  // beside the client
        const char* failed;      // what could not be flushed, in the destination
    } cases[] = {
        {"a release of one file", 0, "veltaro/veltaro"},
        {"a release of many files", kFlushedOneByOne, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        veltaro::testing::SmallDisk store(32 << 20);
        if (!store.mounted())
            return;  // skipped
        Sandbox box;
        veltaro::testing::Ext4Image disk(box.root() / "disk", 24 << 20, store.path());
        if (!disk.mounted())
            return;  // skipped
        const fs::path dest = disk / "root";
        ASSERT_EQ(error_text(extract_archive(
                      box.archive("1.tgz", ArchiveBuilder(ArchiveKind::TarGz)
                                               .file("veltaro/veltaro", std::string(100 << 10, '1'))
                                               .bytes()),
                      dest)),
                  "<ok>");
        const Tree before = describe_tree(dest);
        disk.shrink_to_what_is_used();
        // Room for the run folder's journal, none for the release.
        store.fill(64 << 10);

        ArchiveBuilder release(ArchiveKind::TarGz);
        release.file("veltaro/veltaro", big);
        for (std::size_t i = 0; i < c.more_files; ++i)
            release.file(fmt::format("veltaro/doc/{}", i), "page " + std::to_string(i));
        auto pending = PendingExtraction::start(box.archive("2.tgz", release.bytes()), dest);
        ASSERT_FALSE(pending.ok());
        EXPECT_EQ(pending.error().text(),
                  "flushing " + (*c.failed ? dest / c.failed : dest).native() + " to the disk");
        Tree after = describe_tree(dest);
        std::erase_if(after,
                      [](const auto& entry) { return entry.first.starts_with(kWorkPrefix); });
        EXPECT_EQ(after, before);
    }
}

TEST(PendingExtraction, AnEntryThatCannotBeMovedTakesBackTheMovesBeforeIt) {
    Sandbox box;
    // A mount point in the destination can't be renamed away.
    veltaro::testing::ScopedEnv env;
    env.set("TMPDIR", box.dest().string());
    fs::create_directories(box.dest());
    veltaro::testing::SmallDisk mounted(1 << 20);
    if (!mounted.mounted())
        return;  // skipped
    const std::string busy = mounted.path().filename();
    veltaro::testing::write_bytes(box.dest() / "a", "old a");
    const Tree before = box.dest_tree();

    auto pending = PendingExtraction::start(box.archive("r.tgz", ArchiveBuilder(ArchiveKind::TarGz)
                                                                     .file("a", "new a")
                                                                     .file("b", "new b")
                                                                     .file(busy + "/x", "x")
                                                                     .bytes()),
                                            box.dest());
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error().text(), "moving " + (box.dest() / busy).native() + " into place");
    EXPECT_EQ(box.dest_tree(), before);
}

// A rollback that can't move an entry back says so, with the path and the
// system's reason, and goes on with the rest.
TEST(PendingExtraction, ARollbackStepThatFailsIsLoggedWithItsPathAndReason) {
    Sandbox box;
    install_first(box);
    auto pending = PendingExtraction::start(
        box.archive("r.tgz", second_release(ArchiveKind::TarGz).bytes()), box.dest());
    ASSERT_TRUE(pending.ok()) << pending.error().chain_text();
    // What "new" was to take back is gone from under the run.
    const auto work = names_in(box.dest(), kWorkPrefix);
    ASSERT_EQ(work.size(), 1u);
    fs::remove_all(box.dest() / work[0] / "new");

    log::Capture logs;
    pending->undo();
    std::vector<std::string> failed;
    for (const auto& event : logs.events()) {
        if (event.level == log::Level::Warn && event.message == "a rollback step failed")
            failed.push_back(event.field_text("path").value_or("?") + ": " +
                             event.field_text("error").value_or("?"));
    }
    // "new" (the archive brought it: nothing stood there) and the two
    // exchanged entries can't go back; "top", set in "new" too, neither.
    EXPECT_EQ(failed, (std::vector<std::string>{
                          (box.dest() / "new").string() + ": No such file or directory",
                          (box.dest() / "current").string() + ": No such file or directory",
                          (box.dest() / "top").string() + ": No such file or directory",
                          (box.dest() / "veltaro").string() + ": No such file or directory",
                      }));
    EXPECT_TRUE(names_in(box.dest(), kWorkPrefix).empty());
}

}  // namespace
}  // namespace veltaro::extract
