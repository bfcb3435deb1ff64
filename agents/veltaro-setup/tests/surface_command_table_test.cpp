// The surface's command table as the router asks it: which names it
// claims, whom it allows, and what it carries out.

#include <gtest/gtest.h>

#include "shell/app_context.hpp"
#include "shell/surface/command_table.hpp"

namespace veltaro::shell {
namespace {

TEST(SurfaceCommandTable, ClaimsTheShellsModulesAllowsTheirGrantsAndCarriesOutWhatIsRegistered) {
    struct Case {
        const char* command;
        bool claimed;
        bool allowed;  // from the own page in "main"
        bool carried;  // with neither facility registered
    };
    const Case cases[] = {
        {"window.title", true, true, true},
        {"event.listen", true, true, true},
        {"app.version", true, true, true},
        {"window.toggle_maximize", true, true, false},  // granted, not carried out
        {"window.close", true, false, false},
        {"window.frobnicate", true, false, false},
        {"dialog.message", true, true, false},
        {"shell.open", true, true, false},
        {"shell.execute", true, false, false},
        {"cmd_install", false, false, false},
        {"windows.title", false, false, false},
    };
    const SurfaceCommandTable table{SurfaceInputs{}};
    const Caller own{true, kMainWindowLabel, kMainWindowLabel};
    const Caller other_page{false, kMainWindowLabel, kMainWindowLabel};
    const Caller other_window{true, "settings", "settings"};
    for (const auto& c : cases) {
        EXPECT_EQ(table.claims(c.command), c.claimed) << c.command;
        if (!c.claimed)
            continue;
        EXPECT_EQ(table.allows(c.command, own), c.allowed) << c.command;
        EXPECT_FALSE(table.allows(c.command, other_page)) << c.command;
        EXPECT_FALSE(table.allows(c.command, other_window)) << c.command;
        EXPECT_EQ(table.carries_out(c.command), c.carried) << c.command;
    }

    // The facilities' commands are carried out once they are registered.
    SurfaceInputs registered;
    registered.native_dialogs = true;
    registered.link_opener = true;
    const SurfaceCommandTable with_facilities{std::move(registered)};
    EXPECT_TRUE(with_facilities.carries_out("dialog.message"));
    EXPECT_TRUE(with_facilities.carries_out("shell.open"));
    EXPECT_FALSE(with_facilities.carries_out("dialog.open"));
}

}  // namespace
}  // namespace veltaro::shell
