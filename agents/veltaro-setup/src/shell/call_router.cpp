/*
 * Applies the routing rules. route_call picks module command, own command or refusal, and
 * CallRouter::route either answers the call with one of the three texts or hands it over.
 */
#include "shell/call_router.hpp"

#include <fmt/core.h>

namespace veltaro::shell {

Route route_call(const ModuleCommands& modules, std::string_view command, const Caller& caller) {
    // Claimed names are decided by the module commands alone and never reach the table, even from
    // the own page.
    if (modules.claims(command))
        return Route::ModuleCommand;
    return caller.own_page ? Route::OwnCommand : Route::Refused;
}

std::string refusal_text(std::string_view command) {
    return fmt::format("Command {} not allowed", command);
}

std::string not_available_text(std::string_view command) {
    return fmt::format("Command {} not available in this shell", command);
}

std::string not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

CallRouter::CallRouter(ModuleCommands& modules, CommandHandler table)
    : modules_(modules), table_(std::move(table)) {}

void CallRouter::route(PageCall call, const Caller& caller) const {
    switch (route_call(modules_, call.command(), caller)) {
        case Route::Refused:
            call.reject(refusal_text(call.command()));
            return;
        case Route::ModuleCommand:
            // Allowance is checked before carries_out, so a caller without a grant gets "not
            // allowed" even for a command this shell doesn't carry out.
            if (!modules_.allows(call.command(), caller)) {
                call.reject(refusal_text(call.command()));
                return;
            }
            if (!modules_.carries_out(call.command())) {
                call.reject(not_available_text(call.command()));
                return;
            }
            // The call is moved into run, which answers it; the router does not touch it
            // afterwards.
            modules_.run(std::move(call));
            return;
        case Route::OwnCommand:
            break;
    }
    // Only OwnCommand reaches this point. An empty table, or one that returns false, leaves the
    // call to be answered "not found".
    if (table_ && table_(call))
        return;
    call.reject(not_found_text(call.command()));
}

}  // namespace veltaro::shell
