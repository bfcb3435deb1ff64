#include "veltaro/base/file_lock.hpp"

#include "veltaro/base/utf8.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veltaro::file_lock {

namespace {

// More folders above one than any real path has: a file system whose ".."
// never reaches its top ends the walk here.
constexpr int kMaxLevelsAbove = 4096;

// A folder to lock, opened for reading (which a lock needs).
struct Wanted {
    file_io::UniqueFd fd;
    dev_t device;
    ino_t inode;
    Mode mode;
    std::size_t named_by;  // the index of the folder it is, or lies above
    bool others;           // another account owns it
};

int open_dir_at(int dir, const char* name, int flags) {
    int raw;
    do {
        raw = ::openat(dir, name, flags | O_DIRECTORY | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    return raw;
}

// Adds the folder `st` (open as `fd`) to `wanted` once; exclusive wins.
void add(std::vector<Wanted>& wanted, file_io::UniqueFd fd, const struct stat& st, Mode mode,
         std::size_t named_by) {
    for (Wanted& w : wanted) {
        if (w.device == st.st_dev && w.inode == st.st_ino) {
            if (mode == Mode::Exclusive)
                w.mode = Mode::Exclusive;
            return;
        }
    }
    wanted.push_back(
        {std::move(fd), st.st_dev, st.st_ino, mode, named_by, st.st_uid != ::geteuid()});
}

// Adds the folder at `path` exclusively and every folder above it shared.
Result<void> add_with_folders_above(std::vector<Wanted>& wanted, const std::filesystem::path& path,
                                    std::size_t index) {
    file_io::UniqueFd fd(open_dir_at(AT_FDCWD, path.c_str(), O_RDONLY));
    if (!fd.valid())
        return Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno));
    // The walk goes on through opens that need no read access.
    file_io::UniqueFd at(open_dir_at(fd.get(), ".", O_PATH));
    if (!at.valid())
        return Error(os_error_text(errno));
    add(wanted, std::move(fd), st, Mode::Exclusive, index);
    for (int level = 0; level < kMaxLevelsAbove; ++level) {
        file_io::UniqueFd up(open_dir_at(at.get(), "..", O_PATH));
        struct stat up_st {};
        if (!up.valid() || ::fstat(up.get(), &up_st) != 0)
            return {};  // a folder it can't search: it can't be written through either
        if (up_st.st_dev == st.st_dev && up_st.st_ino == st.st_ino)
            return {};  // "/": its ".." is itself
        file_io::UniqueFd readable(open_dir_at(up.get(), ".", O_RDONLY));
        if (readable.valid())
            add(wanted, std::move(readable), up_st, Mode::Shared, index);
        at = std::move(up);
        st = up_st;
    }
    return {};
}

}  // namespace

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

Result<std::optional<std::vector<FileLock>>> FileLock::try_lock_folders(
    const std::vector<std::filesystem::path>& folders) {
    std::vector<Wanted> wanted;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        VELTARO_TRY_VOID(add_with_folders_above(wanted, folders[i], i)
                             .context("locking {}", utf8::display(folders[i])));
    }
    std::vector<FileLock> held;
    held.reserve(wanted.size());
    for (Wanted& w : wanted) {
        VELTARO_TRY(const bool taken,
                    try_lock_open(w.fd.get(), w.mode)
                        .context("locking {}", utf8::display(folders[w.named_by])));
        if (!taken) {
            // Any account that may read a folder may lock it: one that holds
            // "/", "/home" or "/tmp" would keep every wizard from installing.
            // A folder above of another account's is that account's to
            // change anyway, so its lock is only taken when it can be.
            if (w.mode == Mode::Shared && w.others)
                continue;
            return std::optional<std::vector<FileLock>>();
        }
        held.push_back(FileLock(std::move(w.fd), w.device, w.inode));
    }
    return std::optional<std::vector<FileLock>>(std::move(held));
}

Result<std::optional<FileLock>> FileLock::lock_open(file_io::UniqueFd fd, Mode mode) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno));
    VELTARO_TRY(const bool taken, try_lock_open(fd.get(), mode));
    if (!taken)
        return std::optional<FileLock>();
    return std::optional<FileLock>(FileLock(std::move(fd), st.st_dev, st.st_ino));
}

Result<bool> try_lock_open(int fd, Mode mode) {
    const int operation = (mode == Mode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    int locked;
    do {
        locked = ::flock(fd, operation);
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
