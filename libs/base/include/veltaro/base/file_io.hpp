#pragma once
// Small file-system helpers over the POSIX calls: whole-file reads, complete
// writes, and the private temporary file through which a file holding a
// secret is replaced atomically.
//
// Errors carry the system's reason ("No such file or directory") as their
// only message; callers put their own context in front.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace veltaro::file_io {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now. Fails with the system's reason when close() reports one.
    Result<void> close();

  private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes.
Result<void> write_all(int fd, std::string_view bytes);

// The whole content of the regular file at `path`. A path that is anything
// but a regular file once opened (a folder, a FIFO, a device) fails with
// "not a regular file" before anything is read, so a FIFO planted there
// can't block the caller; the open itself never blocks on one.
Result<std::string> read_regular_file(const std::filesystem::path& path);

// Flushes `folder` (the current folder when empty) to stable storage, so a
// rename inside it survives a crash. Best effort: failures are ignored.
void sync_folder(const std::filesystem::path& folder);

// A temporary file that will replace another file atomically. It is created
// afresh with mode 0600 (whatever the umask), exclusively and without
// following a link: a stale file of the same name is first unlinked (which
// never follows a link). Until `commit` renames it onto its target, it is
// removed again when the object goes away, so a failure leaves no temporary
// file behind and the target untouched.
class PrivateTempFile {
  public:
    // Creates the file at `path`; fails with the system's reason.
    static Result<PrivateTempFile> create(std::filesystem::path path);

    ~PrivateTempFile();
    PrivateTempFile(PrivateTempFile&&) noexcept;
    PrivateTempFile& operator=(PrivateTempFile&&) = delete;
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Appends `bytes`.
    Result<void> write(std::string_view bytes);
    // Forces the content to stable storage and closes the file.
    Result<void> sync_and_close();
    // Renames the file onto `target` and flushes the folder. On failure the
    // temporary file is removed and the target stays as it was.
    Result<void> commit(const std::filesystem::path& target);

  private:
    PrivateTempFile(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace veltaro::file_io
