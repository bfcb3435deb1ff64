#pragma once
// Where the wizard's own page lives: the custom URI scheme the shell serves
// the embedded assets from, and the test of whether an address belongs to it.

#include <optional>
#include <string>
#include <string_view>

namespace veltaro::shell {

// The scheme of the embedded page, registered as secure with the web view.
inline constexpr std::string_view kPageScheme = "veltaro";
// The one host under that scheme.
inline constexpr std::string_view kPageHost = "localhost";
// "veltaro://localhost", the origin of every page of the wizard.
inline constexpr std::string_view kPageOrigin = "veltaro://localhost";

// The address the window opens: the origin followed by `asset_path`.
std::string page_url(std::string_view asset_path);

// The asset path of `uri` ("/index.html") when `uri` is on the page origin
// (scheme and host compared case-insensitively, no user, no port), without
// its query and fragment; "/" for the bare origin. nullopt for any other
// address.
std::optional<std::string> own_asset_path(std::string_view uri);

// The path of the embedded asset `uri` asks for: its asset path, with the
// bare origin asking for "/index.html". nullopt for any other address.
std::optional<std::string> requested_asset(std::string_view uri);

// True when `uri` is one of the wizard's own pages.
inline bool is_own_page(std::string_view uri) {
    return own_asset_path(uri).has_value();
}

}  // namespace veltaro::shell
