#pragma once
// A script as the build embeds it, worked out by the tests on their own:
// every "@NAME@" of a table of shared names replaced by its value.

#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace veltaro::testing {

using ScriptName = std::pair<std::string_view, std::string_view>;

// `text` with every "@NAME@" replaced by the value `names` gives NAME.
std::string with_script_names(std::string text, std::span<const ScriptName> names);

}  // namespace veltaro::testing
