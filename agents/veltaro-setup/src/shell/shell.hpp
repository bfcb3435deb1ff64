#pragma once
// Our application shell on GTK 3 and WebKitGTK 4.1.
//
// The builder collects what start-up registers, in start-up's order: the
// single-instance facility with its callback, the link opener, the native
// dialogs and the page-command table. `run` then builds the application
// from the context and runs the GUI event loop on the calling thread until
// the wizard exits or its window is closed.
//
// The application is four parts wired together here, each knowing only
// what it is handed:
//  - the page host (page_host.hpp): the web view, its scripts, the bridge's
//    message handler and the outbox;
//  - the asset scheme (asset_scheme.hpp) under the page policy
//    (page_policy.hpp): the embedded page on the scheme "veltaro", its
//    security policy, where the view may go;
//  - the call router (call_router.hpp): each page call to the shell's
//    module commands (which say whether the caller may call them), to the
//    command table, or back as a refusal;
//  - the main window (main_window.hpp): the one window "main" with the
//    page, its theme, and the exit.
// The shell's module commands and their permission set are the generic
// surface (surface/), which the wizard's page barely uses; only this
// builder knows it.

#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/call_router.hpp"
#include "shell/page_host.hpp"
#include "shell/second_instance.hpp"
#include "veltaro/base/error.hpp"

namespace veltaro::shell {

class ShellBuilder {
  public:
    ShellBuilder();
    ~ShellBuilder();
    ShellBuilder(const ShellBuilder&) = delete;
    ShellBuilder& operator=(const ShellBuilder&) = delete;

    // Registers the single-instance facility and claims the bus name at
    // once. When another process of the wizard owns it, this process hands
    // its arguments over and ends with status 0 (standard output flushed);
    // this call then does not return. `args` are the process's arguments.
    // A later launch reaches `callback` on the GUI thread once the
    // application runs (one that arrives during start-up waits until then).
    ShellBuilder& single_instance(const std::vector<std::string>& args,
                                  SecondLaunchHandler callback);
    // Registers the link opener (its script and its open command; its
    // setting comes from the context's facility settings).
    ShellBuilder& link_opener();
    // Registers the native dialogs (their script and commands).
    ShellBuilder& native_dialogs();
    // Installs the page-command table in place of the default handler,
    // which handles no name.
    ShellBuilder& invoke_handler(CommandHandler handler);

    // Test build only: lets WebKitWebDriver drive the main view.
    ShellBuilder& allow_automation();
    // Test build only: one more handler in the bridge's world.
    ShellBuilder& bridge_hook(BridgeHook hook);

    // Builds the application from `context` and runs the event loop until
    // it ends; answers the exit status asked for (0 when the window was
    // closed). Fails when GTK can't start (no display: "cannot open the
    // display: GTK could not be initialised. Start veltaro-setup from a
    // graphical session (DISPLAY or WAYLAND_DISPLAY must be set).") or the
    // window can't be built.
    Result<int> run(AppContext context);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace veltaro::shell
