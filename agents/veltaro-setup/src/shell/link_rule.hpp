#pragma once
// The link opener's rule for targets: a mail or telephone address, or an
// "http" or "https" address, as the regular expression
//
//   ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
//
// (ECMAScript syntax: "\w" is an ASCII letter, digit or "_", "." any
// character but a line break), searched in the target. That is: the target
// starts with "mailto:", "tel:", "http://" or "https://" (case-sensitive),
// then a word character, then at least one more character. On top of it,
// a target is refused when it is not valid UTF-8, holds a white space
// character (Unicode White_Space) or a control character (U+0000-001F,
// U+007F-009F), or is longer than kMaxLinkTargetLength characters.
//
// The check runs in time and stack linear in the target (no regular
// expression engine), whatever the page sends.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltaro::shell {

inline constexpr std::string_view kLinkTargetPattern =
    R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

// The longest target the opener takes, in Unicode characters.
inline constexpr std::size_t kMaxLinkTargetLength = 2048;

bool link_target_allowed(std::string_view target);

// "link target {} not allowed", the refusal of a target the rule rejects.
std::string link_refusal_text(std::string_view target);

}  // namespace veltaro::shell
