#pragma once
// What the running wizard does when the program is launched a second time.
//
// While an install is in flight the page is told, with the application
// event "installer-already-running" (bridge::kInstallerAlreadyRunning,
// payload null), and the window stays where it is; otherwise the window
// "main" is shown and given the input focus. The second launch's arguments
// and working folder are not used. Every failure is dropped without a word.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/launch_target.hpp"

namespace veltaro::shell {

void on_second_instance(LaunchTarget& app, std::vector<std::string> args, std::string cwd);

// What start-up registers for a second launch (on_second_instance in the
// program).
using SecondLaunchHandler =
    std::function<void(LaunchTarget& app, std::vector<std::string> args, std::string cwd)>;

// Hands second launches to the running application. The single-instance
// facility starts serving when its name is claimed, early in start-up,
// before the application exists: a launch that arrives before `attach`
// waits here (only the latest one; nothing of it is used but its arrival)
// and is handed over at `attach`; every later one goes through at once.
// GUI thread only.
class SecondLaunches {
  public:
    explicit SecondLaunches(SecondLaunchHandler handler) : handler_(std::move(handler)) {}

    void arrived(std::vector<std::string> args, std::string cwd);
    // `app` must outlive this relay.
    void attach(LaunchTarget& app);

  private:
    struct Launch {
        std::vector<std::string> args;
        std::string cwd;
    };
    SecondLaunchHandler handler_;
    LaunchTarget* app_ = nullptr;
    std::optional<Launch> waiting_;
};

}  // namespace veltaro::shell
