#pragma once
// The shell's own module and facility commands that this shell carries
// out: the application's names, the event commands, reading the window
// "main", the message dialog and the link opener. Every other command the
// permission set allows is not carried out (the router answers it "Command
// {} not available in this shell"), and neither are the facility commands
// whose facility start-up did not register (or, for the link opener, whose
// settings don't switch opening on).
//
// Every command works on the calling window, "main", on the GUI thread.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/app_context.hpp"
#include "shell/call_router.hpp"
#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// What the shell's commands read and act on.
struct CommandSurface {
    std::string app_name;         // the package name
    std::string app_version;      // "MAJOR.MINOR.PATCH"
    std::string identifier;       // the application identifier
    std::string product_name;     // the title of a message dialog without one
    GtkWindow* window = nullptr;  // the window "main"
    GtkWidget* view = nullptr;    // the web view it shows
    std::function<bool()> dark;   // the window follows a dark preference
    // Emits an application event to the page (see ShellApp::emit).
    std::function<Result<void>(std::string_view event, std::string payload_json)> emit;
    bool native_dialogs = false;  // the dialog facility is registered
    bool link_opener = false;     // the link opener is registered and switched on
};

// True when the link opener's settings (the facility "shell", {"open":
// true}) switch opening links on.
bool link_opening_switched_on(const AppConfig& config);

class SurfaceCommands final : public ShellCommands {
  public:
    explicit SurfaceCommands(CommandSurface surface) : surface_(std::move(surface)) {}

    bool carries_out(std::string_view command) const override;
    void run(PageCall call) override;

  private:
    CommandSurface surface_;
};

}  // namespace veltaro::shell
