/*
 * Handles the page's install command. The worker decodes the call's arguments, runs the install
 * for the chosen role, and answers the call either with the done report as compact JSON or with
 * the error text. start passes run_call to install_run::start, which decides whether a run may
 * begin and on which thread it runs.
 */
#include "veltaro/wizard_core/install_command.hpp"

#include "command_args.hpp"
#include "veltaro/wizard_core/install_run.hpp"
#include "veltaro/wizard_core/orchestrator_agent.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <utility>

namespace veltaro::install_command {

namespace {

// The worker's part: decodes, runs, answers.
void run_call(PageCall& call) {
    auto arguments = decode_install_arguments(call);
    if (!arguments) {
        call.reject(arguments.error().text());
        return;
    }
    auto report = cmd_install(std::move(*arguments));
    if (report)
        call.resolve(json_write::compact(done_report_json(*report)));
    else
        call.reject(report.error().text());
}

}  // namespace

Result<InstallArguments> decode_install_arguments(const PageCall& call) {
    namespace args = commands::args;
    InstallArguments out;
    VELTARO_TRY(out.role, args::required<Role>(call, "role"));
    VELTARO_TRY(out.server, args::required<std::string>(call, "server"));
    VELTARO_TRY(out.token, args::required<std::string>(call, "token"));
    VELTARO_TRY(out.device_name, args::required<std::string>(call, "deviceName"));
    // advanced may be absent; cmd_install then falls back to default options for agent roles.
    VELTARO_TRY(out.advanced, args::optional<advanced_options::AdvancedOptions>(call, "advanced"));
    VELTARO_TRY(out.on_event, args::decode_channel(call, "onEvent"));
    return out;
}

Result<DoneReport> cmd_install(InstallArguments a) {
    // A tunnel client never receives the advanced options; every other role goes to the agent
    // orchestrator.
    if (a.role == Role::TunnelClient) {
        return orchestrator_tunnel::install(std::move(a.server), std::move(a.token),
                                            std::move(a.device_name), std::move(a.on_event),
                                            a.role);
    }
    return orchestrator_agent::install(
        a.role, std::move(a.server), std::move(a.token), std::move(a.device_name),
        a.advanced.value_or(advanced_options::AdvancedOptions{}), std::move(a.on_event));
}

void start(PageCall& call) {
    install_run::start(call, run_call);
}

}  // namespace veltaro::install_command
