#include "veltaro/base/sweep.hpp"

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/file_lock.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/tree_removal.hpp"
#include "veltaro/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace veltaro::sweep {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "veltaro::sweep";

void warn(const fs::path& path, std::string_view reason) {
    log::warn(kLogTarget, "could not remove what an earlier run left",
              {{"path", utf8::display(path)}, {"error", reason}});
}

// The names in the folder `dir` (at `dir_path`), "." and ".." left out;
// as many as could be listed, a failure to list them logged at WARN.
std::vector<std::string> names_in(int dir, const fs::path& dir_path) {
    std::vector<std::string> names;
    const auto failed = [&](int err) {
        log::warn(kLogTarget, "could not list what earlier runs left",
                  {{"path", utf8::display(dir_path)}, {"error", os_error_text(err)}});
    };
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        failed(errno);
        return names;
    }
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        failed(errno);
        ::close(fd);
        return names;
    }
    for (;;) {
        errno = 0;
        const struct dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno != 0)
                failed(errno);
            break;
        }
        const std::string_view n = entry->d_name;
        if (n != "." && n != "..")
            names.emplace_back(n);
    }
    ::closedir(listing);
    return names;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True while `name` in `dir` is still the entry `held` describes.
bool still_there(int dir, const std::string& name, const struct stat& held) {
    struct stat now {};
    return ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, held);
}

struct Held {
    std::string name;
    file_io::UniqueFd fd;
    struct stat st {};
};

// Opens and holds the entry `name` when the rule lets it be removed.
std::optional<Held> take(int dir, const fs::path& dir_path, const std::string& name,
                         const Form& form) {
    const bool folder = form.kind == Form::Kind::Folder;
    struct stat seen {};
    if (::fstatat(dir, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    if ((folder ? !S_ISDIR(seen.st_mode) : !S_ISREG(seen.st_mode)) || seen.st_uid != ::geteuid())
        return std::nullopt;
    // O_NONBLOCK: should a FIFO take the file's place meanwhile, the open
    // doesn't wait on it (and it is then refused as another entry).
    const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK);
    Held held{name, file_io::UniqueFd(::openat(dir, name.c_str(), flags)), {}};
    if (!held.fd.valid() || ::fstat(held.fd.get(), &held.st) != 0 || !same_entry(held.st, seen))
        return std::nullopt;
    auto taken = file_lock::try_lock_open(held.fd.get());
    if (!taken) {
        warn(dir_path / name, taken.error().text());
        return std::nullopt;
    }
    if (!*taken)
        return std::nullopt;  // a live run holds it
    if (folder && form.shape && !form.shape(held.fd.get()))
        return std::nullopt;
    return held;
}

void remove_held(int dir, const fs::path& dir_path, const Held& held) {
    const fs::path path = dir_path / held.name;
    if (!still_there(dir, held.name, held.st)) {
        return;  // gone, or another entry took its name
    }
    if (S_ISDIR(held.st.st_mode)) {
        if (auto removed = tree_removal::remove_tree(dir, held.name); !removed)
            warn(path, removed.error().chain_text());
    } else if (::unlinkat(dir, held.name.c_str(), 0) != 0 && errno != ENOENT) {
        warn(path, os_error_text(errno));
    }
}

}  // namespace

void remove_abandoned(int dir, const fs::path& dir_path, const Form& form, const Recover& recover) {
    std::vector<Held> folders;
    for (const std::string& name : names_in(dir, dir_path)) {
        if (!form.name || !form.name(name))
            continue;
        auto held = take(dir, dir_path, name, form);
        if (!held)
            continue;
        if (form.kind == Form::Kind::Folder)
            folders.push_back(std::move(*held));
        else
            remove_held(dir, dir_path, *held);
    }
    // Newest first: of two runs killed one after the other, the later one's
    // changes are taken back first.
    std::sort(folders.begin(), folders.end(), [](const Held& a, const Held& b) {
        if (a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec)
            return a.st.st_mtim.tv_sec > b.st.st_mtim.tv_sec;
        return a.st.st_mtim.tv_nsec > b.st.st_mtim.tv_nsec;
    });
    for (const Held& held : folders) {
        if (recover)
            recover(dir, held.fd.get(), dir_path / held.name);
        remove_held(dir, dir_path, held);
    }
}

void remove_abandoned(const fs::path& dir, const Form& form, const Recover& recover) {
    const file_io::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        remove_abandoned(fd.get(), dir, form, recover);
}

bool is_prefix_and_process_id(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return false;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 10 || digits.front() == '0')
        return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace veltaro::sweep
