/*
 * Renders a log message and its fields as one line of text. render_line escapes the message
 * without quotes, then appends each present field as " name=value". String values go through
 * escape with quotes, and booleans and numbers are written as plain text.
 */
#include "log_line.hpp"

#include <fmt/format.h>

#include "veltaro/base/utf8.hpp"

namespace veltaro::log {

std::string escape(std::string_view text, bool quoted) {
    // Text that is not valid UTF-8 goes through utf8::lossy first. Bytes of multi-byte sequences
    // are all 0x80 or above, so the loop copies them unchanged.
    std::string valid = utf8::is_valid(text) ? std::string(text) : utf8::lossy(text);
    std::string out;
    out.reserve(valid.size() + (quoted ? 2 : 0));
    if (quoted)
        out.push_back('"');
    for (char c : valid) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        if (quoted && (c == '"' || c == '\\')) {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", byte);
        } else {
            out.push_back(c);
        }
    }
    if (quoted)
        out.push_back('"');
    return out;
}

std::string render_line(std::string_view message, std::span<const Field> fields) {
    std::string line = escape(message, false);
    for (const auto& field : fields) {
        // An absent field leaves nothing behind, not even the separating space.
        if (field.value.absent())
            continue;
        line.push_back(' ');
        line.append(field.name);
        line.push_back('=');
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string_view>) {
                    line += escape(v, true);
                } else if constexpr (std::is_same_v<T, bool>) {
                    line += v ? "true" : "false";
                } else if constexpr (!std::is_same_v<T, std::monostate>) {
                    line += fmt::to_string(v);
                }
            },
            field.value.get());
    }
    return line;
}

}  // namespace veltaro::log
