/*
 * Decides, without any GTK call, where the page lives, which policy its documents carry, where the
 * view may go and which link targets pass. The origin helpers parse a URI by hand.
 * navigation_allowed checks requested_asset against the embedded assets. Every policy text comes
 * from one template. link_target_allowed uses a bounded linear scan in place of a regular
 * expression.
 */
#include "shell/page_policy.hpp"

#include <fmt/core.h>

#include <array>

#include "veltaro/base/utf8.hpp"

namespace veltaro::shell {

// ---- the page origin ----------------------------------------------------

std::string page_url(std::string_view asset_path) {
    return std::string(kPageOrigin) + std::string(asset_path);
}

std::string page_url_pattern() {
    return page_url("/*");
}

std::optional<std::string> own_asset_path(std::string_view uri) {
    std::string prefix = std::string(kPageScheme) + "://";
    if (uri.size() < prefix.size() || utf8::ascii_lower(uri.substr(0, prefix.size())) != prefix)
        return std::nullopt;
    std::string_view rest = uri.substr(prefix.size());
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (utf8::ascii_lower(authority) != kPageHost)
        return std::nullopt;
    std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty())
        return std::string("/");
    return std::string(path);
}

std::optional<std::string> requested_asset(std::string_view uri) {
    auto path = own_asset_path(uri);
    if (path && *path == "/")
        return std::string("/index.html");
    return path;
}

// ---- the content security policy ----------------------------------------

namespace {

std::string policy(std::span<const std::string_view> script_hashes) {
    std::string script_src = "script-src 'self' 'unsafe-inline'";
    for (std::string_view hash : script_hashes) {
        script_src += ' ';
        script_src += hash;
    }
    // With hashes {h1, h2}, script-src becomes "script-src 'self' 'unsafe-inline' h1 h2"; with
    // none, this is the base policy.
    return "default-src 'self'; " + script_src + "; style-src 'self' 'unsafe-inline'; " +
           "connect-src 'self' ipc: " + std::string(kChannelHttpsOrigin);
}

}  // namespace

std::string base_security_policy() {
    return policy({});
}

std::string document_security_policy(std::span<const std::string_view> script_hashes) {
    return policy(script_hashes);
}

std::string document_policy(std::span<const std::string> every_document,
                            std::span<const DocumentHashList> per_document, std::string_view path) {
    // Shared hashes come first, then each per_document list whose path matches exactly, in list
    // order. A path listed twice contributes both lists, and an unlisted path gets only the shared
    // hashes.
    std::vector<std::string_view> hashes(every_document.begin(), every_document.end());
    for (const auto& [document, own] : per_document) {
        if (document == path)
            hashes.insert(hashes.end(), own.begin(), own.end());
    }
    return policy(hashes);
}

// ---- navigation ---------------------------------------------------------

bool navigation_allowed(const EmbeddedAssets& assets, std::string_view uri) {
    auto path = requested_asset(uri);
    return path && is_html(*path) && find_asset(assets, *path) != nullptr;
}

bool may_follow(const EmbeddedAssets& assets, NavigationKind kind, std::string_view uri) {
    // NewWindow is refused whatever the address, so a request for a new window is never followed.
    return kind == NavigationKind::Navigation && navigation_allowed(assets, uri);
}

// ---- link targets -------------------------------------------------------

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
    // The lead byte picks the length: below 0x80 one, below 0xE0 two, below 0xF0 three, else four.
    // The mask keeps its payload bits; for example C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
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
    // Counts code points, not bytes, so 2048 two-byte characters pass while a 2049th character of
    // any width fails.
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
