#pragma once
// The link opener's rule for targets: a mail or telephone address, or an
// "http" or "https" address, as the regular expression
//
//   ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
//
// (ECMAScript syntax: "\w" is an ASCII letter, digit or "_", "." any
// character but a line break). A target that doesn't match is refused.

#include <string>
#include <string_view>

namespace veltaro::shell {

inline constexpr std::string_view kLinkTargetPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

bool link_target_allowed(std::string_view target);

// "link target {} not allowed", the refusal of a target the rule rejects.
std::string link_refusal_text(std::string_view target);

}  // namespace veltaro::shell
