#pragma once
// A lock that processes share through a file or a folder: flock(2) on a
// file made for it and never removed, or on the folder itself. The lock
// belongs to the open file, so it goes when its FileLock goes and when the
// process ends, however it ends; a program the process starts never holds
// it (the descriptor is closed on exec). Two opens of one file or folder
// exclude each other, also within one process, unless both hold it shared.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace veltaro::file_lock {

// An exclusive lock keeps every other open out; shared locks keep out only
// an exclusive one.
enum class Mode { Exclusive, Shared };

class FileLock {
  public:
    // Takes the lock of the file at `path` without waiting: the lock, or
    // nullopt when another open of the file holds it. A missing file is
    // created with mode 0600 as the umask reduces it, never through a link
    // planted at the path; an existing one must be a regular file, and is
    // used as it is. The open never blocks on a FIFO. Fails with the
    // system's reason ("Too many levels of symbolic links" for a link at
    // the path) or "not a regular file".
    static Result<std::optional<FileLock>> try_lock(const std::filesystem::path& path);

    // Takes the lock of the folder at `path` (links in the path followed, so
    // every name of one folder takes one lock) without waiting: the lock, or
    // nullopt when another open of the folder holds it. Creates nothing.
    // Fails with the system's reason ("Not a directory" for anything else).
    static Result<std::optional<FileLock>> try_lock_folder(const std::filesystem::path& path);

    // The locks of one holder on the folders it writes into (links in each
    // path followed): each of `folders` exclusively, and every folder above
    // one of them shared, up to "/". The folders above are those of its
    // real path, reached through ".." from the folder itself, so whatever
    // names or links led to it. Each folder is locked once however many
    // paths reach it (by its device and inode), exclusively when one of
    // `folders` is it. So two holders never both hold theirs while a folder
    // of one is, or lies inside, a folder of the other: the exclusive lock
    // of the folder above and the shared lock of the holder below exclude
    // each other, and holders of folders side by side share the shared
    // locks above them. Taken without waiting: the locks, or nullopt when
    // another open holds one of them (those taken are given back).
    //
    // A folder above that this user may not read (no open can lock it) is
    // passed over, and so is the lock of a folder above that another
    // account owns when another open holds it exclusively (any account that
    // may read "/", "/home" or "/tmp" may lock it, and would otherwise keep
    // every wizard from installing; what that account owns is its own to
    // change anyway); a folder reached through a bind mount has above it the
    // folders above the mount point. Creates nothing. Fails with "locking
    // {folder}" over the system's reason ("No such file or directory",
    // "Not a directory"), naming the one of `folders` whose lock, or the
    // lock of a folder above it, failed.
    static Result<std::optional<std::vector<FileLock>>> try_lock_folders(
        const std::vector<std::filesystem::path>& folders);

    // The device and inode of what is locked.
    dev_t device() const { return device_; }
    ino_t inode() const { return inode_; }

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Gives the lock back now; going away does it otherwise.
    void release();

  private:
    FileLock(file_io::UniqueFd fd, dev_t device, ino_t inode)
        : fd_(std::move(fd)), device_(device), inode_(inode) {}
    static Result<std::optional<FileLock>> lock_open(file_io::UniqueFd fd,
                                                     Mode mode = Mode::Exclusive);

    file_io::UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Takes the lock of the open file or folder `fd` (which the caller keeps)
// without waiting, in `mode`: true when taken, false when another open of
// it holds it so that it can't be taken. Fails with the system's reason.
Result<bool> try_lock_open(int fd, Mode mode = Mode::Exclusive);

}  // namespace veltaro::file_lock
