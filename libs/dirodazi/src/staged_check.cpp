/*
 * Inspects the staged package and up to two folders above it with lstat before any elevated or
 * root install. The first problem found becomes a "refusing to install" error naming the package.
 */
#include "staged_check.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "veltaro/base/utf8.hpp"

namespace dirodazi::updater::detail {

namespace fs = std::filesystem;
using veltaro::Error;
using veltaro::Result;

namespace {

using veltaro::utf8::display;

// What the path must be: a regular file for the package, a directory for the folders above it.
enum class Kind { File, Folder };

// The problem with `path`, or an empty text when it is fine.
std::string problem_with(const fs::path& path, Kind kind, std::uint32_t owner) {
    struct stat st {};
    // lstat, not stat, so a link is reported as a link rather than judged by what it points to.
    if (::lstat(path.c_str(), &st) != 0) {
        return fmt::format("cannot inspect {} ({})", display(path), veltaro::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode))
        return fmt::format("{} is a symbolic link", display(path));
    if (kind == Kind::File && !S_ISREG(st.st_mode))
        return fmt::format("{} is not a regular file", display(path));
    if (kind == Kind::Folder && !S_ISDIR(st.st_mode))
        return fmt::format("{} is not a directory", display(path));
    // Root is accepted as owner besides `owner`, so files left by a root download pass too.
    if (st.st_uid != owner && st.st_uid != 0) {
        // With owner 0 both accepted accounts are root, and the message names only "root".
        const std::string trusted = owner == 0 ? "root" : fmt::format("uid {} or root", owner);
        return fmt::format("{} is owned by uid {}, not by {}", display(path), st.st_uid, trusted);
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} is writable by group or others", display(path));
    return {};
}

}  // namespace

Result<void> check_staged_package(const fs::path& package, std::uint32_t owner) {
    const fs::path folder = package.parent_path();
    const fs::path above = folder.parent_path();
    std::vector<std::pair<fs::path, Kind>> checks = {{package, Kind::File}, {folder, Kind::Folder}};
    // For a package directly under "/", the folder and its parent are both "/", so only two paths
    // are checked.
    if (above != folder)
        checks.emplace_back(above, Kind::Folder);
    // Checked in the order file, folder, folder above; the first problem found is the one
    // reported.
    for (const auto& [path, kind] : checks) {
        if (std::string problem = problem_with(path, kind, owner); !problem.empty())
            return veltaro::make_error("refusing to install {}: {}", display(package), problem);
    }
    return {};
}

}  // namespace dirodazi::updater::detail
