#pragma once
// Our application shell on GTK 3 and WebKitGTK 4.1.
//
// The builder collects what start-up registers, in start-up's order: the
// single-instance facility with its callback, the link opener, the native
// dialogs and the page-command table. `run` then builds the application
// from the context (its one window "main" with the embedded page, served
// from the scheme "veltaro" under the context's security policy) and runs
// the GUI event loop on the calling thread until the wizard exits or its
// window is closed.
//
// The page reaches the native side only through the page-global API object
// (see page_scripts.hpp). Its calls arrive on the GUI thread: a call of one
// of the shell's module or facility commands is checked against the
// window's permission set; any other name goes to the command table
// unchecked, and a name the table doesn't handle is rejected with "Command
// {} not found". Calls are answered only for the main frame of the page on
// the page origin.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/second_instance.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

// The page-command table: takes a call over (true) or leaves it (false).
using CommandHandler = std::function<bool(PageCall&)>;

// The single-instance callback.
using SecondInstanceCallback =
    std::function<void(ShellApp& app, std::vector<std::string> args, std::string cwd)>;

// A message handler of its own in the bridge's world, with a script that
// posts to it (for the test build's hooks).
struct BridgeHook {
    std::string handler;  // the handler's name
    std::string script;   // runs in the bridge world, top frame, page origin only
    std::function<void(std::string message)> on_message;
};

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
    ShellBuilder& single_instance(const std::vector<std::string>& args,
                                  SecondInstanceCallback callback);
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
    // display: GTK could not be initialised." and what to do instead) or
    // the window can't be built.
    Result<int> run(AppContext context);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace veltaro::shell
