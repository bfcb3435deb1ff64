/*
 * Holds the table of the shell's eleven modules and turns grant lists into a PermissionSet keyed
 * by "{module}.{command}" and execution context. main_window_grant_list builds the list for the
 * window "main". resolve_permissions expands each entry (an empty one to the module's default
 * set), checks every name against the table, and gives each command one own-pages grant carrying
 * the window pattern. check_shell_command allows a call only when its key is not denied, is
 * allowed, and some grant's web-view or window patterns glob-match the caller's labels.
 */
#include "shell/surface/permissions.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "shell/app_context.hpp"
#include "shell/surface/glob.hpp"

namespace veltaro::shell {

namespace {

// The application module: names, versions, identifier and the
// application-event listeners.
constexpr std::string_view kAppDefaults[] = {
    "name",         "version",         "identifier",
    "bundle_kind",  "shell_version",   "supports_multiple_windows",
    "add_listener", "remove_listener",
};
// Commands in an "others" list are known but sit in no default set, so only a grant-list entry
// that names them explicitly grants them.
constexpr std::string_view kAppOthers[] = {"show", "hide", "set_theme", "exit", "restart"};

constexpr std::string_view kEventDefaults[] = {"emit", "emit_to", "listen", "unlisten"};

constexpr std::string_view kImageDefaults[] = {"from_bytes", "from_path", "from_pixels", "pixels",
                                               "size"};

constexpr std::string_view kMenuDefaults[] = {
    "create",
    "create_item",
    "append",
    "prepend",
    "insert",
    "items",
    "get",
    "text",
    "is_enabled",
    "is_checked",
    "kind",
    "remove",
    "remove_at",
    "set_text",
    "set_enabled",
    "set_accelerator",
    "set_checked",
    "set_icon",
    "popup",
    "set_as_app_menu",
    "set_as_window_menu",
    "set_as_help_menu",
};

constexpr std::string_view kPathDefaults[] = {"resolve_folder", "resolve",    "normalize",
                                              "join",           "dirname",    "extname",
                                              "basename",       "is_absolute"};

constexpr std::string_view kResourceDefaults[] = {"release"};

constexpr std::string_view kTrayDefaults[] = {
    "create",
    "find",
    "remove",
    "set_icon",
    "set_menu",
    "set_tooltip",
    "set_title",
    "set_visible",
    "set_temp_dir",
    "set_icon_as_template",
    "set_show_menu_on_left_click",
    "set_icon_from_path",
};

constexpr std::string_view kWebviewDefaults[] = {"list", "position", "size", "toggle_devtools"};
constexpr std::string_view kWebviewOthers[] = {"create",   "close",        "navigate", "reload",
                                               "set_size", "set_position", "set_zoom"};

// Reading the windows' and screens' state, and the shell's internal
// maximise toggle; no setter.
constexpr std::string_view kWindowDefaults[] = {
    "list",
    "label",
    "scale_factor",
    "inner_position",
    "outer_position",
    "inner_size",
    "outer_size",
    "is_fullscreen",
    "is_minimized",
    "is_maximized",
    "is_focused",
    "is_decorated",
    "is_resizable",
    "is_maximizable",
    "is_minimizable",
    "is_closable",
    "is_visible",
    "is_enabled",
    "is_always_on_top",
    "is_on_all_workspaces",
    "title",
    "theme",
    "current_monitor",
    "primary_monitor",
    "monitor_from_point",
    "available_monitors",
    "cursor_position",
    "toggle_maximize",
};
constexpr std::string_view kWindowOthers[] = {
    "set_title", "close",          "destroy",       "create",         "show",
    "hide",      "set_size",       "set_position",  "maximize",       "minimize",
    "set_focus", "set_fullscreen", "set_resizable", "start_dragging",
};

constexpr std::string_view kDialogDefaults[] = {"message", "open", "save"};
constexpr std::string_view kDialogOthers[] = {"confirm", "ask"};

constexpr std::string_view kShellDefaults[] = {"open"};
constexpr std::string_view kShellOthers[] = {"execute", "spawn", "kill", "stdin_write"};

// Module names are unique, so find_module's first match is the only one. The facility flag keeps
// dialog and shell out of the loop in main_window_grant_list, which appends them itself.
constexpr ShellModule kModules[] = {
    {"app", kAppDefaults, kAppOthers, false},
    {"event", kEventDefaults, {}, false},
    {"image", kImageDefaults, {}, false},
    {"menu", kMenuDefaults, {}, false},
    {"path", kPathDefaults, {}, false},
    {"resource", kResourceDefaults, {}, false},
    {"tray", kTrayDefaults, {}, false},
    {"webview", kWebviewDefaults, kWebviewOthers, false},
    {"window", kWindowDefaults, kWindowOthers, false},
    {"dialog", kDialogDefaults, kDialogOthers, true},
    {"shell", kShellDefaults, kShellOthers, true},
};

const ShellModule* find_module(std::string_view name) {
    for (const auto& module : kModules) {
        if (module.name == name)
            return &module;
    }
    return nullptr;
}

// Both lists count as known, so resolve_permissions accepts an entry naming "window.close" even
// though no default set holds it.
bool knows(const ShellModule& module, std::string_view command) {
    auto has = [&](std::span<const std::string_view> list) {
        return std::find(list.begin(), list.end(), command) != list.end();
    };
    return has(module.defaults) || has(module.others);
}

// An empty pattern list matches no label, so a grant without web-view patterns can only match
// through its window patterns.
bool any_match(const std::vector<std::string>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& pattern) { return glob_match(pattern, label); });
}

}  // namespace

