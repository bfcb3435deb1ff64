/*
 * Decides what a second launch does, and relays launches that arrive before the application
 * exists. SecondLaunches keeps the latest early launch in waiting_, and attach replays it through
 * arrived once app_ is set. on_second_instance then either emits the already-running event while
 * an install runs, or raises the main window.
 */
#include "shell/second_instance.hpp"

#include "bridge/names.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_protocol.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro::shell {

void on_second_instance(LaunchTarget& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    const bool in_flight = install_run::INSTALL_IN_FLIGHT.load();
    std::shared_ptr<RaisableWindow> main = app.window(kMainWindowLabel);
    if (!main)
        return;
    // Without a main window nothing happens, even while an install runs.
    if (in_flight) {
        if (is_valid_event_name(bridge::kInstallerAlreadyRunning))
            (void)app.emit(bridge::kInstallerAlreadyRunning, "null");
        return;
    }
    (void)main->show();
    (void)main->set_focus();
}

void SecondLaunches::arrived(std::vector<std::string> args, std::string cwd) {
    if (app_ == nullptr) {
        // A later early launch overwrites this one.
        waiting_ = Launch{std::move(args), std::move(cwd)};
        return;
    }
    if (handler_)
        handler_(*app_, std::move(args), std::move(cwd));
}

void SecondLaunches::attach(LaunchTarget& app) {
    app_ = &app;
    if (!waiting_)
        return;
    // waiting_ is emptied before the replay, so arrived sees app_ set and no pending launch.
    Launch launch = std::move(*waiting_);
    waiting_.reset();
    arrived(std::move(launch.args), std::move(launch.cwd));
}

}  // namespace veltaro::shell
