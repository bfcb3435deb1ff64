/*
 * Recognizes addresses on the page origin and maps them to asset paths; requested_asset builds on
 * own_asset_path, so both reject exactly the same addresses.
 */
#include "shell/page_origin.hpp"

#include "veltaro/base/utf8.hpp"

namespace veltaro::shell {

std::string page_url(std::string_view asset_path) {
    return std::string(kPageOrigin) + std::string(asset_path);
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

}  // namespace veltaro::shell
