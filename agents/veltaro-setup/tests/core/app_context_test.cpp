// The application context: the window, names, version and settings the
// shell is built from.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "veltaro/base/version.hpp"

namespace veltaro::shell {
namespace {

// build_app_context fills a default-constructed AppContext from the embedded page assets; the test
// then pins every field of the single window, the settings and the package data.
TEST(AppContext, HoldsTheOneWindowAndTheProgramsSettings) {
    AppContext context;
    build_app_context(embedded_page_assets(), context);

    EXPECT_EQ(context.config.product_name, "Veltaro Setup");
    EXPECT_EQ(context.config.identifier, "example.veltaro.setup");
    ASSERT_EQ(context.config.windows.size(), 1u);
    // window looks a window up by its label and returns nullptr for an unknown label such as
    // "other", so callers must check before dereferencing.
    const WindowConfig* main = context.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(context.window("other"), nullptr);
    EXPECT_TRUE(main->create_at_start);
    EXPECT_EQ(main->page, "index.html");
    EXPECT_EQ(main->title, "Veltaro Setup");
    EXPECT_EQ(main->width, 760);
    EXPECT_EQ(main->height, 600);
    EXPECT_TRUE(main->centred);
    EXPECT_FALSE(main->resizable);
    EXPECT_TRUE(main->maximizable && main->minimizable && main->closable);
    EXPECT_TRUE(main->decorations && main->visible && main->focused);
    EXPECT_TRUE(main->file_drop && main->javascript_enabled && main->follows_desktop_theme);
    EXPECT_FALSE(main->zoom_hotkeys);

    // Facility settings are kept as pairs of facility name and raw JSON text, and link opening is
    // derived from that text rather than stored as a flag of its own.
    ASSERT_EQ(context.config.facility_settings.size(), 1u);
    EXPECT_EQ(context.config.facility_settings[0].first, "shell");
    EXPECT_EQ(context.config.facility_settings[0].second, R"({"open":true})");
    EXPECT_TRUE(link_opening_switched_on(context.config));
    EXPECT_EQ(context.config.page_folder, "src/front");

    EXPECT_EQ(context.package.name, "Veltaro Setup");
    EXPECT_EQ(context.package.version, (Version{0, 4, 48}));
    EXPECT_EQ(context.package.authors, "");
    EXPECT_EQ(context.package.package_name, "veltaro-setup");
    EXPECT_EQ(context.package.description,
              "Unified install + onboarding wizard for the Veltaro daemon (Windows MSI flavours) "
              "and the veltaro tunnel CLI (Win/Linux/macOS).");

    // Each global API script in the built context must have content; an empty list would pass this
    // loop without checking anything.
    for (auto script : context.global_api_scripts)
        EXPECT_FALSE(script.empty());
}

TEST(Version, IsTheProjectVersionsThreeNumbers) {
    AppContext context;
    build_app_context(embedded_page_assets(), context);
    // The context's version printed as text must equal the project's version string, and text
    // joins the three numbers with dots and no padding, so {10, 0, 1} gives "10.0.1".
    EXPECT_EQ(context.package.version.text(), version::VERSION);
    EXPECT_EQ((Version{10, 0, 1}).text(), "10.0.1");
}

TEST(LinkOpening, IsSwitchedOnByTheOpenSettingOfTheShellFacilityAlone) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        bool on;
    };
    // Only a JSON boolean true under "open" in a "shell" entry switches link opening on; the
    // string "yes", a missing key, unparsable text, or the same setting under "dialog" leave it
    // off. With two "shell" entries the later one is read, so {"open":true} followed by {} gives
    // off.
    const Case cases[] = {
        {"open true", {{"shell", R"({"open":true})"}}, true},
        {"open false", {{"shell", R"({"open":false})"}}, false},
        {"open not a boolean", {{"shell", R"({"open":"yes"})"}}, false},
        {"no open", {{"shell", "{}"}}, false},
        {"not JSON", {{"shell", "{open}"}}, false},
        {"another facility", {{"dialog", R"({"open":true})"}}, false},
        {"no settings", {}, false},
        {"the last entry counts", {{"shell", R"({"open":true})"}, {"shell", "{}"}}, false},
    };
    for (const auto& c : cases) {
        // Each case starts from a default AppConfig, so facility_settings is the only field that
        // differs between cases.
        AppConfig config;
        config.facility_settings = c.settings;
        EXPECT_EQ(link_opening_switched_on(config), c.on) << c.name;
    }
}

}  // namespace
}  // namespace veltaro::shell
