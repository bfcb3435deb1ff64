#include "veltaro/base/file_io.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "veltaro/base/log.hpp"
#include "veltaro/testing/small_disk.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::file_io {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// Sets the file-creation mask for one test and puts the old one back.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t old_;
};

TEST(ReadLocalFile, ReadsRegularFilesAndRefusesEverythingElseWithoutBlocking) {
    TempDir tmp;
    const fs::path file = tmp.write("a.txt", std::string(200'000, 'x'));
    auto read = read_local_file(file);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->size(), 200'000u);

    fs::create_symlink(file, tmp / "link");
    EXPECT_TRUE(read_local_file(tmp / "link").ok());  // links are followed

    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // A FIFO with no writer would block a plain open and read forever.
    auto fifo = std::async(std::launch::async, [&] { return read_local_file(tmp / "fifo"); });
    ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto fifo_read = fifo.get();
    ASSERT_FALSE(fifo_read.ok());
    EXPECT_EQ(fifo_read.error().text(), "not a regular file");

    auto folder = read_local_file(tmp.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text(), "not a regular file");

    auto missing = read_local_file(tmp / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "No such file or directory");
}

// Bytes this process has read through read() and its kin so far.
std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "rchar:")
            return value;
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

TEST(ReadLocalFile, ReadsUpToTheCapAndRefusesALargerFileWithItsCauseLogged) {
    TempDir tmp;
    const std::string at_cap(kMaxLocalFileBytes, 'x');
    const fs::path full = tmp.write("full.toml", at_cap);
    const fs::path over = tmp.write("over.toml", at_cap + "y");
    const fs::path huge = tmp / "huge.json";
    testing::make_sparse_file(huge, std::uintmax_t{3} << 30);

    auto read = read_local_file(full);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(*read, at_cap);

    for (const fs::path& path : {over, huge}) {
        SCOPED_TRACE(path.string());
        log::Capture logs;
        auto refused = read_local_file(path);
        ASSERT_FALSE(refused.ok());
        const std::string text = path.string() + " is larger than 1 MiB";
        EXPECT_EQ(refused.error().text(), text);
        EXPECT_EQ(refused.error().chain().size(), 1u);
        ASSERT_EQ(logs.events().size(), 1u);
        EXPECT_EQ(logs.events()[0].level, log::Level::Warn);
        EXPECT_EQ(logs.events()[0].message, text);
    }

    // The other refusals are unlogged.
    log::Capture logs;
    EXPECT_EQ(read_local_file(tmp.path()).error().text(), "not a regular file");
    EXPECT_EQ(read_local_file(tmp / "missing").error().text(), "No such file or directory");
    EXPECT_TRUE(logs.events().empty());
}

TEST(ReadLocalFile, AFileHoldingMoreThanItsSizeSaysIsReadOnlyOneBytePastTheCap) {
    // The kernel's symbol table: a regular file whose size reads as 0,
    // holding megabytes, as a file that grows while it is read would.
    const fs::path grown = "/proc/kallsyms";
    struct stat st {};
    if (::stat(grown.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 ||
        testing::read_file(grown).size() <= 2 * kMaxLocalFileBytes)
        GTEST_SKIP() << "no regular file here that holds more than its size";
    const std::uint64_t before = bytes_read_so_far();
    auto refused = read_local_file(grown);
    const std::uint64_t read = bytes_read_so_far() - before;
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "/proc/kallsyms is larger than 1 MiB");
    // At most one byte past the cap, and the few bytes /proc/self/io holds.
    EXPECT_LE(read, kMaxLocalFileBytes + 1 + 4096);
    EXPECT_GT(read, kMaxLocalFileBytes);
}

TEST(PrivateTempFile, ReplacesTheTargetOnlyOnCommit) {
    TempDir tmp;
    const fs::path target = tmp.write("config", "old");
    {
        auto temp = PrivateTempFile::create(tmp / "config.tmp");
        ASSERT_TRUE(temp.ok()) << temp.error().text();
        ASSERT_TRUE(temp->write("new").ok());
        // dropped without commit: the temporary file goes, the target stays
    }
    EXPECT_FALSE(fs::exists(tmp / "config.tmp"));
    EXPECT_EQ(read_file(target), "old");

    const mode_t old_mask = ::umask(0);
    auto temp = PrivateTempFile::create(tmp / "config.tmp");
    ::umask(old_mask);
    ASSERT_TRUE(temp.ok());
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "config.tmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(temp->write("new").ok());
    ASSERT_TRUE(temp->commit(target).ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_FALSE(fs::exists(tmp / "config.tmp"));
}

TEST(PrivateTempFile, NeverWritesThroughAPlantedLink) {
    TempDir tmp;
    const fs::path victim = tmp.write("victim", "keep");
    fs::create_symlink(victim, tmp / "config.tmp");
    auto temp = PrivateTempFile::create(tmp / "config.tmp");
    ASSERT_TRUE(temp.ok()) << temp.error().text();
    ASSERT_TRUE(temp->write("new").ok());
    ASSERT_TRUE(temp->commit(tmp / "config").ok());
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(tmp / "config"), "new");
}

// Room taken before the content is known: a disk without it fails at
// once and keeps no file; room taken stays the file's while the disk fills
// up, and the commit cuts the file to what was written.
TEST(PrivateTempFile, ReservedRoomIsTheFilesUntilTheCommitCutsItToItsContent) {
    constexpr std::uint64_t kDisk = 1u << 20;
    testing::SmallDisk disk(kDisk);
    if (!disk.mounted())
        return;  // skipped
    const fs::path temp_path = disk / "config.tmp";
    const fs::path target = disk / "config";
    struct Case {
        const char* name;
        std::uint64_t room;
        std::size_t content;  // written after the disk filled up
        bool fits;
    } cases[] = {
        {"room for the content and more", 256u << 10, 100'000, true},
        {"room for exactly the content", 100'000, 100'000, true},
        {"no room at all", 0, 0, true},
        {"more room than the disk has", 2 * kDisk, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(disk / ".filler");
        fs::remove(target);
        const std::uint64_t free_before = disk.free_bytes();
        {
            auto temp = PrivateTempFile::create(temp_path);
            ASSERT_TRUE(temp.ok()) << temp.error().text();
            auto reserved = temp->reserve(c.room);
            if (!c.fits) {
                ASSERT_FALSE(reserved.ok());
                EXPECT_EQ(reserved.error().text(), "No space left on device");
                continue;  // the file goes with `temp`
            }
            ASSERT_TRUE(reserved.ok()) << reserved.error().text();
            EXPECT_LE(disk.free_bytes(), free_before - c.room);

            disk.fill(0);
            const std::string content(c.content, 'c');
            auto written = temp->write(content);
            ASSERT_TRUE(written.ok()) << written.error().text();
            auto committed = temp->commit(target);
            ASSERT_TRUE(committed.ok()) << committed.error().text();
            EXPECT_EQ(read_file(target), content);
        }
        EXPECT_FALSE(fs::exists(temp_path));
    }
    // What a failed reservation took is given back with its file.
    EXPECT_EQ(testing::names_in(disk.path()), std::vector<std::string>{});
    EXPECT_EQ(disk.free_bytes(), kDisk);
}

TEST(MakeDirs, NewFoldersAreNeverOpenToOthersWhateverTheUmask) {
    struct Case {
        mode_t mask;
        unsigned mode;  // of each folder made
    } cases[] = {{0, 0755}, {002, 0755}, {022, 0755}, {027, 0750}, {077, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        TempDir tmp;
        // A folder that exists keeps its mode, even when it is open to all.
        fs::create_directories(tmp / "open");
        fs::permissions(tmp / "open", fs::perms::all);
        {
            ScopedUmask mask(c.mask);
            ASSERT_TRUE(make_dirs(tmp / "open" / "a" / "b" / "c/").ok());
        }
        EXPECT_EQ(mode_of(tmp / "open"), 0777u);
        for (const char* made : {"open/a", "open/a/b", "open/a/b/c"})
            EXPECT_EQ(mode_of(tmp / made), c.mode) << made;
    }
}

TEST(MakeDirs, UsesWhatStandsAndRefusesWhatIsNoFolder) {
    TempDir tmp;
    const fs::path file = tmp.write("file", "x");
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "to-real");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    ScopedUmask mask(0);

    // An existing folder is fine, and so is a link to one (like "mkdir -p").
    ASSERT_TRUE(make_dirs(tmp / "real").ok());
    ASSERT_TRUE(make_dirs(tmp / "to-real" / "inside").ok());
    EXPECT_EQ(mode_of(tmp / "real" / "inside"), 0755u);
    EXPECT_TRUE(fs::is_symlink(tmp / "to-real"));

    struct Case {
        fs::path path;
        const char* text;
    } cases[] = {
        {file, "Not a directory"},         {file / "below", "Not a directory"},
        {tmp / "dangling", "File exists"}, {tmp / "dangling" / "below", "File exists"},
        {"", "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto made = make_dirs(c.path);
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().text(), c.text);
        EXPECT_EQ(made.error().chain().size(), 1u);
    }
    EXPECT_EQ(read_file(file), "x");
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));  // nothing made through the link
}

TEST(PrivateTempFile, AFileWithoutASecretTakesTheUmaskButNeverGroupOrOtherWrite) {
    struct Case {
        mode_t mask;
        mode_t asked;
        unsigned created;
    } cases[] = {
        {0, 0666, 0644},   {022, 0666, 0644}, {027, 0666, 0640},
        {077, 0666, 0600}, {0, 0777, 0755},   {0, 04755, 0755},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("umask {:03o}, mode {:04o}", c.mask, c.asked));
        TempDir tmp;
        ScopedUmask mask(c.mask);
        auto temp = PrivateTempFile::create(tmp / "state.tmp", c.asked);
        ASSERT_TRUE(temp.ok()) << temp.error().text();
        EXPECT_EQ(mode_of(tmp / "state.tmp"), c.created);
    }

    // A mode set afterwards is exact, less group and other write.
    TempDir tmp;
    ScopedUmask mask(077);
    auto temp = PrivateTempFile::create(tmp / "state.tmp", 0666);
    ASSERT_TRUE(temp.ok());
    for (const auto& [asked, set] : {std::pair{0666u, 0644u}, {0604u, 0604u}, {0400u, 0400u}}) {
        ASSERT_TRUE(temp->set_mode(asked).ok());
        EXPECT_EQ(mode_of(tmp / "state.tmp"), set);
    }
    ASSERT_TRUE(temp->write("new").ok());
    ASSERT_TRUE(temp->commit(tmp / "state").ok());
    EXPECT_EQ(read_file(tmp / "state"), "new");
    EXPECT_EQ(mode_of(tmp / "state"), 0400u);
}

// A temporary file is held from its creation until it is renamed onto its
// target: a sweep of another open never takes it.
TEST(PrivateTempFile, IsHeldUntilItIsRenamed) {
    TempDir tmp;
    auto temp = PrivateTempFile::create(tmp / "c.tmp.1");
    ASSERT_TRUE(temp.ok()) << temp.error().text();
    const auto held_by_another_open = [](const fs::path& path) {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    EXPECT_TRUE(held_by_another_open(tmp / "c.tmp.1"));
    ASSERT_TRUE(temp->write("text").ok());
    ASSERT_TRUE(temp->sync().ok());
    EXPECT_TRUE(held_by_another_open(tmp / "c.tmp.1"));
    ASSERT_TRUE(temp->commit(tmp / "c").ok());
    EXPECT_FALSE(held_by_another_open(tmp / "c"));
}

}  // namespace
}  // namespace veltaro::file_io
