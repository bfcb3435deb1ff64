#include "veltaro/base/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"

namespace veltaro::file_io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "veltaro::file_io";

Error system_error(int code) {
    return Error(os_error_text(code));
}

constexpr mode_t kNoWriteForOthers = ~static_cast<mode_t>(S_IWGRP | S_IWOTH);

// Makes the one folder `dir` unless a folder (or a link to one) is there.
Result<void> make_dir(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? Result<void>() : system_error(ENOTDIR);
    if (errno != ENOENT)
        return system_error(errno);
    // 0755 has no write bit for group or others, and the umask only takes
    // bits away: the folder never gets them.
    if (::mkdir(dir.c_str(), 0755) == 0)
        return {};
    if (errno != EEXIST)
        return system_error(errno);
    // Made meanwhile by someone else, or a link that leads nowhere.
    if (::stat(dir.c_str(), &st) != 0)
        return system_error(EEXIST);
    return S_ISDIR(st.st_mode) ? Result<void>() : system_error(ENOTDIR);
}

static_assert(kMaxLocalFileBytes % (std::size_t{1} << 20) == 0,
              "too_large() names the cap in whole MiB");

// A local file refused for its size, with its cause in the log.
Error too_large(const fs::path& path) {
    std::string text =
        fmt::format("{} is larger than {} MiB", utf8::display(path), kMaxLocalFileBytes >> 20);
    log::warn(kLogTarget, text);
    return Error(std::move(text));
}

// The whole content of the regular file at `path`, or, when `cap` is
// given, of one that holds at most `cap` bytes (read_local_file's rule).
Result<std::string> read_regular_file_up_to(const fs::path& path, std::optional<std::size_t> cap) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the
    // type check then refuses it before any read.
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return system_error(errno);
    UniqueFd fd(raw);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return system_error(errno);
    if (!S_ISREG(st.st_mode))
        return Error("not a regular file");
    // Past the cap by its size: refused unread. Else at most one byte past
    // the cap is read, which tells a file that grew meanwhile.
    const std::size_t limit = cap ? *cap + 1 : std::numeric_limits<std::size_t>::max();
    if (cap && static_cast<std::uintmax_t>(st.st_size) > *cap)
        return too_large(path);
    std::string content;
    char buffer[64 * 1024];
    while (content.size() < limit) {
        const ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - content.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return system_error(errno);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (cap && content.size() > *cap)
        return too_large(path);
    return content;
}

}  // namespace

UniqueFd::~UniqueFd() {
    if (fd_ >= 0)
        (void)::close(fd_);
}

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<void> UniqueFd::close() {
    const int fd = std::exchange(fd_, -1);
    // close() is not retried on EINTR: the descriptor is gone either way.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR)
        return system_error(errno);
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return system_error(errno);
        }
        if (n == 0)
            return system_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_local_file(const fs::path& path) {
    return read_regular_file_up_to(path, kMaxLocalFileBytes);
}

Result<void> make_dirs(const fs::path& path) {
    if (path.empty())
        return system_error(ENOENT);
    fs::path current;
    for (const fs::path& part : path) {
        if (part.empty())
            continue;  // after a trailing "/"
        current /= part;
        VELTARO_TRY_VOID(make_dir(current));
    }
    return {};
}

Result<void> sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0)
        return system_error(errno);
    return {};
}

Result<PrivateTempFile> PrivateTempFile::create(fs::path path) {
    VELTARO_TRY(PrivateTempFile temp, create(std::move(path), 0600));
    // The umask may have taken bits away from 0600, never added any; set
    // the mode exactly so the owner can read the file back.
    VELTARO_TRY_VOID(temp.set_mode(0600));
    return temp;
}

Result<PrivateTempFile> PrivateTempFile::create(fs::path path, mode_t mode) {
    (void)::unlink(path.c_str());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode & 0777 & kNoWriteForOthers));
    if (!fd.valid())
        return system_error(errno);
    PrivateTempFile temp(std::move(path), std::move(fd));
    // Held from here until it is renamed or removed: a sweep passes over it.
    int held;
    do {
        held = ::flock(temp.fd_.get(), LOCK_EX | LOCK_NB);
    } while (held != 0 && errno == EINTR);
    if (held != 0)
        return system_error(errno);  // the object removes the file
    return temp;
}

Result<FileId> PrivateTempFile::id() const {
    struct stat st {};
    if (!fd_.valid())
        return system_error(EBADF);
    if (::fstat(fd_.get(), &st) != 0)
        return system_error(errno);
    return FileId{st.st_dev, st.st_ino};
}

Result<void> PrivateTempFile::set_mode(mode_t mode) {
    if (!fd_.valid())
        return system_error(EBADF);
    if (::fchmod(fd_.get(), mode & 0777 & kNoWriteForOthers) != 0)
        return system_error(errno);
    return {};
}

PrivateTempFile::~PrivateTempFile() {
    if (!committed_ && !path_.empty())
        (void)::unlink(path_.c_str());
}

PrivateTempFile::PrivateTempFile(PrivateTempFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())),
      fd_(std::move(other.fd_)),
      committed_(other.committed_),
      reserved_(other.reserved_),
      written_(other.written_) {}

Result<void> PrivateTempFile::reserve(std::uint64_t bytes) {
    if (!fd_.valid())
        return system_error(EBADF);
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return system_error(EFBIG);
    reserved_ = true;
    if (bytes == 0)
        return {};
    int error;
    do {
        // Returns the error rather than setting errno.
        error = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(bytes));
    } while (error == EINTR);
    if (error != 0)
        return system_error(error);
    return {};
}

Result<void> PrivateTempFile::write(std::string_view bytes) {
    if (!fd_.valid())
        return system_error(EBADF);
    VELTARO_TRY_VOID(write_all(fd_.get(), bytes));
    written_ += bytes.size();
    return {};
}

Result<void> PrivateTempFile::sync() {
    if (!fd_.valid())
        return system_error(EBADF);
    if (reserved_) {
        int cut;
        do {
            cut = ::ftruncate(fd_.get(), static_cast<off_t>(written_));
        } while (cut != 0 && errno == EINTR);
        if (cut != 0)
            return system_error(errno);
    }
    if (::fsync(fd_.get()) != 0)
        return system_error(errno);
    return {};
}

Result<void> PrivateTempFile::commit(const fs::path& target) {
    VELTARO_TRY_VOID(sync());
    // Still held while it is renamed: the lock goes with the close.
    if (::rename(path_.c_str(), target.c_str()) != 0)
        return system_error(errno);  // the destructor removes the temporary file
    committed_ = true;
    // The file is in place: a folder that can't be flushed is told, and the
    // commit stands.
    if (auto synced = sync_folder(target.parent_path()); !synced) {
        log::warn(kLogTarget, "a folder could not be flushed to the disk",
                  {{"path", utf8::display(target.parent_path())},
                   {"error", synced.error().chain_text()}});
    }
    // The content is on the disk already; a close can report nothing more.
    (void)fd_.close();
    return {};
}

}  // namespace veltaro::file_io
