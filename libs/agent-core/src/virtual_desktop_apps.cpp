#include "veltaro/agent_core/virtual_desktop_apps.hpp"

#include <utility>

namespace veltaro {

VirtualDesktopAppsConfig default_virtual_desktop_apps() {
    VirtualDesktopAppsConfig config;
    config.allowlist.emplace("bash", AppSpec{
                                         .command = {"bash"},
                                         .label = "New bash session",
                                         .terminal = true,
                                         .tmux = true,
                                     });
    return config;
}

Result<void> read_value(const record::View& v, AppSpec& out) {
    AppSpec spec;
    VELTARO_TRY_VOID(record::read_struct(v, "AppSpec",
                                         {
                                             record::required("command", spec.command),
                                             record::defaulted("label", spec.label),
                                             record::defaulted("terminal", spec.terminal),
                                             record::defaulted("tmux", spec.tmux),
                                         }));
    out = std::move(spec);
    return {};
}

Result<void> read_value(const record::View& v, VirtualDesktopAppsConfig& out) {
    VirtualDesktopAppsConfig config;
    VELTARO_TRY_VOID(record::read_struct(v, "VirtualDesktopAppsConfig",
                                         {
                                             record::defaulted("enabled", config.enabled),
                                             record::defaulted("allowlist", config.allowlist),
                                         }));
    out = std::move(config);
    return {};
}

Result<VirtualDesktopAppsConfig> parse_virtual_desktop_apps_json(std::string_view text) {
    return record::read_json_text<VirtualDesktopAppsConfig>(text);
}

void VirtualDesktopAppsConfig::serialize(toml_emit::Table& table) const {
    table.add("enabled", enabled);
    auto& apps = table.add_table("allowlist");
    for (const auto& [name, spec] : allowlist) {
        auto& section = apps.add_table(name);
        section.add("command", spec.command);
        section.add("label", spec.label);
        section.add("terminal", spec.terminal);
        section.add("tmux", spec.tmux);
    }
}

}  // namespace veltaro
