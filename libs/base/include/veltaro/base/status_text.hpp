#pragma once
// The text form of an HTTP status as messages show it: the three-digit code,
// a blank and the standard reason phrase ("404 Not Found"). Codes with no
// registered phrase read "{code} <unknown status code>".

#include <string>

namespace veltaro::status_text {

// "{code} {phrase}" with the registered reason phrase of `code` (the HTTP
// semantics phrases, and the status registry's names for codes defined
// elsewhere: 102, 103, 207, 208, 226, 423-425, 428, 429, 431, 451, 506-508,
// 510, 511), or "{code} <unknown status code>" for an unregistered code and
// for the reserved, unused 306 and 418. Never fails.
std::string status_text(int code);

}  // namespace veltaro::status_text
