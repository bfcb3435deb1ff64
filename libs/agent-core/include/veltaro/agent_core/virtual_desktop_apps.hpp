#pragma once
// Virtual desktop applications: the switch and the named allow-list of
// applications kept under the configuration key `virtual_desktop_apps`,
// read from TOML or JSON and written as TOML sections.
//
// Two defaults differ on purpose: a configuration without the key gets
// `default_virtual_desktop_apps()` (the "bash" entry), while a present table
// without `allowlist` has an empty allow-list; a default-constructed
// VirtualDesktopAppsConfig is the latter.

#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/toml_emit.hpp"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::virtual_desktop_apps {

// One application: its command line (one word per element), an optional
// label and two switches.
struct AppSpec {
    std::vector<std::string> command{};
    std::optional<std::string> label{};
    bool terminal = false;
    bool tmux = false;

    friend bool operator==(const AppSpec&, const AppSpec&) = default;
};

struct VirtualDesktopAppsConfig {
    bool enabled = true;
    // Application name to its AppSpec, in ascending byte order of the names;
    // any text, the empty one included, is a name.
    std::map<std::string, AppSpec, std::less<>> allowlist{};

    // Writes into `table` (the `virtual_desktop_apps` section): `enabled`,
    // then one section "allowlist.<name>" per application in name order
    // (the name quoted when it is not a bare key), each holding `command`,
    // `label` when set, `terminal`, `tmux`. An empty allow-list leaves the
    // "allowlist" section as its header alone.
    void serialize(toml_emit::Table& table) const;

    friend bool operator==(const VirtualDesktopAppsConfig&,
                           const VirtualDesktopAppsConfig&) = default;
};

// Enabled, with the one entry "bash": command ["bash"], label "New bash
// session", terminal and tmux on.
VirtualDesktopAppsConfig default_virtual_desktop_apps();

// Reads a whole JSON text holding exactly one VirtualDesktopAppsConfig
// (only space, tab, LF and CR around it). An application named twice keeps
// the later entry; a field named twice in one object fails with "duplicate
// field `{}`"; an entry without `command` with "missing field `command`";
// `label` null leaves it unset. Every error ends in " at line {} column {}".
Result<VirtualDesktopAppsConfig> parse_virtual_desktop_apps_json(std::string_view text);

// Record-layer hooks, for TOML and JSON values: a table / object or the
// positional forms [enabled, allowlist] and [command, label, terminal,
// tmux] ("invalid length 0, expected struct AppSpec with 4 elements";
// "invalid type: {}, expected struct AppSpec" for a scalar).
Result<void> read_value(const record_reader::View& v, AppSpec& out);
Result<void> read_value(const record_reader::View& v, VirtualDesktopAppsConfig& out);

}  // namespace veltaro::virtual_desktop_apps
