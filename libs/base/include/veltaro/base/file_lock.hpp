#pragma once
// An exclusive lock that processes share through a file: flock(2) on a file
// made for it and never removed. The lock belongs to the open file, so it
// goes when its FileLock goes and when the process ends, however it ends;
// a program the process starts never holds it (the descriptor is closed on
// exec). Two opens of the file exclude each other, also within one process.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"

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

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Gives the lock back now; going away does it otherwise.
    void release();

  private:
    explicit FileLock(file_io::UniqueFd fd) : fd_(std::move(fd)) {}

    file_io::UniqueFd fd_;
};

}  // namespace veltaro::file_lock
