#pragma once
// Where the installers are looked up and their artifacts downloaded from.
//
// An installer base is the URL of an installer endpoint, handed unchanged to
// the installer-health lookup. The artifact itself comes from the server
// origin behind the endpoint: `strip_installer_suffix` of the base followed
// directly by the artifact's `uri`.
//
// Overrides come from the environment and are read afresh on every call. A
// variable counts as set when it is present and its value is valid UTF-8;
// a set value is used as it stands (not validated, not trimmed; an empty
// value is an empty base), except that every trailing "/" is removed.

#include <string>
#include <string_view>

namespace veltaro::endpoints {

// The vendor's production server: scheme and host, no trailing "/". The one
// setting behind the default installer bases, the default server URL the
// page offers and the page's "Production:" hint.
inline constexpr std::string_view PRODUCTION_SERVER_ORIGIN = "https://app.veltaro.example";

// `VELTARO_INSTALLER_PROXY_BASE` when set, else the production origin
// followed by "/api/agent/installer"; trailing "/" removed.
std::string daemon_installer_base();

// `VELTARO_TUNNEL_CLI_PROXY_BASE` when set, else
// `VELTARO_TUNNEL_WIZARD_PROXY_BASE` when set, else the production origin
// followed by "/api/tunnel/installer"; trailing "/" removed.
std::string tunnel_installer_base();

// The server origin of an installer base: the first of "/api/agent/installer",
// "/api/tunnel/installer" and "/api/tunnel-wizard" that ends `base` (exact,
// case-sensitive) removed once; `base` unchanged when none does.
std::string strip_installer_suffix(std::string_view base);

// The URL an artifact is downloaded from: strip_installer_suffix(base)
// followed directly by `uri` (nothing inserted, removed or escaped).
std::string artifact_download_url(std::string_view base, std::string_view uri);

}  // namespace veltaro::endpoints
