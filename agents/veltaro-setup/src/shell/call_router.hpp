#pragma once
// Where one page call goes: to one of the shell's own module commands, to
// the program's command table, or back to the page as a refusal.
//
// Rules (in this order):
//  - a name the module commands claim (one of the shell's modules,
//    "window.title"): refused with "Command {} not allowed" when they don't
//    allow it for the caller; an allowed command they don't carry out is
//    answered "Command {} not available in this shell"; any other goes to
//    them;
//  - any name that names no shell module, from a page not on the page
//    origin: refused with "Command {} not allowed", unseen by the table;
//  - any such name from the wizard's own page: offered to the command
//    table; a name the table leaves is answered "Command {} not found".
//
// Who answers: exactly one of the router (a refusal, "not available", "not
// found"), the module command or the table; each call once (PageCall
// refuses a second answer). Threads: the router runs on the GUI thread,
// and so do the module commands and the table's first look at a call; the
// table may answer later from any thread.
//
// Nothing here knows GTK or WebKit, nor which modules the shell has or who
// may call them: the module commands it is given say.

#include <functional>
#include <string>
#include <string_view>

#include "veltaro/wizard_core/page_call.hpp"

namespace veltaro::shell {

// The page-command table: takes a call over (true) or leaves it untouched
// (false).
using CommandHandler = std::function<bool(PageCall&)>;

// The calling page and window of one call.
struct Caller {
    bool own_page = false;  // the embedded assets' origin
    std::string_view window_label;
    std::string_view webview_label;
};

// The shell's own module and facility commands, as the router asks them.
class ModuleCommands {
  public:
    virtual ~ModuleCommands() = default;
    // True when `command` names one of the shell's modules: the call is
    // theirs to allow, and never the command table's.
    virtual bool claims(std::string_view command) const = 0;
    // True when `caller` may call the claimed `command`.
    virtual bool allows(std::string_view command, const Caller& caller) const = 0;
    // True when this shell carries out the allowed `command`.
    virtual bool carries_out(std::string_view command) const = 0;
    // Carries out a command that `carries_out` accepted and answers `call`
    // (now, or later on the GUI thread).
    virtual void run(PageCall call) = 0;
};

// How a page call is routed.
enum class Route {
    ModuleCommand,  // claimed by the module commands, which say whether it is allowed
    OwnCommand,     // passed to the command table unchecked
    Refused,        // an own command from a page that is not the wizard's own
};

// Own commands reach the command table only from the own pages; from any
// other page they are refused like a module command without grants.
Route route_call(const ModuleCommands& modules, std::string_view command, const Caller& caller);

// "Command {} not allowed", the refusal of a call that no grant allows, or
// of an own command from another page.
std::string refusal_text(std::string_view command);

// "Command {} not available in this shell", the answer to a module command
// that is allowed but that this shell doesn't carry out.
std::string not_available_text(std::string_view command);

// "Command {} not found", the answer to a name no one handles.
std::string not_found_text(std::string_view command);

class CallRouter {
  public:
    // `modules` must outlive the router. An empty `table` handles no name.
    CallRouter(ModuleCommands& modules, CommandHandler table);

    // Sends `call` from `caller` where the rules above say.
    void route(PageCall call, const Caller& caller) const;

  private:
    ModuleCommands& modules_;
    CommandHandler table_;
};

}  // namespace veltaro::shell
