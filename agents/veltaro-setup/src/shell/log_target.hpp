#pragma once
// The log target of the shell's own events (the page host, the asset
// scheme, the main window, the surface's commands).

#include <string_view>

namespace veltaro::shell {

inline constexpr std::string_view kShellLogTarget = "veltaro_setup::shell";

}  // namespace veltaro::shell
