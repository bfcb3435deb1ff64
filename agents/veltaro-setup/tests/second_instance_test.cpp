// What the running wizard does on a second launch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/second_instance.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::shell {
namespace {

// Tests how a second launch is handled: on_second_instance either sends an event to the page while
// an install is in flight or shows and focuses the "main" window otherwise, and SecondLaunches
// keeps only the latest early launch until attach supplies a target. FakeApp stands in for
// LaunchTarget and hands out FakeWindows that share its Recorder, so every show, focus and emit
// lands in one ordered action list. Setting Recorder::fail makes each of those calls return an
// error. The process-wide INSTALL_IN_FLIGHT flag is set per case and cleared by FlagGuard when a
// test ends.
struct Recorder {
    std::vector<std::string> actions;
    bool fail = false;
};

struct FakeWindow : RaisableWindow {
    explicit FakeWindow(Recorder& r) : recorder(r) {}
    Result<void> show() override {
        recorder.actions.push_back("show");
        return recorder.fail ? Result<void>(Error("no")) : Result<void>();
    }
    Result<void> set_focus() override {
        recorder.actions.push_back("focus");
        return recorder.fail ? Result<void>(Error("no")) : Result<void>();
    }
    // A reference, so the app's Recorder must outlive any window handed out; both fakes then
    // append to the same list in call order.
    Recorder& recorder;
};

struct FakeApp : LaunchTarget {
    Recorder recorder;
    bool has_window = true;
    std::vector<std::string> looked_up;
    // The label is recorded before the has_window check, so even lookups that return nullptr show
    // up in looked_up.
    std::shared_ptr<RaisableWindow> window(std::string_view label) override {
        looked_up.emplace_back(label);
        if (!has_window)
            return nullptr;
        return std::make_shared<FakeWindow>(recorder);
    }
    Result<void> emit(std::string_view event, std::string payload) override {
        recorder.actions.push_back("emit " + std::string(event) + " " + payload);
        return recorder.fail ? Result<void>(Error("no")) : Result<void>();
    }
};

struct FlagGuard {
    // Runs on scope exit even when an expectation fails, so later tests start with no install in
    // flight.
    ~FlagGuard() { install_run::INSTALL_IN_FLIGHT.exchange(false); }
};

TEST(SecondInstance, TellsThePageDuringAnInstallAndRaisesTheWindowOtherwise) {
    FlagGuard guard;
    struct Case {
        const char* name;
        bool in_flight;
        bool has_window;
        bool fail;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {"install in flight", true, true, false, {"emit installer-already-running null"}},
        {"no install", false, true, false, {"show", "focus"}},
        // Focus is asked for even when showing failed; failures go unreported.
        {"no install, requests fail", false, true, true, {"show", "focus"}},
        {"install in flight, emit fails",
         true,
         true,
         true,
         {"emit installer-already-running null"}},
        {"no window, install in flight", true, false, false, {}},
        {"no window, no install", false, false, false, {}},
    };
    for (const auto& c : cases) {
        FakeApp app;
        app.has_window = c.has_window;
        app.recorder.fail = c.fail;
        // Set before each call, since on_second_instance reads the global flag rather than
        // anything on the app.
        install_run::INSTALL_IN_FLIGHT.exchange(c.in_flight);
        on_second_instance(app, {"--any", "argument"}, "/somewhere");
        EXPECT_EQ(app.recorder.actions, c.actions) << c.name;
        // Exactly one lookup per launch, even in the no-window cases, where no action follows it.
        EXPECT_EQ(app.looked_up, std::vector<std::string>{"main"}) << c.name;
    }
}

TEST(SecondLaunches, ALaunchDuringStartUpIsHandledOnceTheApplicationExists) {
    FlagGuard guard;
    install_run::INSTALL_IN_FLIGHT.exchange(false);
    std::vector<std::string> cwds;
    SecondLaunches launches(
        [&cwds](LaunchTarget& app, std::vector<std::string> args, std::string cwd) {
            cwds.push_back(cwd);
            on_second_instance(app, std::move(args), std::move(cwd));
        });
    // Two launches before the application is built: the latest waits.
    launches.arrived({"first"}, "/one");
    // The second arrival replaces the first, so only "/two" reaches the handler on attach.
    launches.arrived({"second"}, "/two");
    EXPECT_TRUE(cwds.empty());

    FakeApp app;
    // attach delivers the waiting launch at once, so cwds can be checked on the next line.
    launches.attach(app);
    EXPECT_EQ(cwds, std::vector<std::string>{"/two"});
    EXPECT_EQ(app.recorder.actions, (std::vector<std::string>{"show", "focus"}));

    // Once attached, every launch goes through at once.
    launches.arrived({}, "/three");
    EXPECT_EQ(cwds, (std::vector<std::string>{"/two", "/three"}));
    EXPECT_EQ(app.recorder.actions, (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

TEST(SecondLaunches, AttachingWithNothingWaitingDoesNothing) {
    int calls = 0;
    SecondLaunches launches(
        [&calls](LaunchTarget&, std::vector<std::string>, std::string) { ++calls; });
    FakeApp app;
    // With nothing waiting, attach calls the handler zero times.
    launches.attach(app);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(app.recorder.actions.empty());
}

}  // namespace
}  // namespace veltaro::shell
