#pragma once
// The ownership and permission check a staged package must pass before a
// package tool runs elevated or as root.
//
// Checked, without following symbolic links: the package file itself (a
// regular file), its folder and that folder's parent (directories). In the
// wizard's staging layout, {temp}/veltaro-setup/{tag}/{file}, these are the
// file, the release folder and the private "veltaro-setup" folder, which the
// download creates 0700; the shared temporary folder above, world-writable
// but sticky, is not checked. Each must be owned by `owner` or by root and
// must not be writable by group or others, so no other account can swap the
// package between its verification and its installation.

#include <cstdint>
#include <filesystem>

#include "veltaro/base/error.hpp"

namespace dirodazi::updater::detail {

// Nothing when `package` (an absolute path) passes; otherwise "refusing to
// install {package}: {what} is a symbolic link" / "is not a regular file" /
// "is not a directory" / "is owned by uid {}, not by uid {} or root" /
// "is writable by group or others", or "refusing to install {package}:
// cannot inspect {what} ({reason})".
veltaro::Result<void> check_staged_package(const std::filesystem::path& package,
                                           std::uint32_t owner);

}  // namespace dirodazi::updater::detail
