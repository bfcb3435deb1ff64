#include "veltaro/setup_core/staging.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace veltaro::staging {
namespace fs = std::filesystem;

namespace {

using utf8::display;

bool is_single_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<void> check_component(std::string_view what, std::string_view name) {
    if (is_single_component(name))
        return {};
    return make_error("{} {} is not a single path component", what,
                      json_write::compact(json_write::OrderedJson(utf8::lossy(name))));
}

// The components of `path` after lexical normalisation, without a trailing
// empty one.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const fs::path& part : path.lexically_normal()) {
        if (!part.empty())
            out.push_back(part);
    }
    return out;
}

// The folders from `area` down to `dir`, both included, when `dir` is
// `area` or lies below it (a lexical test); empty otherwise.
std::vector<fs::path> area_folders(const fs::path& area, const fs::path& dir) {
    const auto area_parts = components(area);
    const auto dir_parts = components(dir);
    if (area_parts.empty() || dir_parts.size() < area_parts.size())
        return {};
    for (std::size_t i = 0; i < area_parts.size(); ++i) {
        if (area_parts[i] != dir_parts[i])
            return {};
    }
    std::vector<fs::path> out;
    fs::path current = area;
    out.push_back(current);
    for (std::size_t i = area_parts.size(); i < dir_parts.size(); ++i) {
        current /= dir_parts[i];
        out.push_back(current);
    }
    return out;
}

// `dir` and its missing ancestors, never writable by group or others.
Result<void> make_plain_dirs(const fs::path& dir, const fs::path& parent) {
    if (auto made = file_io::make_dirs(dir); !made) {
        return Error(fmt::format("{}: {}", display(dir), made.error().text()))
            .context("creating staging dir {}", display(parent));
    }
    return {};
}

// Creates `dir` with mode 0700 when it is missing, then checks that it is a
// private directory of the effective user.
Result<void> make_private_dir(const fs::path& dir, const fs::path& parent) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return Error(fmt::format("{}: {}", display(dir), os_error_text(errno)))
            .context("creating staging dir {}", display(parent));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return Error(fmt::format("{}: {}", display(dir), os_error_text(errno)))
            .context("creating staging dir {}", display(parent));
    }
    if (S_ISLNK(st.st_mode))
        return make_error("unsafe staging dir {}: it is a symbolic link", display(dir));
    if (!S_ISDIR(st.st_mode))
        return make_error("unsafe staging dir {}: it is not a directory", display(dir));
    const uid_t me = ::geteuid();
    if (st.st_uid != me) {
        return make_error("unsafe staging dir {}: it is owned by uid {}, not by uid {}",
                          display(dir), st.st_uid, me);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return make_error("unsafe staging dir {}: it is writable by group or others (mode {:03o})",
                          display(dir), st.st_mode & 07777);
    }
    return {};
}

// The area every account tries first, and this account's own beside it.
fs::path shared_area() {
    return folders::temp_dir() / kAreaName;
}

fs::path user_area() {
    return folders::temp_dir() / fmt::format("{}-{}", kAreaName, ::geteuid());
}

}  // namespace

fs::path staging_area() {
    const fs::path shared = shared_area();
    struct stat st {};
    if (::lstat(shared.c_str(), &st) == 0 && st.st_uid != ::geteuid())
        return user_area();
    return shared;
}

Result<fs::path> staging_path(std::string_view tag, std::string_view filename) {
    VELTARO_TRY_VOID(check_component("release tag", tag));
    VELTARO_TRY_VOID(check_component("artifact file name", filename));
    return staging_area() / fs::path(std::string(tag)) / fs::path(std::string(filename));
}

Result<void> prepare_parent(const fs::path& file) {
    const fs::path parent = file.parent_path();
    if (parent.empty())
        return {};
    // Either area is private, whichever of them the path was made for.
    fs::path area = shared_area();
    std::vector<fs::path> private_dirs = area_folders(area, parent);
    if (private_dirs.empty()) {
        area = user_area();
        private_dirs = area_folders(area, parent);
    }
    if (private_dirs.empty())
        return make_plain_dirs(parent, parent);

    // The temporary folder and its ancestors are ordinary folders.
    if (const fs::path above = area.parent_path(); !above.empty())
        VELTARO_TRY_VOID(make_plain_dirs(above, parent));
    for (const fs::path& dir : private_dirs)
        VELTARO_TRY_VOID(make_private_dir(dir, parent));
    return {};
}

Result<fs::path> prepare_area() {
    fs::path area = staging_area();
    // The folders above a file in the area: the area itself, and its own.
    VELTARO_TRY_VOID(prepare_parent(area / "staged"));
    return area;
}

}  // namespace veltaro::staging
