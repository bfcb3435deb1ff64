/*
 * Substitutes values for @name@ placeholders, one name at a time in the given order.
 */
#include "veltaro/testing/script_names.hpp"

namespace veltaro::testing {

std::string with_script_names(std::string text, std::span<const ScriptName> names) {
    for (const auto& [name, value] : names) {
        // Searching resumes past each inserted value, so a value holding the placeholder is not
        // expanded again.
        const std::string placeholder = std::string(1, '@').append(name).append(1, '@');
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size()))
            text.replace(at, placeholder.size(), value);
    }
    return text;
}

}  // namespace veltaro::testing
