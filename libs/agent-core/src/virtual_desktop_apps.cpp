/*
 * Holds the virtual-desktop app allowlist: a built-in default, readers from a record_reader::View
 * or JSON text, and a TOML writer. Reading builds a local config and replaces `out` only on
 * success. Writing nests each app under the allowlist table as a sub-table named by its key.
 */
#include "veltaro/agent_core/virtual_desktop_apps.hpp"

#include <utility>

namespace veltaro::virtual_desktop_apps {

// This default, with one `bash` app, differs from a value-initialised VirtualDesktopAppsConfig.
// The tests show a missing key yields this value, while a present but empty table yields the empty
// config.
VirtualDesktopAppsConfig default_virtual_desktop_apps() {
    VirtualDesktopAppsConfig config;
    // The allowlist is keyed by app name; the key becomes the app's sub-table name when written.
    config.allowlist.emplace("bash", AppSpec{
                                         .command = {"bash"},
                                         .label = "New bash session",
                                         .terminal = true,
                                         .tmux = true,
                                     });
    return config;
}

Result<void> read_value(const record_reader::View& v, AppSpec& out) {
    AppSpec app;
    VELTARO_TRY_VOID(
        record_reader::read_struct(v, "AppSpec",
                                   {
                                       record_reader::required("command", app.command),
                                       record_reader::defaulted("label", app.label),
                                       record_reader::defaulted("terminal", app.terminal),
                                       record_reader::defaulted("tmux", app.tmux),
                                   }));
    out = std::move(app);
    return {};
}

Result<void> read_value(const record_reader::View& v, VirtualDesktopAppsConfig& out) {
    VirtualDesktopAppsConfig config;
    VELTARO_TRY_VOID(
        record_reader::read_struct(v, "VirtualDesktopAppsConfig",
                                   {
                                       record_reader::defaulted("enabled", config.enabled),
                                       record_reader::defaulted("allowlist", config.allowlist),
                                   }));
    out = std::move(config);
    return {};
}

Result<VirtualDesktopAppsConfig> parse_virtual_desktop_apps_json(std::string_view text) {
    return record_reader::read_json_text<VirtualDesktopAppsConfig>(text);
}

void VirtualDesktopAppsConfig::serialize(toml_emit::Table& table) const {
    table.add("enabled", enabled);
    // The allowlist table is added even when empty, and each app follows as its own named table,
    // as in `[virtual_desktop_apps.allowlist.bash]`.
    auto& apps = table.add_table("allowlist");
    for (const auto& [name, app] : allowlist) {
        auto& section = apps.add_table(name);
        section.add("command", app.command);
        section.add("label", app.label);
        section.add("terminal", app.terminal);
        section.add("tmux", app.tmux);
    }
}

}  // namespace veltaro::virtual_desktop_apps
