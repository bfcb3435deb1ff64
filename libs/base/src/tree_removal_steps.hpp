#pragma once
// The removal of tree_removal.hpp with a look at each of its steps, for
// tests that change the tree while it is being removed.

#include "veltaro/base/tree_removal.hpp"

#include <functional>
#include <string>

namespace veltaro::tree_removal::detail {

enum class Step {
    Entering,  // a folder is about to be opened
    Leaving,   // a folder is as empty as it gets, and about to be left
};

// Called with the step and the folder's path from `name` on.
using StepHook = std::function<void(Step, const std::string& path)>;

Result<void> remove_tree(int dir_fd, std::string_view name, const StepHook& hook);

}  // namespace veltaro::tree_removal::detail
