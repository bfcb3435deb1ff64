#include "veltaro/base/file_io.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::file_io {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

TEST(ReadRegularFile, ReadsFilesAndRefusesEverythingElseWithoutBlocking) {
    TempDir tmp;
    const fs::path file = tmp.write("a.txt", std::string(200'000, 'x'));
    auto read = read_regular_file(file);
    ASSERT_TRUE(read.ok()) << read.error().text();
    EXPECT_EQ(read->size(), 200'000u);

    fs::create_symlink(file, tmp / "link");
    EXPECT_TRUE(read_regular_file(tmp / "link").ok());  // links are followed

    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    // A FIFO with no writer would block a plain open and read forever.
    auto fifo = std::async(std::launch::async, [&] { return read_regular_file(tmp / "fifo"); });
    ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto fifo_read = fifo.get();
    ASSERT_FALSE(fifo_read.ok());
    EXPECT_EQ(fifo_read.error().text(), "not a regular file");

    auto folder = read_regular_file(tmp.path());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().text(), "not a regular file");

    auto missing = read_regular_file(tmp / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "No such file or directory");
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

}  // namespace
}  // namespace veltaro::file_io
