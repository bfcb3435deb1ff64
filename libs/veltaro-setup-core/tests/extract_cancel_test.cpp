// The cancel flag of an extraction: read while the gzip stream inflates, so
// a long extraction, or a stream that goes on after its tar, stops there.
//
// The archive is a FIFO that this test writes: a write of n bytes returns
// once the extraction has read all but what the pipe holds, so the test
// knows how far the extraction has read when it sets the flag, and it then
// writes the rest of a stream that would otherwise extract.

#include "extract_sandbox.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::Sandbox;
using testing::Tree;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveKind;
using veltaro::testing::gzip;
using veltaro::testing::raw_tar;
using veltaro::testing::RawTarEntry;

// Bytes that deflate can't shrink, so that the stream's size on the wire is
// about its size inflated.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// SIGPIPE ignored while it lives: a write after the extraction has stopped
// reading fails with EPIPE.
class NoSigpipe {
  public:
    NoSigpipe() { previous_ = std::signal(SIGPIPE, SIG_IGN); }
    ~NoSigpipe() { std::signal(SIGPIPE, previous_); }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    void (*previous_)(int) = SIG_DFL;
};

// Writes all of `bytes` to `fd`; false once the reader has gone.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The FIFO's writing end, opened once its reader is there (waiting in its
// own open counts), as a blocking descriptor; -1 when `reader_done` is set
// first (the extraction ended without opening it).
int open_writer(const fs::path& fifo, const std::atomic<bool>& reader_done) {
    for (;;) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || reader_done.load())
            return -1;
        std::this_thread::yield();
    }
}

TEST(ExtractCancel, TheFlagStopsTheExtractionWhereverTheStreamIs) {
    // The stream reads 128 KiB of the file at a time and only reads again
    // once it has inflated what it holds: once more than that and the pipe
    // are read, inflating has passed every byte before them.
    constexpr std::size_t kAhead = (128 << 10) + (64 << 10);
    std::string entries_tar;
    {
        std::vector<RawTarEntry> entries;
        for (int i = 0; i < 32; ++i) {
            entries.push_back(RawTarEntry{"veltaro-2/part" + std::to_string(i),
                                          '0',
                                          noise(64 << 10, static_cast<std::uint32_t>(i)),
                                          {},
                                          "0000644",
                                          {}});
        }
        entries_tar = raw_tar(entries);
    }
    const std::string long_tar = gzip(entries_tar);
    const std::string sound = gzip(raw_tar({RawTarEntry{"veltaro", '0', "v2", {}, "0000755", {}}}));
    std::string members;
    for (int i = 0; i < 32; ++i)
        members += gzip(noise(64 << 10, static_cast<std::uint32_t>(100 + i)));

    struct Case {
        const char* label;
        std::string before_flag;  // written, and read, before the flag is set
        std::string after_flag;   // what the stream would go on with
    } cases[] = {
        {"while the tar's entries are unpacked", long_tar.substr(0, kAhead + (256 << 10)),
         long_tar.substr(kAhead + (256 << 10))},
        {"in members after the tar's end marker", sound + members.substr(0, kAhead + 4096),
         members.substr(kAhead + 4096)},
    };
    ASSERT_GT(long_tar.size(), kAhead + (512 << 10));
    NoSigpipe no_sigpipe;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Sandbox box;
        const fs::path fifo = box.root() / "archives" / "release.tar.gz";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        box.archive("v1.tar.gz", ArchiveBuilder(ArchiveKind::TarGz).file("veltaro", "v1").bytes());
        ASSERT_TRUE(extract_archive(box.root() / "archives" / "v1.tar.gz", box.dest()).ok());
        const Tree installed = box.dest_tree();

        std::atomic<bool> cancel{false};
        std::atomic<bool> done{false};
        Result<void> result;
        std::thread extraction([&] {
            Limits limits;
            limits.cancel = &cancel;
            result = extract_archive(fifo, box.dest(), limits);
            done.store(true);
        });
        bool read_before_flag = false;
        bool all_written = false;
        const int fd = open_writer(fifo, done);
        if (fd >= 0) {
            // The smallest pipe the system gives: what a write leaves unread.
            const int pipe_size = ::fcntl(fd, F_SETPIPE_SZ, 4096);
            EXPECT_GT(pipe_size, 0);
            EXPECT_LE(pipe_size, 64 << 10);
            read_before_flag = write_all(fd, c.before_flag);
            cancel.store(true);
            // A sound stream goes on; it stops being read at the flag.
            all_written = write_all(fd, c.after_flag);
            ::close(fd);
        }
        extraction.join();
        EXPECT_TRUE(read_before_flag);
        EXPECT_EQ(error_text(result), "install cancelled by operator");
        EXPECT_FALSE(all_written) << "the extraction read the stream to its end";
        EXPECT_EQ(box.dest_tree(), installed);
    }
}

TEST(ExtractCancel, AFlagAlreadySetWritesNothing) {
    for (ArchiveKind kind : {ArchiveKind::TarGz, ArchiveKind::Zip}) {
        SCOPED_TRACE(kind == ArchiveKind::TarGz ? "tar.gz" : "zip");
        Sandbox box;
        const auto archive = box.archive(
            kind == ArchiveKind::TarGz ? "r.tar.gz" : "r.zip",
            ArchiveBuilder(kind).dir("veltaro-2").file("veltaro-2/veltaro", "v2").bytes());
        const std::atomic<bool> cancel{true};
        Limits limits;
        limits.cancel = &cancel;
        EXPECT_EQ(error_text(extract_archive(archive, box.dest(), limits)),
                  "install cancelled by operator");
        const bool tar = kind == ArchiveKind::TarGz;
        EXPECT_EQ(error_text(tar ? extract_tar_gz(archive, box.dest(), limits)
                                 : extract_zip(archive, box.dest(), limits)),
                  "install cancelled by operator");
        EXPECT_EQ(box.dest_tree(), Tree{});
    }
}

}  // namespace
}  // namespace veltaro::extract
