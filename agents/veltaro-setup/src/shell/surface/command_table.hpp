#pragma once
// The surface's command table: the shell's own module and facility commands
// that this shell carries out (the application's names, the event commands,
// reading the window "main", the message dialog and the link opener), and
// the permission set of the window "main" that decides who may call them.
//
// It claims every name of one of the shell's modules (permissions.hpp) and
// allows what the set grants the caller. Every other command the set
// allows is not carried out (the router answers it "Command {} not
// available in this shell"), and neither are the facility commands whose
// facility start-up did not register (or, for the link opener, whose
// settings don't switch opening on).
//
// Every command works on the calling window, "main", on the GUI thread.

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>

#include "shell/call_router.hpp"
#include "shell/surface/permissions.hpp"
#include "veltaro/base/error.hpp"

namespace veltaro::shell {

// What the surface's commands read and act on.
struct SurfaceInputs {
    std::string app_name;         // the package name
    std::string app_version;      // "MAJOR.MINOR.PATCH"
    std::string identifier;       // the application identifier
    std::string product_name;     // the title of a message dialog without one
    GtkWindow* window = nullptr;  // the window "main"
    GtkWidget* view = nullptr;    // the web view it shows
    std::function<bool()> dark;   // the window follows a dark preference
    // Emits an application event to the page (see LaunchTarget::emit).
    std::function<Result<void>(std::string_view event, std::string payload_json)> emit;
    bool native_dialogs = false;  // the dialog facility is registered
    bool link_opener = false;     // the link opener is registered and switched on
};

class SurfaceCommandTable final : public ModuleCommands {
  public:
    // Resolves the permission set of the window "main".
    explicit SurfaceCommandTable(SurfaceInputs inputs);

    bool claims(std::string_view command) const override;
    bool allows(std::string_view command, const Caller& caller) const override;
    bool carries_out(std::string_view command) const override;
    void run(PageCall call) override;

  private:
    SurfaceInputs inputs_;
    PermissionSet permissions_;
};

}  // namespace veltaro::shell
