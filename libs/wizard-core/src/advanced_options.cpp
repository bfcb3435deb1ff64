/*
 * Reads the page's advanced options, checks the two route lists as CIDR lists, and writes the
 * options that were given into an agent configuration through config_editor, under the
 * configuration's snake_case key names. An absent option, or a list that is blank after trimming,
 * leaves the configuration as it was. Each failure is labelled with the configuration key it
 * concerns.
 */
#include "veltaro/wizard_core/advanced_options.hpp"

#include "veltaro/agent_core/config_editor.hpp"
#include "veltaro/base/utf8.hpp"

#include <string_view>

namespace veltaro::advanced_options {

namespace {

// A list option's text as it is checked and applied: trimmed, and nothing
// when absent or blank.
std::optional<std::string_view> list_text(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    const std::string_view trimmed = utf8::trim(*text);
    // A list of only spaces counts as not given, so neither the check nor the edit sees it.
    if (trimmed.empty())
        return std::nullopt;
    return trimmed;
}

Error option_error(std::string_view key, const Error& cause) {
    // The label names the configuration key, e.g. "advanced option advertise_routes", above the
    // editor's own cause.
    return cause.labelled(fmt::format("advanced option {}", key));
}

Result<void> edit(agent_config::AgentConfig& config, std::string_view key, std::string_view value) {
    auto edited = config_editor::set_config_key(config, key, value);
    if (!edited)
        return option_error(key, edited.error());
    return {};
}

}  // namespace

Result<void> read_value(const record_reader::View& v, AdvancedOptions& out) {
    return record_reader::read_struct(
        v, "AdvancedOptions",
        {
            record_reader::defaulted("overlayEnabled", out.overlayEnabled),
            record_reader::defaulted("advertiseLocalSubnets", out.advertiseLocalSubnets),
            record_reader::defaulted("autoGrantSession", out.autoGrantSession),
            record_reader::defaulted("overlayAdvertisedRoutes", out.overlayAdvertisedRoutes),
            record_reader::defaulted("advertiseRoutes", out.advertiseRoutes),
        });
}

Result<void> validate_advanced_options(const AdvancedOptions& options) {
    const std::pair<std::string_view, const std::optional<std::string>*> lists[] = {
        {"overlay_advertised_routes", &options.overlayAdvertisedRoutes},
        {"advertise_routes", &options.advertiseRoutes},
    };
    // Only the two lists are checked here. The first bad list ends the loop, so
    // overlay_advertised_routes is reported before advertise_routes.
    for (const auto& [key, text] : lists) {
        const auto value = list_text(*text);
        if (!value)
            continue;
        auto checked = config_editor::validate_cidr_list(*value);
        if (!checked)
            return option_error(key, checked.error());
    }
    return {};
}

Result<void> apply_advanced_options(const AdvancedOptions& options,
                                    agent_config::AgentConfig& config) {
    const std::pair<std::string_view, const std::optional<bool>*> switches[] = {
        {"overlay_enabled", &options.overlayEnabled},
        {"advertise_local_subnets", &options.advertiseLocalSubnets},
        {"auto_grant_session", &options.autoGrantSession},
    };
    for (const auto& [key, flag] : switches) {
        // A switch is written only when the page set it, as the text "true" or "false"; an unset
        // switch keeps the configuration's value.
        if (*flag)
            VELTARO_TRY_VOID(edit(config, key, **flag ? "true" : "false"));
    }
    const std::pair<std::string_view, const std::optional<std::string>*> lists[] = {
        {"overlay_advertised_routes", &options.overlayAdvertisedRoutes},
        {"advertise_routes", &options.advertiseRoutes},
    };
    // Lists are edited with their trimmed text and are not CIDR-checked here. The first failing
    // edit returns at once, and edits made before it stay in `config`.
    for (const auto& [key, text] : lists) {
        if (const auto value = list_text(*text))
            VELTARO_TRY_VOID(edit(config, key, *value));
    }
    return {};
}

}  // namespace veltaro::advanced_options
