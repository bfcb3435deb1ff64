#include "veltaro/base/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tree_removal_steps.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"

namespace veltaro::tree_removal {

namespace {

using detail::Step;
using detail::StepHook;
using file_io::UniqueFd;

constexpr mode_t kOwnerAll = S_IRWXU;

bool is_one_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The folder `fd` refers to (a descriptor of any kind) given `mode`: 0, or
// -1 with errno set.
int chmod_held(int fd, mode_t mode) {
    // An O_PATH descriptor takes no fchmod; its /proc link reaches the very
    // folder it holds, whatever has been renamed since.
    return ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), mode);
}

// One folder on the way down.
struct Level {
    std::string name;  // in the folder above
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;  // still to enter
};

class Removal {
  public:
    Removal(int dir_fd, std::string_view name, const StepHook& hook)
        : dir_fd_(dir_fd), name_(name), hook_(hook) {}

    Result<void> run() {
        if (!is_one_name(name_))
            return Error(os_error_text(EINVAL)).context("removing {}", utf8::lossy(name_));
        // A file or a link goes at once.
        if (::unlinkat(dir_fd_, name_.c_str(), 0) == 0 || errno == ENOENT)
            return {};
        const int err = errno;
        if (const Kind kind = kind_of(dir_fd_, name_); kind != Kind::Folder) {
            if (kind == Kind::Other)
                failed(name_, err);
            return answer();
        }
        if (auto top = enter(dir_fd_, name_))
            descend(std::move(*top));
        return answer();
    }

  private:
    // Empties and removes the folder `held` is the first level of, going
    // down and back up from there.
    void descend(UniqueFd held) {
        while (true) {
            Level& here = levels_.back();
            if (!here.folders.empty()) {
                const std::string name = std::move(here.folders.back());
                here.folders.pop_back();
                if (auto below = enter(held.get(), name))
                    held = std::move(*below);
                continue;
            }
            const std::string path = path_of();
            step(Step::Leaving, path);
            if (levels_.size() == 1) {
                held = {};
                if (::unlinkat(dir_fd_, name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                    failed(path, errno);
                return;
            }
            UniqueFd above(::openat(held.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            struct stat st {};
            if (!above.valid() || ::fstat(above.get(), &st) != 0) {
                failed(path, errno);
                return;
            }
            const Level& expected = levels_[levels_.size() - 2];
            if (st.st_dev != expected.dev || st.st_ino != expected.ino) {
                failed(path, "moved elsewhere while it was being removed");
                return;
            }
            held = std::move(above);
            const std::string name = std::move(levels_.back().name);
            levels_.pop_back();
            if (::unlinkat(held.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                failed(path, errno);
        }
    }

    // Opens the folder `name` in `parent`, never through a link, opens it up
    // for its owner, removes every entry in it that is not a folder and
    // makes it the next level (its folders still to enter). Nothing when it
    // is gone or can't be opened; a link or file found in its place is
    // removed itself.
    std::optional<UniqueFd> enter(int parent, const std::string& name) {
        const std::string path = path_of(name);
        step(Step::Entering, path);
        UniqueFd fd(::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            const int err = errno;
            if (err == ENOTDIR || err == ELOOP) {  // no longer a folder
                if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT)
                    failed(path, errno);
            } else if (err != ENOENT) {
                failed(path, err);
            }
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) {
            failed(path, errno);
            return std::nullopt;
        }
        // A folder that can't be opened up is still emptied as far as it
        // can be; its removal then fails, and this is why.
        if ((st.st_mode & kOwnerAll) != kOwnerAll &&
            chmod_held(fd.get(), (st.st_mode & 07777) | kOwnerAll) != 0)
            failed(path, errno);
        Level level{name, st.st_dev, st.st_ino, {}};
        empty_but_folders(fd.get(), path, level.folders);
        levels_.push_back(std::move(level));
        return fd;
    }

    // Removes every entry of the folder `fd` that is not a folder, and puts
    // the names of its folders in `folders`.
    void empty_but_folders(int fd, const std::string& path, std::vector<std::string>& folders) {
        std::vector<std::pair<std::string, bool>> entries;  // name, known to be a folder
        {
            const int listing_fd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR* listing = listing_fd < 0 ? nullptr : ::fdopendir(listing_fd);
            if (listing == nullptr) {
                failed(path, errno);
                if (listing_fd >= 0)
                    ::close(listing_fd);
                return;
            }
            for (;;) {
                errno = 0;
                const struct dirent* entry = ::readdir(listing);
                if (entry == nullptr) {
                    if (errno != 0)
                        failed(path, errno);
                    break;
                }
                const std::string_view n = entry->d_name;
                if (n != "." && n != "..")
                    entries.emplace_back(n, entry->d_type == DT_DIR);
            }
            ::closedir(listing);
        }
        for (auto& [name, folder] : entries) {
            if (!folder) {
                if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT)
                    continue;
                const int err = errno;
                if (const Kind kind = kind_of(fd, name); kind != Kind::Folder) {
                    if (kind == Kind::Other)
                        failed(path + "/" + name, err);
                    continue;
                }
            }
            folders.push_back(std::move(name));
        }
    }

    enum class Kind { Folder, Other, Gone };
    // What `name` in `dir` is itself.
    static Kind kind_of(int dir, const std::string& name) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? Kind::Gone : Kind::Other;
        return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
    }

    // The path from `name_` on of the current level, or of `child` in it.
    std::string path_of(std::string_view child = {}) const {
        std::string path;
        for (const Level& level : levels_) {
            if (!path.empty())
                path += '/';
            path += level.name;
        }
        if (!child.empty()) {
            if (!path.empty())
                path += '/';
            path += child;
        }
        return path;
    }

    void step(Step step, const std::string& path) const {
        if (hook_)
            hook_(step, path);
    }

    void failed(const std::string& path, int err) { failed(path, os_error_text(err)); }
    void failed(const std::string& path, std::string reason) {
        if (!first_failure_)
            first_failure_ = Error(std::move(reason)).context("removing {}", utf8::lossy(path));
    }

    Result<void> answer() {
        if (first_failure_)
            return std::move(*first_failure_);
        return {};
    }

    const int dir_fd_;
    const std::string name_;
    const StepHook& hook_;
    std::vector<Level> levels_;
    std::optional<Error> first_failure_;
};

}  // namespace

namespace detail {

Result<void> remove_tree(int dir_fd, std::string_view name, const StepHook& hook) {
    return Removal(dir_fd, name, hook).run();
}

}  // namespace detail

Result<void> remove_tree(int dir_fd, std::string_view name) {
    return detail::remove_tree(dir_fd, name, {});
}

}  // namespace veltaro::tree_removal
