#pragma once
// An exclusive lock that processes share through a file or a folder:
// flock(2) on a file made for it and never removed, or on the folder itself.
// The lock belongs to the open file, so it goes when its FileLock goes and
// when the process ends, however it ends; a program the process starts
// never holds it (the descriptor is closed on exec). Two opens of one file
// or folder exclude each other, also within one process.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace veltaro::file_lock {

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
    static Result<std::optional<FileLock>> lock_open(file_io::UniqueFd fd);

    file_io::UniqueFd fd_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Takes the lock of the open file or folder `fd` (which the caller keeps)
// without waiting: true when taken, false when another open of it holds
// it. Fails with the system's reason.
Result<bool> try_lock_open(int fd);

}  // namespace veltaro::file_lock
