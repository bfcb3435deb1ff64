/*
 * Works out the base URLs the wizard fetches installers from. Each base comes from an environment
 * variable when one is set, or else from the production origin plus a per-kind suffix, with
 * trailing slashes trimmed either way. An artifact's download URL is such a base with any known
 * installer suffix cut off and the artifact's URI appended.
 */
#include "veltaro/wizard_core/endpoints.hpp"

#include "veltaro/base/env.hpp"

#include <optional>

namespace veltaro::endpoints {

namespace {

constexpr std::string_view kDaemonSuffix = "/api/agent/installer";
constexpr std::string_view kTunnelSuffix = "/api/tunnel/installer";
constexpr std::string_view kTunnelWizardSuffix = "/api/tunnel-wizard";

// Drops every trailing slash, so "x//" becomes "x" and a base made only of slashes becomes empty.
std::string without_trailing_slashes(std::string base) {
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    return base;
}

std::string installer_base(std::initializer_list<std::string_view> variables,
                           std::string_view default_suffix) {
    // Variables are tried in the order given, and the first one that is set wins.
    for (const std::string_view name : variables) {
        if (std::optional<std::string> value = env::text(name))
            return without_trailing_slashes(std::move(*value));
    }
    std::string base(PRODUCTION_SERVER_ORIGIN);
    base += default_suffix;
    return without_trailing_slashes(std::move(base));
}

}  // namespace

std::string daemon_installer_base() {
    return installer_base({"VELTARO_INSTALLER_PROXY_BASE"}, kDaemonSuffix);
}

std::string tunnel_installer_base() {
    // The CLI variable is tried before the wizard one, so it wins when both are set.
    return installer_base({"VELTARO_TUNNEL_CLI_PROXY_BASE", "VELTARO_TUNNEL_WIZARD_PROXY_BASE"},
                          kTunnelSuffix);
}

// Removes at most one suffix, the first listed that matches; a base that ends in none of them
// comes back unchanged.
std::string strip_installer_suffix(std::string_view base) {
    for (const std::string_view suffix : {kDaemonSuffix, kTunnelSuffix, kTunnelWizardSuffix}) {
        if (base.ends_with(suffix)) {
            base.remove_suffix(suffix.size());
            return std::string(base);
        }
    }
    return std::string(base);
}

std::string artifact_download_url(std::string_view base, std::string_view uri) {
    std::string url = strip_installer_suffix(base);
    // No separator is inserted between the stripped base and the URI.
    url += uri;
    return url;
}

}  // namespace veltaro::endpoints
