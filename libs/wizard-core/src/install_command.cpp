#include "veltaro/wizard_core/install_command.hpp"

#include "command_args.hpp"
#include "veltaro/wizard_core/orchestrator_agent.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <fmt/core.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace veltaro::install_command {

namespace {

// Held from the moment a cmd_install is accepted until its answer is out.
std::atomic<bool> g_slot_taken{false};

class SlotRelease {
  public:
    ~SlotRelease() { g_slot_taken.exchange(false); }
};

Result<void> start_std_thread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

ThreadStarter& thread_starter() {
    static ThreadStarter* starter = new ThreadStarter(start_std_thread);  // never destroyed
    return *starter;
}

void run_call(PageCall& call) {
    {
        auto arguments = decode_install_arguments(call);
        if (!arguments) {
            call.reject(arguments.error().text());
        } else {
            auto report = cmd_install(std::move(*arguments));
            if (report)
                call.resolve(json::compact(done_report_json(*report)));
            else
                call.reject(report.error().text());
        }
    }
    // Last, after the answer: the next install may start only now.
    SlotRelease release;
}

}  // namespace

Result<InstallArguments> decode_install_arguments(const PageCall& call) {
    namespace args = commands::args;
    InstallArguments out;
    VELTARO_TRY(out.role, args::required<Role>(call, "role"));
    VELTARO_TRY(out.server, args::required<std::string>(call, "server"));
    VELTARO_TRY(out.token, args::required<std::string>(call, "token"));
    VELTARO_TRY(out.device_name, args::required<std::string>(call, "deviceName"));
    VELTARO_TRY(out.advanced, args::optional<AdvancedOptions>(call, "advanced"));
    VELTARO_TRY(out.on_event, args::decode_channel(call, "onEvent"));
    return out;
}

Result<DoneReport> cmd_install(InstallArguments a) {
    if (a.role == Role::TunnelClient) {
        return orchestrator_tunnel::install(std::move(a.server), std::move(a.token),
                                            std::move(a.device_name), std::move(a.on_event),
                                            a.role);
    }
    return orchestrator_agent::install(a.role, std::move(a.server), std::move(a.token),
                                       std::move(a.device_name),
                                       a.advanced.value_or(AdvancedOptions{}),
                                       std::move(a.on_event));
}

void start(PageCall& call) {
    if (g_slot_taken.exchange(true)) {
        call.reject("an install is already running");
        return;
    }
    // The call stays here too until the thread has it, so a start that
    // fails can still answer it.
    auto held = std::make_shared<PageCall>(std::move(call));
    auto started = thread_starter()([held] { run_call(*held); });
    if (!started) {
        held->reject(fmt::format("cannot start the install: {}", started.error().text()));
        SlotRelease release;
    }
}

ThreadStarter set_thread_starter(ThreadStarter starter) {
    return std::exchange(thread_starter(), std::move(starter));
}

bool slot_taken() {
    return g_slot_taken.load();
}

}  // namespace veltaro::install_command
