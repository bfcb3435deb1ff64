// Installing one file of a release tarball's payload.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "updater_internal.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/dirodazi/updater.hpp"

namespace dirodazi::updater {

namespace fs = std::filesystem;
using veltaro::Error;
using veltaro::Result;

namespace {

constexpr std::string_view kTarget = detail::kLogTarget;

using veltaro::utf8::display;

// The system's reason for the failure in `errno`, naming `path`.
Error os_error(const fs::path& path) {
    return Error(fmt::format("{}: {}", display(path), veltaro::os_error_text(errno)));
}

// True when `path` is a regular file, symbolic links followed.
bool is_regular(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when the metadata of `path` can be read, symbolic links followed.
bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// `path` with its last extension replaced by `extension`, or with it added
// when there is none.
fs::path with_extension(fs::path path, const char* extension) {
    return path.replace_extension(extension);
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor; false when closing reported an error.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Copies the contents of `from` into `to`, created or truncated.
Result<void> copy_contents(const fs::path& from, const fs::path& to) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return os_error(from);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return os_error(to);
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_error(from);
        }
        if (got == 0)
            break;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return os_error(to);
            }
            done += put;
        }
    }
    if (!out.close())
        return os_error(to);
    return {};
}

}  // namespace

Result<bool> detail::install_payload_file_into(const fs::path& root, const fs::path& payload_dir,
                                               const std::string& relative, bool keep_existing) {
    const fs::path source = payload_dir / relative;
    const fs::path destination = root / relative;
    if (!is_regular(source))
        return false;
    if (keep_existing && metadata_readable(destination)) {
        veltaro::log::info(kTarget, "update: keeping the existing file", {{"path", destination}});
        return false;
    }

    const fs::path parent = destination.parent_path();
    VELTARO_TRY_VOID(veltaro::file_io::make_dirs(parent).context("creating {}", display(parent)));

    const fs::path fresh = with_extension(destination, "new");
    VELTARO_TRY_VOID(copy_contents(source, fresh).context("copying {}", relative));

    struct stat st {};
    if (::stat(source.c_str(), &st) != 0)
        return os_error(source);
    if (::chmod(fresh.c_str(), st.st_mode & 07777) != 0)
        return os_error(fresh).context("chmod {}", relative);

    if (relative.size() >= 8 && relative.starts_with("usr/bin/") &&
        metadata_readable(destination)) {
        // Keeping the previous program is best effort.
        (void)::rename(destination.c_str(), with_extension(destination, "prev").c_str());
    }
    if (::rename(fresh.c_str(), destination.c_str()) != 0)
        return os_error(destination).context("installing {}", relative);
    return true;
}

Result<bool> install_payload_file(const fs::path& payload_dir, const std::string& relative,
                                  bool keep_existing) {
    return detail::install_payload_file_into("/", payload_dir, relative, keep_existing);
}

}  // namespace dirodazi::updater
