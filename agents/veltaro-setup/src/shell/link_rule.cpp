#include "shell/link_rule.hpp"

#include <fmt/core.h>

#include <array>

#include "veltaro/base/utf8.hpp"

namespace veltaro::shell {

namespace {

constexpr std::array<std::string_view, 4> kPrefixes = {"mailto:", "tel:", "http://", "https://"};

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The code point starting at `i` of valid UTF-8 `text`, and its length.
char32_t code_point_at(std::string_view text, std::size_t i, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[i]);
    length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

// No white space or control character, at most kMaxLinkTargetLength
// characters of valid UTF-8.
bool plain_and_short(std::string_view target) {
    // Every character takes at least one byte: longer is never short.
    if (target.size() > 4 * kMaxLinkTargetLength || !utf8::is_valid(target))
        return false;
    std::size_t characters = 0;
    for (std::size_t i = 0, length = 0; i < target.size(); i += length) {
        const char32_t cp = code_point_at(target, i, length);
        if (++characters > kMaxLinkTargetLength || utf8::is_white_space(cp) || is_control(cp))
            return false;
    }
    return true;
}

}  // namespace

bool link_target_allowed(std::string_view target) {
    if (!plain_and_short(target))
        return false;
    for (std::string_view prefix : kPrefixes) {
        if (!target.starts_with(prefix))
            continue;
        // "\w+" then ".+": one word character and one more character (no
        // line break is left to stop ".").
        std::string_view rest = target.substr(prefix.size());
        return rest.size() >= 2 && is_word(rest[0]);
    }
    return false;
}

std::string link_refusal_text(std::string_view target) {
    return fmt::format("link target {} not allowed", target);
}

}  // namespace veltaro::shell
