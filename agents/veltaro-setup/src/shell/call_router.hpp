#pragma once
// Where one page call goes: to one of the shell's own commands, to the
// program's command table, or back to the page as a refusal.
//
// Rules (in this order):
//  - a name of one of the shell's modules ("window.title"): checked against
//    the window's permission set; refused with "Command {} not allowed"
//    when no grant allows it for the caller; an allowed command this shell
//    doesn't carry out is answered "Command {} not available in this
//    shell"; any other goes to the shell's commands;
//  - any other name, from a page not on the page origin: refused with
//    "Command {} not allowed", unseen by the table;
//  - any other name from the wizard's own page: offered to the command
//    table; a name the table leaves is answered "Command {} not found".
//
// Who answers: exactly one of the router (a refusal, "not available", "not
// found"), the shell's command or the table; each call once (PageCall
// refuses a second answer). Threads: the router runs on the GUI thread,
// and so do the shell's commands and the table's first look at a call; the
// table may answer later from any thread.
//
// Nothing here knows GTK or WebKit.

#include <functional>
#include <string>
#include <string_view>

#include "shell/surface/permissions.hpp"
#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

// The page-command table: takes a call over (true) or leaves it untouched
// (false).
using CommandHandler = std::function<bool(PageCall&)>;

// The shell's own module and facility commands, as the router needs them.
class ShellCommands {
  public:
    virtual ~ShellCommands() = default;
    // True when this shell carries out `command` (a name of one of the
    // shell's modules).
    virtual bool carries_out(std::string_view command) const = 0;
    // Carries out a command that `carries_out` accepted and answers `call`
    // (now, or later on the GUI thread).
    virtual void run(PageCall call) = 0;
};

// How a page call is routed.
enum class Route {
    ShellCommand,  // a command of one of the shell's modules, checked against the set
    OwnCommand,    // passed to the command table unchecked
    Refused,       // an own command from a page that is not the wizard's own
};

// Own commands reach the command table only from the own pages; from any
// other page they are refused like a facility command without grants.
Route route_call(std::string_view command, const Caller& caller);

// "Command {} not available in this shell", the answer to a shell command
// the permission set allows but this shell doesn't carry out.
std::string not_available_text(std::string_view command);

// "Command {} not found", the answer to a name no one handles.
std::string not_found_text(std::string_view command);

class CallRouter {
  public:
    // `permissions` and `shell` must outlive the router. An empty `table`
    // handles no name.
    CallRouter(const PermissionSet& permissions, ShellCommands& shell, CommandHandler table);

    // Sends `call` from `caller` where the rules above say.
    void route(PageCall call, const Caller& caller) const;

  private:
    const PermissionSet& permissions_;
    ShellCommands& shell_;
    CommandHandler table_;
};

}  // namespace veltaro::shell
