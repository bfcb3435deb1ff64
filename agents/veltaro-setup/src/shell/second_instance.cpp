#include "shell/second_instance.hpp"

#include "shell/bridge_protocol.hpp"
#include "shell/permissions.hpp"
#include "veltaro/wizard_core/process_flags.hpp"

namespace veltaro::shell {

void on_second_instance(ShellApp& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    const bool in_flight = INSTALL_IN_FLIGHT.load();
    std::shared_ptr<ShellWindow> main = app.window(kMainWindowLabel);
    if (!main)
        return;
    if (in_flight) {
        if (is_valid_event_name(kInstallerAlreadyRunning))
            (void)app.emit(kInstallerAlreadyRunning, "null");
        return;
    }
    (void)main->show();
    (void)main->set_focus();
}

}  // namespace veltaro::shell
