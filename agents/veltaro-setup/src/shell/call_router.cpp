#include "shell/call_router.hpp"

#include <fmt/core.h>

namespace veltaro::shell {

Route route_call(std::string_view command, const Caller& caller) {
    if (shell_module_of(command) != nullptr)
        return Route::ShellCommand;
    return caller.own_page ? Route::OwnCommand : Route::Refused;
}

std::string not_available_text(std::string_view command) {
    return fmt::format("Command {} not available in this shell", command);
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

CallRouter::CallRouter(const PermissionSet& permissions, ShellCommands& shell, CommandHandler table)
    : permissions_(permissions), shell_(shell), table_(std::move(table)) {}

void CallRouter::route(PageCall call, const Caller& caller) const {
    switch (route_call(call.command(), caller)) {
        case Route::Refused:
            call.reject(refusal_text(call.command()));
            return;
        case Route::ShellCommand: {
            auto allowed = check_shell_command(permissions_, call.command(), caller);
            if (!allowed) {
                call.reject(allowed.error().text());
                return;
            }
            if (!shell_.carries_out(call.command())) {
                call.reject(not_available_text(call.command()));
                return;
            }
            shell_.run(std::move(call));
            return;
        }
        case Route::OwnCommand:
            break;
    }
    if (table_ && table_(call))
        return;
    call.reject(not_found_text(call.command()));
}

}  // namespace veltaro::shell
