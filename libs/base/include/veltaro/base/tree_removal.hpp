#pragma once
// Removing an entry and, for a folder, everything under it, however deep.
//
// The removal descends holding only the folder it is in and climbs back out
// through "..", so it never holds more than three descriptors at a time,
// whatever the depth: a tree deeper than the process's descriptor limit is
// removed as any other.

#include "veltaro/base/error.hpp"

#include <string_view>

namespace veltaro::tree_removal {

// Removes the entry `name` (one name: not empty, "." or "..", no "/") in
// the folder `dir_fd` and, for a folder, everything under it. A symbolic
// link is removed itself, never followed. A folder that lacks its owner's
// read, write or search permission is given them first (when the user owns
// it), so it can be emptied.
//
// Best effort: what can't be removed stays, and the removal carries on with
// the rest. The answer is the first failure, "removing {path}" over the
// system's reason, {path} being the entry's path from `name` on
// ("name/a/b"), in display form. A missing `name` is no failure.
//
// What is guaranteed when the tree is changed meanwhile: nothing is removed
// or opened up but in folders the removal entered itself, one name at a
// time from `name` down, never through a link; each is held by its
// descriptor, so a link put in place of a folder is removed itself, and a
// rename elsewhere redirects nothing. On the way back up, ".." must be the
// very folder the removal came down from (same device and inode); when it
// is not, that folder was moved out meanwhile, and the removal stops there:
// "removing {path}: moved elsewhere while it was being removed". A folder
// moved out of `name` while it is being emptied may still lose what it
// holds, but nothing beside or above it.
Result<void> remove_tree(int dir_fd, std::string_view name);

}  // namespace veltaro::tree_removal
