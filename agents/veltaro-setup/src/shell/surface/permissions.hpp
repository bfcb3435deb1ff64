#pragma once
// The shell's built-in commands and the permission set of the window "main".
//
// Shell commands are named "{module}.{command}" ("window.title",
// "event.listen"). The shell knows eleven modules: nine core modules (app,
// event, image, menu, path, resource, tray, webview, window) and the two
// facilities registered at start-up (dialog, the native dialogs, and shell,
// the link opener). Each module has a default set of commands and may know
// further commands that no default set grants (such as "window.close").
//
// A call of a shell command is carried out only when the permission set
// grants it to the calling window; the program's own page commands are not
// part of the set (the call router passes them to the command table).
//
// The set is resolved from the window's grant list (below) when the
// surface's command table is built, and never changes afterwards. Nothing
// here knows GTK or WebKit.

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/call_router.hpp"
#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// One module of the shell: its name, its default set and the commands it
// knows beyond that set (never granted by default).
struct ShellModule {
    std::string_view name;
    std::span<const std::string_view> defaults;
    std::span<const std::string_view> others;
    bool facility = false;  // registered at start-up rather than built in
};

// The eleven modules, core modules first.
std::span<const ShellModule> shell_modules();

// The module that `command` names ("window" for "window.title") when it is
// one of the shell's modules; null otherwise (the program's own commands,
// such as "cmd_install", name none).
const ShellModule* shell_module_of(std::string_view command);

// Where a call comes from, as far as permissions go.
enum class ExecutionContext {
    OwnPages,  // the wizard's embedded pages
    Remote,    // any other page
};

// One grant of a command.
struct Grant {
    ExecutionContext context = ExecutionContext::OwnPages;
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over web-view labels
    std::optional<std::size_t> scope;   // index into the command scopes; none here
};

// One entry of a window's grant list: a module's default set (no commands
// named) or the named commands of one module.
struct GrantListEntry {
    std::string_view module;
    std::vector<std::string_view> commands;  // empty: the module's default set
};

// The grant list of the window "main", in order: the default sets of the
// nine core modules; event listen and unlisten once more; the dialog
// facility's default set (message, open, save); the link opener's (open).
// It names no web views and no remote addresses, denies nothing and sets no
// scopes.
std::vector<GrantListEntry> main_window_grant_list();

// A resolved permission set.
struct PermissionSet {
    struct Key {
        std::string command;  // "{module}.{command}"
        ExecutionContext context = ExecutionContext::OwnPages;
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    std::map<Key, std::vector<Grant>> allowed;  // sorted by command name
    std::map<Key, std::vector<Grant>> denied;
    bool declares_own_permissions = false;

    std::size_t grant_count() const;
};

// Resolves `grants` for the window labelled `window`: every command of each
// entry gets one grant for the own pages with the window pattern `window`.
// An entry naming a module or command the shell doesn't know is an error
// ("unknown shell module `{}`", "unknown command `{}`"); the built-in list
// never has one.
Result<PermissionSet> resolve_permissions(std::span<const GrantListEntry> grants,
                                          std::string_view window);

// The resolved set of the window "main" (96 commands, 98 grants, each with
// the window pattern "main", the window's label).
PermissionSet main_window_permissions();

// Checks one call of a shell command. Allowed: the grants that matched (at
// least one). Refused with the router's `refusal_text` ("Command {} not
// allowed") when the command is denied, or no grant of the caller's
// execution context matches the calling web view's label or else the
// calling window's label.
Result<std::vector<const Grant*>> check_shell_command(const PermissionSet& set,
                                                      std::string_view command,
                                                      const Caller& caller);

}  // namespace veltaro::shell
