#pragma once
// Small file-system helpers over the POSIX calls: whole-file reads, complete
// writes, folders made like "mkdir -p" but never open to others, and the
// temporary file through which a file is replaced atomically.
//
// Errors carry the system's reason ("No such file or directory") as their
// only message; callers put their own context in front.

#include "veltaro/base/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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

// The most that a local file read whole by the wizard may hold: its state
// file and the configuration files it reads (1 MiB).
inline constexpr std::size_t kMaxLocalFileBytes = std::size_t{1} << 20;

// The whole content of the regular file at `path`, for those files. A path
// that is anything but a regular file once opened (a folder, a FIFO, a
// device) fails with "not a regular file" before anything is read, so a
// FIFO planted there can't block the caller; the open itself never blocks
// on one. A file larger than kMaxLocalFileBytes
// fails with "{path} is larger than 1 MiB" (the path in display form), told
// by its size when it is opened, before anything is read, or, should it
// grow meanwhile, by a read past the cap; never more than one byte past the
// cap is read. That failure is also logged (WARN, the same text), since
// most callers drop a read failure without a word.
Result<std::string> read_local_file(const std::filesystem::path& path);

// Flushes `folder` (the current folder when empty) to stable storage, so a
// rename inside it survives a crash. Fails with the system's reason.
Result<void> sync_folder(const std::filesystem::path& folder);

// Creates the folder `path` and the missing folders above it, like
// "mkdir -p": folders that exist already (or links to folders) are used as
// they are and never changed. Each folder it creates gets mode 0755 as the
// umask reduces it, so none is ever writable by group or others, whatever
// the umask; a folder meant to be private is made with its own mkdir(0700).
// Fails with the system's reason, "Not a directory" when something other
// than a folder stands at `path` or above it.
Result<void> make_dirs(const std::filesystem::path& path);

// A file by its device and inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// A temporary file that will replace another file atomically. It is created
// afresh, exclusively and without following a link: a stale file of the
// same name is first unlinked (which never follows a link). Until `commit`
// renames it onto its target, it is removed again when the object goes
// away, so a failure leaves no temporary file behind and the target
// untouched. It is never writable by group or others. From its creation
// until it is renamed or removed it is held (file_lock::try_lock_open's
// lock on its open file), so a sweep of what killed runs left passes over
// it (sweep.hpp).
//
// Room can be reserved on the disk before the content is known, so that a
// disk found full fails before whatever produces the content is done, not
// in the write after it.
class PrivateTempFile {
  public:
    // Creates the file at `path` with mode 0600, whatever the umask, and
    // holds it; fails with the system's reason.
    static Result<PrivateTempFile> create(std::filesystem::path path);
    // Creates the file at `path` with the permission bits of `mode` as the
    // umask reduces them, less write for group and others: a file holding
    // no secret, created the way a new file gets its mode.
    static Result<PrivateTempFile> create(std::filesystem::path path, mode_t mode);

    ~PrivateTempFile();
    PrivateTempFile(PrivateTempFile&&) noexcept;
    PrivateTempFile& operator=(PrivateTempFile&&) = delete;
    PrivateTempFile(const PrivateTempFile&) = delete;
    PrivateTempFile& operator=(const PrivateTempFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file's device and inode (what its target has once it is renamed
    // there). Fails with the system's reason, or once it is closed.
    Result<FileId> id() const;
    // Sets the permission bits to those of `mode` less write for group and
    // others; the umask plays no part.
    Result<void> set_mode(mode_t mode);
    // Takes room on the disk for `bytes` of content from the start of the
    // file (posix_fallocate), so that writing up to that much afterwards
    // can't fail for want of room. Fails with the system's reason: "No
    // space left on device" when the disk has less room. Until the file is
    // cut, its length is at least `bytes` and it reads as zeros past what
    // was written.
    Result<void> reserve(std::uint64_t bytes);
    // Appends `bytes`.
    Result<void> write(std::string_view bytes);
    // Cuts a file with room reserved to the bytes written and forces the
    // content to stable storage; the file stays open, and held.
    Result<void> sync();
    // Syncs the file as `sync` does, renames it onto `target`, flushes the
    // folder and closes the file. On failure the temporary file is removed
    // and the target stays as it was.
    Result<void> commit(const std::filesystem::path& target);

  private:
    PrivateTempFile(std::filesystem::path path, UniqueFd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    UniqueFd fd_;
    bool committed_ = false;
    bool reserved_ = false;
    std::uint64_t written_ = 0;
};

}  // namespace veltaro::file_io
