#pragma once
// Reading environment variables.
//
// Three separate readings, because callers need different rules: text that
// must be valid UTF-8, raw bytes (paths), and values that only count when
// not empty. Every call reads the live environment; nothing is cached.

#include <optional>
#include <string>
#include <string_view>

namespace veltaro::env {

// The value of `name` when the variable is set and its value is valid UTF-8;
// an empty value counts as set. Unset or not valid UTF-8: nullopt.
std::optional<std::string> text(std::string_view name);

// The value of `name` as raw bytes when the variable is set; an empty value
// counts as set. Unset: nullopt.
std::optional<std::string> raw(std::string_view name);

// The value of `name` as raw bytes when the variable is set and not empty.
// Unset or empty: nullopt.
std::optional<std::string> non_empty(std::string_view name);

}  // namespace veltaro::env
