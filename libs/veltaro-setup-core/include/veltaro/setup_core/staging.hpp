#pragma once
// Where downloaded artifacts are staged, and the rules that keep the
// staging folders private.
//
// The staging path of an artifact is the temporary folder ("TMPDIR", else
// "/tmp"), then "veltaro-setup", then the release tag, then the file name.
// The staging area is "veltaro-setup" under the temporary folder together
// with every folder below it.
//
// The temporary folder is shared by every account of the machine. When
// "veltaro-setup" is already there and belongs to another account (whatever
// kind of file it is), the staging area is "veltaro-setup-{uid}" beside it
// instead, {uid} being the effective user id in decimal, under the same
// rules; the download fails only when that folder is unsafe too. So a
// second user of a shared machine can install, and a folder planted by
// another account is still never used.
//
// Who checks what:
//  - staging_path() refuses a tag or file name that is not exactly one path
//    component; it creates nothing, so a refused name leaves no trace.
//  - prepare_parent(), which asset_resolver::download calls before it sends
//    its request, creates the folders above the file. Folders of the
//    staging area are private: created with mode 0700, and when one already
//    exists it must be a real directory (not a symbolic link), owned by the
//    effective user and not writable by group or others, else the download
//    is refused. Folders outside the staging area (the temporary folder
//    itself, or any other destination) are created like "mkdir -p" by
//    file_io::make_dirs: mode 0755 before the file-creation mask, so never
//    writable by group or others.
//  - The download opens the staging file itself with O_NOFOLLOW.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <string_view>

namespace veltaro::staging {

// Name of the staging area's folder under the temporary folder.
inline constexpr std::string_view kAreaName = "veltaro-setup";

// The temporary folder followed by "veltaro-setup", or by
// "veltaro-setup-{uid}" when "veltaro-setup" exists and its owner (the
// entry itself, a link not followed) is another user. Creates nothing.
std::filesystem::path staging_area();

// The staging path of an artifact: staging_area() / tag / filename. Fails,
// before anything is created, when the tag or the file name is empty, "."
// or "..", or contains "/" or a NUL byte: "release tag \"..\" is not a
// single path component" or "artifact file name \"a/b\" is not a single
// path component" (the value as a JSON string).
Result<std::filesystem::path> staging_path(std::string_view tag, std::string_view filename);

// Creates the missing folders above `file` by the rules at the top (nothing
// when `file` has no parent); folders below either "veltaro-setup" or
// "veltaro-setup-{uid}" are private. Fails with "creating staging dir {parent}"
// over the system's reason when a folder can't be created, or with
// "unsafe staging dir {dir}: {reason}" when an existing folder of the
// staging area is a link or another file, belongs to another user, or is
// writable by group or others.
Result<void> prepare_parent(const std::filesystem::path& file);

// Creates the staging area (staging_area()) and the missing folders above
// it by the same rules, and answers its path; fails as `prepare_parent`.
Result<std::filesystem::path> prepare_area();

}  // namespace veltaro::staging
