#pragma once
// A folder tree described entry by entry, to show that a step changed
// nothing in it (or exactly what it changed): each path, relative to the
// root and with links not followed, maps to
//   "dir", "link -> {target}", "file {mode} {contents}" (contents longer
//   than 4 KiB given as "{n} bytes sha256 {hex}"), "other" or "missing".

#include <filesystem>
#include <map>
#include <string>

namespace veltaro::testing {

using Tree = std::map<std::string, std::string>;

// The description of the one entry at `path`.
std::string describe_one(const std::filesystem::path& path);

// The description of a regular file of `mode` (its permission bits) that
// holds `contents`, as `describe_one` gives it.
std::string describe_file(unsigned mode, const std::string& contents);

// Every entry under `root` (not `root` itself); `skip` and what is under it
// left out. An empty tree when `root` is missing.
Tree describe_tree(const std::filesystem::path& root, const std::filesystem::path& skip = {});

}  // namespace veltaro::testing