std::span<const ShellModule> shell_modules() {
    return kModules;
}

// Splits at the first dot: "window.title" looks up "window" and "a.b.c" looks up "a".
// "cmd_install" has no dot and so names no module.
const ShellModule* shell_module_of(std::string_view command) {
    auto dot = command.find('.');
    if (dot == std::string_view::npos)
        return nullptr;
    return find_module(command.substr(0, dot));
}

std::vector<GrantListEntry> main_window_grant_list() {
    std::vector<GrantListEntry> list;
    for (const auto& module : kModules) {
        if (!module.facility)
            list.push_back({module.name, {}});
    }
    // The loop above already added event's default set, which holds listen and unlisten, so these
    // two keys get a second grant each. That gives the main set 98 grants over 96 commands.
    list.push_back({"event", {"listen", "unlisten"}});
    list.push_back({"dialog", {}});
    list.push_back({"shell", {}});
    return list;
}

// Counts grants rather than keys, so every duplicate grant for one command is counted.
std::size_t PermissionSet::grant_count() const {
    std::size_t count = 0;
    for (const auto& [key, grants] : allowed)
        count += grants.size();
    return count;
}

Result<PermissionSet> resolve_permissions(std::span<const GrantListEntry> grants,
                                          std::string_view window) {
    PermissionSet set;
    for (const auto& entry : grants) {
        const ShellModule* module = find_module(entry.module);
        if (module == nullptr)
            return make_error("unknown shell module `{}`", entry.module);
        // Copied so that an empty entry can be replaced by the module's default set without
        // changing the caller's list.
        std::vector<std::string_view> commands = entry.commands;
        if (commands.empty())
            commands.assign(module->defaults.begin(), module->defaults.end());
        for (std::string_view command : commands) {
            // The first unknown name fails the whole resolution; no partial set is returned.
            if (!knows(*module, command))
                return make_error("unknown command `{}.{}`", entry.module, command);
            // Every key is built for own pages, so a set from this function has no Remote key and
            // refuses every call from a page that is not the program's own.
            PermissionSet::Key key{fmt::format("{}.{}", entry.module, command),
                                   ExecutionContext::OwnPages};
            Grant grant;
            grant.windows.emplace_back(window);
            // A repeated command appends one more grant to its key instead of replacing the
            // earlier one.
            set.allowed[key].push_back(std::move(grant));
        }
    }
    return set;
}

PermissionSet main_window_permissions() {
    auto list = main_window_grant_list();
    auto set = resolve_permissions(list, kMainWindowLabel);
    // The built-in list names only known modules and commands.
    return std::move(set).value();
}

Result<std::vector<const Grant*>> check_shell_command(const PermissionSet& set,
                                                      std::string_view command,
                                                      const Caller& caller) {
    ExecutionContext context =
        caller.own_page ? ExecutionContext::OwnPages : ExecutionContext::Remote;
    PermissionSet::Key key{std::string(command), context};
    // A denial wins over any allowed grant for the same key and context.
    if (set.denied.count(key) != 0)
        return Error(refusal_text(command));
    auto entry = set.allowed.find(key);
    if (entry == set.allowed.end())
        return Error(refusal_text(command));
    std::vector<const Grant*> matched;
    // Each grant is tested on the web-view label first and then on the window label; either match
    // is enough. In the main set, a caller in the window "main" matches every grant, whatever its
    // web view is called.
    for (const auto& grant : entry->second) {
        if (any_match(grant.webviews, caller.webview_label) ||
            any_match(grant.windows, caller.window_label))
            matched.push_back(&grant);
    }
    // All three refusals carry the same text, so the answer does not tell the page which check
    // failed.
    if (matched.empty())
        return Error(refusal_text(command));
    return matched;
}

}  // namespace veltaro::shell
