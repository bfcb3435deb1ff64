/*
 * Reads environment variables at three levels of strictness: raw returns any set value, text also
 * drops values that are not valid UTF-8, and non_empty also drops empty values. Both text and
 * non_empty build on raw.
 */
#include "veltaro/base/env.hpp"

#include <cstdlib>

#include "veltaro/base/utf8.hpp"

namespace veltaro::env {

std::optional<std::string> raw(std::string_view name) {
    // A name holding "=" or NUL can't name a variable.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    // getenv needs a NUL-terminated name, so the view is turned into a temporary string first.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> text(std::string_view name) {
    auto value = raw(name);
    if (!value || !utf8::is_valid(*value))
        return std::nullopt;
    return value;
}

std::optional<std::string> non_empty(std::string_view name) {
    auto value = raw(name);
    if (!value || value->empty())
        return std::nullopt;
    return value;
}

}  // namespace veltaro::env
