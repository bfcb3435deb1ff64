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

namespace veltaro {

// The vendor's production server: scheme and host, no trailing "/". The one
// setting behind the default installer bases, the default server URL the
// page offers and the page's "Production:" hint.
inline constexpr std::string_view PRODUCTION_SERVER_ORIGIN = "https://app.veltaro.example";

}  // namespace veltaro
