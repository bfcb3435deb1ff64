#pragma once
// What the running wizard does when the program is launched a second time.
//
// While an install is in flight the page is told, with the application
// event "installer-already-running" (payload null), and the window stays
// where it is; otherwise the window "main" is shown and given the input
// focus. The second launch's arguments and working folder are not used.
// Every failure is dropped without a word.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veltaro/base/error.hpp"

namespace veltaro::shell {

inline constexpr std::string_view kInstallerAlreadyRunning = "installer-already-running";

// A window as the callback needs it.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual Result<void> show() = 0;
    virtual Result<void> set_focus() = 0;
};

// The application as the callback needs it.
class ShellApp {
  public:
    virtual ~ShellApp() = default;
    // The window labelled `label`, or null.
    virtual std::shared_ptr<ShellWindow> window(std::string_view label) = 0;
    // Emits an application event to every listener, with a JSON payload.
    virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

void on_second_instance(ShellApp& app, std::vector<std::string> args, std::string cwd);

// What start-up registers for a second launch (on_second_instance in the
// program).
using SecondInstanceCallback =
    std::function<void(ShellApp& app, std::vector<std::string> args, std::string cwd)>;

// Hands second launches to the running application. The single-instance
// facility starts serving when its name is claimed, early in start-up,
// before the application exists: a launch that arrives before `attach`
// waits here (only the latest one; nothing of it is used but its arrival)
// and is handed over at `attach`; every later one goes through at once.
// GUI thread only.
class SecondLaunches {
  public:
    explicit SecondLaunches(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

    void arrived(std::vector<std::string> args, std::string cwd);
    // `app` must outlive this relay.
    void attach(ShellApp& app);

  private:
    struct Launch {
        std::vector<std::string> args;
        std::string cwd;
    };
    SecondInstanceCallback callback_;
    ShellApp* app_ = nullptr;
    std::optional<Launch> waiting_;
};

}  // namespace veltaro::shell
