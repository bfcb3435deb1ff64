// A second launch of the program while the wizard runs: it hands over and
// ends with status 0; the running wizard tells its page when an install is
// in flight, and otherwise brings its window to the front.

#include <gtest/gtest.h>

#include <fstream>

#include "support/page.hpp"
#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

constexpr const char* kTitle = "Veltaro Setup";

// Listens for the event as the page will, and counts what arrives.
constexpr const char* kListen = R"js(
    const done = arguments[0];
    window.alreadyRunning = [];
    __VELTARO__.event.listen("installer-already-running",
                             (e) => window.alreadyRunning.push(e.payload))
      .then(() => done("listening"), (e) => done(String(e)));)js";

// Starts the scripted install; resolves once its first event arrived.
constexpr const char* kStartInstall = R"js(
    const done = arguments[0];
    window.installAnswer = null;
    const channel = new __VELTARO__.core.Channel();
    channel.onmessage = () => done("started");
    __VELTARO__.core.invoke("cmd_install", { role: "tunnel-client", onEvent: channel })
      .then((v) => { window.installAnswer = v; }, (e) => { window.installAnswer = String(e); });)js";

std::string install_script(const std::filesystem::path& release) {
    Json script = {{"cmd_install",
                    {{"holdInstallInFlight", true},
                     {"events", {{{"type", "Started"}}}},
                     {"awaitFile", release.string()},
                     {"resolve", {{"tag", "v1"}}}}}};
    return with_page_answers(script.dump());
}

Json already_running(Wizard& wizard) {
    return wizard.page().execute("return window.alreadyRunning;");
}

TEST(SecondLaunch, DuringAnInstallTellsThePageAndLeavesTheWindowWhereItIs) {
    testing::TempDir gate;
    Wizard wizard({.commands = install_script(gate / "release")});
    wizard.wait_booted();
    ASSERT_EQ(wizard.page().execute_async(kListen), "listening");
    ASSERT_EQ(wizard.page().execute_async(kStartInstall), "started");

    auto window = wizard.display().window(kTitle);
    ASSERT_TRUE(window);
    wizard.display().cover_and_focus();
    ASSERT_FALSE(wizard.display().has_focus(*window));

    EXPECT_EQ(wizard.launch_again({"--some", "argument"}), 0);
    EXPECT_TRUE(eventually([&] { return already_running(wizard).size() == 1; }))
        << already_running(wizard).dump();
    EXPECT_TRUE(already_running(wizard)[0].is_null());
    // Once the program has done all it does for the launch (a round trip
    // through the page's queue after it), the window stays behind the
    // other program, without the focus.
    fence(wizard);
    EXPECT_FALSE(wizard.display().has_focus(*window));
    EXPECT_FALSE(wizard.display().above_cover(*window));

    // Once the install has ended, a launch brings the window forward.
    std::ofstream(gate / "release") << "go";
    ASSERT_TRUE(eventually(
        [&] { return wizard.page().execute("return window.installAnswer;").is_object(); }));
    EXPECT_EQ(wizard.launch_again(), 0);
    EXPECT_TRUE(eventually([&] { return wizard.display().has_focus(*window); }));
    fence(wizard);
    EXPECT_EQ(already_running(wizard).size(), 1u);
}

TEST(SecondLaunch, OutsideAnInstallShowsAndFocusesTheWindow) {
    Wizard wizard({.commands = with_page_answers()});
    wizard.wait_booted();
    ASSERT_EQ(wizard.page().execute_async(kListen), "listening");
    auto window = wizard.display().window(kTitle);
    ASSERT_TRUE(window);
    wizard.display().cover_and_focus();
    ASSERT_FALSE(wizard.display().has_focus(*window));
    ASSERT_FALSE(wizard.display().above_cover(*window));
    EXPECT_EQ(wizard.page().execute("return document.hasFocus();"), false);

    EXPECT_EQ(wizard.launch_again({"extra", "arguments", "--are-ignored"}), 0);
    EXPECT_TRUE(eventually([&] { return wizard.display().has_focus(*window); }));
    EXPECT_TRUE(wizard.display().above_cover(*window));
    EXPECT_TRUE(
        eventually([&] { return wizard.page().execute("return document.hasFocus();") == true; }));
    // The page is told nothing (by the time a round trip through its queue
    // has come back) and stays as it was.
    fence(wizard);
    EXPECT_TRUE(already_running(wizard).empty());
    EXPECT_EQ(wizard.page().url(), "veltaro://localhost/index.html");
    // The second process started no window of its own.
    EXPECT_TRUE(wizard.calls_since_boot().empty());
}

}  // namespace
}  // namespace veltaro::e2e
