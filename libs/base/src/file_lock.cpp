#include "veltaro/base/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace veltaro::file_lock {

Result<std::optional<FileLock>> FileLock::try_lock(const std::filesystem::path& path) {
    // No O_TRUNC and no write access: the file holds nothing, and the lock
    // needs neither. O_NONBLOCK keeps a FIFO planted there from blocking.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return Error(os_error_text(errno));
    file_io::UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");
    return lock_open(std::move(fd));
}

Result<std::optional<FileLock>> FileLock::try_lock_folder(const std::filesystem::path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return Error(os_error_text(errno));
    return lock_open(file_io::UniqueFd(raw));
}

Result<std::optional<FileLock>> FileLock::lock_open(file_io::UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno));
    VELTARO_TRY(const bool taken, try_lock_open(fd.get()));
    if (!taken)
        return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(fd), st.st_dev, st.st_ino));
}

Result<bool> try_lock_open(int fd) {
    int locked;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0)
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    return Error(os_error_text(errno));
}

void FileLock::release() {
    // Closing the only descriptor of the open file gives the lock back.
    (void)fd_.close();
}

}  // namespace veltaro::file_lock
