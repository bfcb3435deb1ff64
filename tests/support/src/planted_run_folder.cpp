/*
 * Builds a run folder by hand: a 0700 folder holding empty new and aside subfolders and a journal
 * file with the given text. It also formats journal put lines from an entry's lstat data. Each
 * failing system call throws a runtime_error naming the step and errno's text.
 */
#include "veltaro/testing/planted_run_folder.hpp"

#include "veltaro/base/hex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltaro::testing {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("planting a run folder: " + what + ": " + std::strerror(errno));
}

}  // namespace

fs::path plant_run_folder(const fs::path& folder, std::string_view journal, std::string name) {
    if (name.empty())
        name = ".veltaro-setup-Planted1";
    const fs::path path = folder / name;
    // chmod follows mkdir because the umask can strip bits from the 0700 asked for.
    if (::mkdir(path.c_str(), 0700) != 0 || ::chmod(path.c_str(), 0700) != 0)
        fail("mkdir " + path.string());
    for (const char* sub : {"new", "aside"}) {
        if (::mkdir((path / sub).c_str(), 0700) != 0)
            fail("mkdir " + (path / sub).string());
    }
    // O_EXCL makes creation fail if a journal already exists.
    const int fd =
        ::open((path / "journal").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("creating " + (path / "journal").string());
    std::size_t done = 0;
    // Loops over short writes and retries on EINTR; a zero-byte write counts as a failure.
    while (done < journal.size()) {
        const ssize_t n = ::write(fd, journal.data() + done, journal.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            fail("writing " + (path / "journal").string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
}

std::string put_line(const fs::path& entry, std::string_view name) {
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0)
        fail("lstat " + entry.string());
    // st_mode & S_IFMT keeps only the type bits, so a regular file writes 32768 (octal 0100000)
    // whatever its permissions.
    return "put " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           std::to_string(st.st_mode & S_IFMT) + " " + hex::encode(name) + " -\n";
}

}  // namespace veltaro::testing
