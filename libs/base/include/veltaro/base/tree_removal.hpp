#pragma once
// Removing a folder and everything under it, never following a link.

#include "veltaro/base/error.hpp"

#include <string_view>

namespace veltaro::tree_removal {

// Removes the entry `name` in the folder `dir_fd` and, for a folder,
// everything under it, never following a link (a link is removed itself).
// Best effort: carries on past what it can't remove and answers the first
// failure.
Result<void> remove_tree(int dir_fd, std::string_view name);

}  // namespace veltaro::tree_removal
