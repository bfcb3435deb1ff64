// The window as the desktop sees it: title, size, place, fixed size, and
// how the page looks in the light and the dark colour scheme.

#include <gtest/gtest.h>

#include <fstream>

#include "support/page.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

constexpr const char* kTitle = "Veltaro Setup";

// The step indicator and the welcome step, as the page script will show
// them, so the screenshot shows the styles at work.
constexpr const char* kShowWelcome = R"js(
    document.getElementById("step-welcome").hidden = false;
    document.querySelector("li[data-step=welcome]").classList.add("active");
    document.getElementById("platform-note").hidden = false;
    for (const card of document.querySelectorAll(".role-daemon")) card.hidden = true;
    document.querySelector("input[value=tunnel-client]").checked = true;
    document.getElementById("welcome-continue").disabled = false;
    return true;)js";

TEST(Window, OpensCentredWithTheTitleAndTheSizeItCannotChange) {
    Wizard wizard;
    wizard.wait_booted();
    EXPECT_EQ(wizard.page().title(), kTitle);

    std::optional<WindowInfo> window;
    ASSERT_TRUE(eventually([&] {
        window = wizard.display().window(kTitle);
        return window && window->viewable;
    })) << "no viewable window titled "
        << kTitle;
    EXPECT_EQ(window->width, 760);
    EXPECT_EQ(window->height, 600);
    EXPECT_EQ(window->x, (Display::kWidth - 760) / 2);
    EXPECT_EQ(window->y, (Display::kHeight - 600) / 2);
    // A window manager keeps a window whose minimum and maximum sizes are
    // its size from being resized by its border.
    ASSERT_TRUE(window->min_size && window->max_size);
    EXPECT_EQ(*window->min_size, std::make_pair(760, 600));
    EXPECT_EQ(*window->max_size, std::make_pair(760, 600));

    // A program's resize request is undone as well.
    wizard.page().set_window_rect(1000, 800);
    EXPECT_TRUE(eventually([&] {
        auto after = wizard.display().window(kTitle);
        return after && after->width == 760 && after->height == 600;
    })) << "the window kept another size";
    EXPECT_TRUE(eventually([&] {
        Rect rect = wizard.page().window_rect();
        return rect.width == 760 && rect.height == 600;
    }));

    // The page sees the same viewport, and the window's own queries agree.
    Json seen = wizard.page().execute_async(R"js(
        const done = arguments[0];
        Promise.all([__VELTARO__.window.innerSize(), __VELTARO__.window.isVisible(),
                     __VELTARO__.core.invoke("window.is_resizable")])
          .then(([size, visible, resizable]) =>
                done({width: innerWidth, height: innerHeight, size, visible, resizable}),
                (e) => done({error: String(e)}));)js");
    EXPECT_EQ(seen["width"], 760);
    EXPECT_EQ(seen["height"], 600);
    EXPECT_EQ(seen["size"]["width"], 760);
    EXPECT_EQ(seen["size"]["height"], 600);
    EXPECT_EQ(seen["visible"], true);
    EXPECT_EQ(seen["resizable"], false);
}

struct SchemeCase {
    const char* name;
    unsigned scheme;
    const char* background;  // the body's computed background colour
    const char* accent;      // the active step's colour
};

void PrintTo(const SchemeCase& c, std::ostream* out) {
    *out << c.name;
}

class PageScheme : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(PageScheme, FollowsTheDesktopPreference) {
    const SchemeCase& c = GetParam();
    Wizard wizard({.color_scheme = c.scheme});
    wizard.wait_booted();
    wizard.page().execute(kShowWelcome);
    Json colours = wizard.page().execute(R"js(
        return {
          dark: matchMedia("(prefers-color-scheme: dark)").matches,
          background: getComputedStyle(document.body).backgroundColor,
          accent: getComputedStyle(document.querySelector("li.active")).color,
        };)js");
    EXPECT_EQ(colours["background"], c.background);
    EXPECT_EQ(colours["accent"], c.accent);
    EXPECT_EQ(colours["dark"], c.scheme == 1);

    // What the operator sees: the real window on the X server.
    auto window = wizard.display().window(kTitle);
    ASSERT_TRUE(window);
    auto png = artifacts_dir() / (std::string("window-") + c.name + ".png");
    // The window shows the steps shown above before the picture is taken.
    wait_painted(wizard);
    wizard.display().screenshot(png, &*window);
    EXPECT_TRUE(std::filesystem::file_size(png) > 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Schemes, PageScheme,
    ::testing::Values(SchemeCase{"light", 2, "rgb(255, 255, 255)", "rgb(37, 99, 235)"},
                      SchemeCase{"no-preference", 0, "rgb(255, 255, 255)", "rgb(37, 99, 235)"},
                      SchemeCase{"dark", 1, "rgb(15, 23, 42)", "rgb(59, 130, 246)"}),
    [](const auto& info) {
        return std::string(info.param.name) == "no-preference" ? std::string("NoPreference")
               : std::string(info.param.name) == "dark"        ? "Dark"
                                                               : "Light";
    });

TEST(PageScheme, ChangesWhenTheDesktopChangesIt) {
    Wizard wizard({.color_scheme = 2u});
    wizard.wait_booted();
    auto background = [&] {
        return wizard.page()
            .execute("return getComputedStyle(document.body).backgroundColor;")
            .get<std::string>();
    };
    EXPECT_EQ(background(), "rgb(255, 255, 255)");
    wizard.set_color_scheme(1);
    EXPECT_TRUE(eventually([&] { return background() == "rgb(15, 23, 42)"; })) << background();
    wizard.set_color_scheme(0);
    EXPECT_TRUE(eventually([&] { return background() == "rgb(255, 255, 255)"; })) << background();
}

}  // namespace
}  // namespace veltaro::e2e
