#pragma once
// Glob patterns over window and web-view labels: "*" stands for any run of
// characters (the empty one included), "?" for exactly one character, and
// every other character for itself (bytes compared exactly). The whole
// label must match.

#include <string_view>

namespace veltaro::shell {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace veltaro::shell
