// The permission set of the window "main" and the check of one call.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/surface/permissions.hpp"

namespace veltaro::shell {
namespace {

// A caller from an own page in the window "main", whose web view is labelled "main" as well.
const Caller kOwnMain{true, "main", "main"};

// Groups commands by the text before their first dot; a command with no dot would count under its
// whole name.
std::map<std::string, std::size_t> commands_by_module(const PermissionSet& set) {
    std::map<std::string, std::size_t> count;
    for (const auto& [key, grants] : set.allowed)
        ++count[key.command.substr(0, key.command.find('.'))];
    return count;
}

// 96 commands carry 98 grants because `event.listen` and `event.unlisten` have two each; all are
// tied to own pages and to the window "main".
TEST(MainWindowPermissions, GrantNinetySixCommandsWithNinetyEightGrantsByGroup) {
    PermissionSet set = main_window_permissions();
    EXPECT_EQ(set.allowed.size(), 96u);
    EXPECT_EQ(set.grant_count(), 98u);
    EXPECT_TRUE(set.denied.empty());
    EXPECT_FALSE(set.declares_own_permissions);

    // The group counts add up to the 96 commands.
    const std::map<std::string, std::size_t> groups = {
        {"app", 8},   {"event", 4},   {"image", 5},   {"menu", 22},  {"path", 8},  {"resource", 1},
        {"tray", 12}, {"webview", 4}, {"window", 28}, {"dialog", 3}, {"shell", 1},
    };
    EXPECT_EQ(commands_by_module(set), groups);

    for (const auto& [key, grants] : set.allowed) {
        bool twice = key.command == "event.listen" || key.command == "event.unlisten";
        EXPECT_EQ(grants.size(), twice ? 2u : 1u) << key.command;
        EXPECT_EQ(key.context, ExecutionContext::OwnPages);
        for (const auto& grant : grants) {
            EXPECT_EQ(grant.context, ExecutionContext::OwnPages);
            EXPECT_EQ(grant.windows, std::vector<std::string>{"main"}) << key.command;
            EXPECT_TRUE(grant.webviews.empty());
            EXPECT_FALSE(grant.scope.has_value());
        }
    }
}

TEST(MainWindowPermissions, AllowReadingTheWindowButNotChangingIt) {
    PermissionSet set = main_window_permissions();
    struct Case {
        const char* command;
        bool allowed;
    };
    // Reading commands and `window.toggle_maximize` are allowed; commands that close, show, hide,
    // create or destroy windows are not.
    const Case cases[] = {
        {"window.title", true},
        {"window.is_visible", true},
        {"window.inner_size", true},
        {"window.toggle_maximize", true},
        {"window.close", false},
        {"window.set_title", false},
        {"window.show", false},
        {"window.hide", false},
        {"window.create", false},
        {"window.destroy", false},
        {"webview.create", false},
        {"webview.toggle_devtools", true},
        {"event.listen", true},
        {"event.emit_to", true},
        {"dialog.message", true},
        {"dialog.open", true},
        {"dialog.save", true},
        {"dialog.confirm", false},
        {"shell.open", true},
        {"shell.execute", false},
        {"shell.spawn", false},
        {"shell.kill", false},
        {"app.name", true},
        {"app.exit", false},
        {"menu.popup", true},
        {"tray.create", true},
        {"resource.release", true},
        {"path.join", true},
        {"window.no_such_command", false},
    };
    // An unknown command is refused with the same message as a known one that is not granted.
    for (const auto& c : cases) {
        auto verdict = check_shell_command(set, c.command, kOwnMain);
        EXPECT_EQ(verdict.ok(), c.allowed) << c.command;
        if (!verdict) {
            // A refusal always reads "Command NAME not allowed".
            EXPECT_EQ(verdict.error().text(), std::string("Command ") + c.command + " not allowed");
        }
    }
}

TEST(PermissionCheck, MatchesTheCallingWindowAndPage) {
    PermissionSet set = main_window_permissions();
    struct Case {
        const char* name;
        Caller caller;
        bool allowed;
    };
    // The window label is matched case-sensitively, and a page that is not the program's own is
    // refused even in "main".
    const Case cases[] = {
        {"own page in main", {true, "main", "main"}, true},
        {"own page in another window", {true, "settings", "settings"}, false},
        {"own page, window label differing in case", {true, "Main", "Main"}, false},
        {"another page in main", {false, "main", "main"}, false},
    };
    for (const auto& c : cases) {
        auto verdict = check_shell_command(set, "event.listen", c.caller);
        EXPECT_EQ(verdict.ok(), c.allowed) << c.name;
        if (verdict) {
            // Every matching grant is returned, so `event.listen` yields both of its grants.
            EXPECT_EQ(verdict->size(), 2u) << "both grants of listen match";
        }
    }

    // A grant may match the calling web view's label instead of the window's.
    PermissionSet by_view;
    Grant grant;
    grant.webviews = {"main*"};
    by_view.allowed[{"window.title", ExecutionContext::OwnPages}].push_back(grant);
    EXPECT_TRUE(check_shell_command(by_view, "window.title", {true, "other", "main-view"}));
    EXPECT_FALSE(check_shell_command(by_view, "window.title", {true, "other", "side-view"}));

    // A denied command is refused even when it is also allowed.
    PermissionSet denied = main_window_permissions();
    denied.denied[{"window.title", ExecutionContext::OwnPages}].push_back(Grant{});
    EXPECT_FALSE(check_shell_command(denied, "window.title", kOwnMain));
}

TEST(PermissionCheck, ListeningIsRefusedOnceBothItsGrantsAreGone) {
    // Starting from the main window's grant list, removing every entry of the `event` module takes
    // away both grants of `event.listen`.
    auto list = main_window_grant_list();
    ASSERT_TRUE(check_shell_command(main_window_permissions(), "event.listen", kOwnMain));
    // The core default set of the event module and the second grant.
    std::erase_if(list, [](const GrantListEntry& entry) { return entry.module == "event"; });
    auto set = resolve_permissions(list, "main");
    ASSERT_TRUE(set);
    auto verdict = check_shell_command(*set, "event.listen", kOwnMain);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().text(), "Command event.listen not allowed");
    // Other modules' grants stay in place, so `window.title` still passes.
    EXPECT_TRUE(check_shell_command(*set, "window.title", kOwnMain));
}

// Resolving fails with a message that names the unknown module, or names a command as
// module.command.
TEST(PermissionResolution, NamesTheShellDoesNotKnowAreErrors) {
    std::vector<GrantListEntry> module = {{"clipboard", {}}};
    auto unknown_module = resolve_permissions(module, "main");
    ASSERT_FALSE(unknown_module);
    EXPECT_EQ(unknown_module.error().text(), "unknown shell module `clipboard`");

    std::vector<GrantListEntry> command = {{"window", {"teleport"}}};
    auto unknown_command = resolve_permissions(command, "main");
    ASSERT_FALSE(unknown_command);
    EXPECT_EQ(unknown_command.error().text(), "unknown command `window.teleport`");

    // A command the module knows beyond its default set can be granted by name.
    std::vector<GrantListEntry> named = {{"window", {"close"}}};
    auto close = resolve_permissions(named, "main");
    ASSERT_TRUE(close);
    EXPECT_TRUE(check_shell_command(*close, "window.close", kOwnMain));
}

}  // namespace
}  // namespace veltaro::shell
