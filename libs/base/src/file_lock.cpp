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
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK)
            return std::optional<FileLock>();
        return Error(os_error_text(errno));
    }
    return std::optional<FileLock>(FileLock(std::move(fd)));
}

void FileLock::release() {
    // Closing the only descriptor of the open file gives the lock back.
    (void)fd_.close();
}

}  // namespace veltaro::file_lock
