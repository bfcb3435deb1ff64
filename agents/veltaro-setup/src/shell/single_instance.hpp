#pragma once
// One wizard per login: the single-instance facility on the D-Bus session
// bus.
//
// The first process owns the bus name "{identifier}.SingleInstance" (asked
// for without queueing) and serves, at the object path derived from it, the
// interface "org.SingleInstance.DBus" with the method "ExecuteCallback"
// (argument list `as`, working folder `s`). A later process finds the name
// taken, calls that method on the first one with its own arguments and
// working folder, and then ends with status 0, whatever the call gave.
//
// Method calls are served on the GUI thread's main context, so the callback
// runs there, once the event loop runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::shell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kExecuteCallback = "ExecuteCallback";

// The bus name of the application `identifier`: the identifier followed
// by ".SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);

// "/" followed by `bus_name` with every "." replaced by "/" and every "-"
// by "_"; a name that already begins with "/" gets no second one.
std::string single_instance_object_path(std::string_view bus_name);

// Receives a second launch's argument list and working folder, as they
// came over the bus.
using LaunchReceiver = std::function<void(std::vector<std::string> args, std::string cwd)>;

enum class InstanceClaim {
    First,       // this process owns the name and serves the method
    HandedOver,  // another process owns it and has been told; exit with 0
    NoBus,       // no session bus (or the name couldn't be asked for): run without the guard
};

// Claims `bus_name` for this process. On `First`, every later
// ExecuteCallback runs `on_second_launch` on the GUI thread, which is kept
// until the process ends. On `HandedOver`, this process's `args` and
// working folder (the empty text when it isn't valid UTF-8) have been sent
// to the owner. On `HandedOver` and `NoBus`, `on_second_launch` has been
// released. Failures are dropped (logged at debug level), as the facility's
// contract says.
InstanceClaim claim_single_instance(const std::string& bus_name,
                                    const std::vector<std::string>& args,
                                    LaunchReceiver on_second_launch);

}  // namespace veltaro::shell
