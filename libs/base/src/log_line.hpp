#pragma once
// The text of a log line after its timestamp and level: the message and the
// fields, in the form described in log.hpp.

#include <span>
#include <string>
#include <string_view>

#include "veltaro/base/log.hpp"

namespace veltaro::log {

// `text` made valid UTF-8 with control characters escaped; with `quoted`,
// also `"` and `\` escaped and the whole put in double quotes.
std::string escape(std::string_view text, bool quoted);

// The message followed by " name=value" for each present field.
std::string render_line(std::string_view message, std::span<const Field> fields);

}  // namespace veltaro::log
