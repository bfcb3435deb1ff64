/*
 * Installs the agent daemon. The run validates the options, works out the installer flavour and
 * emits the preflight events; the existing install is always reported as clean here. It then
 * fetches the installer and runs it through the host's package and process calls. If the
 * installer's outcome allows, it enrolls the device, applies the advanced options and saves the
 * agent config. DaemonHost bundles the system calls so that run can be given another host. install
 * wraps run in install_run::framed_run, which marks the install in flight, logs a failure and
 * emits it as an Error event.
 */
#include "veltaro/wizard_core/orchestrator_agent.hpp"

#include "pipeline_common.hpp"
#include "veltaro/agent_core/config_store.hpp"
#include "veltaro/agent_core/enrollment.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/dirodazi/updater.hpp"
#include "veltaro/wizard_core/daemon_preflight.hpp"
#include "veltaro/wizard_core/install_run.hpp"

#include <fmt/core.h>

namespace veltaro::orchestrator_agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "wizard_app::orchestrator_agent";
constexpr std::string_view kPrincipalKind = "agent";
// The duration handed to host.wait_for_exit for the installer process.
constexpr msi_runner::MsiDuration kInstallerWait{900, 0};

constexpr std::string_view kUserCancelPlain =
    "Installation cancelled (you clicked No on the UAC prompt). Try again or pick perUser mode if "
    "you can't get admin rights.";
constexpr std::string_view kUserCancelSystemContext =
    "Installation cancelled (you clicked No on the UAC prompt). SystemContext mode requires admin "
    "rights — it writes to the service's Environment block and restarts the service. Try again "
    "and approve the UAC prompt, or pick plain perMachine mode (without SystemContext) if you only "
    "need user-context remote control.";

// Prefixes the runner's message with the step, as in "attach msiexec: <message>".
Error msi_failure(std::string_view label, const msi_runner::MsiError& error) {
    return make_error("{}: {}", label, msi_runner::msi_error_message(error));
}

// What the installer's outcome means for the run: nothing to go on, else
// the run's text.
Result<void> judge_outcome(const msi_runner::MsiOutcome& outcome, bool system_context) {
    switch (outcome.kind) {
        case msi_runner::MsiOutcome::Kind::Success:
        case msi_runner::MsiOutcome::Kind::RebootRequired:
            return {};
        case msi_runner::MsiOutcome::Kind::UserCancel:
            return Error(std::string(system_context ? kUserCancelSystemContext : kUserCancelPlain));
        case msi_runner::MsiOutcome::Kind::FatalError:
            return Error(
                "MSI installer failed (exit 1603). Check the MSI log at %TEMP%\\MSI*.LOG for "
                "details.");
        case msi_runner::MsiOutcome::Kind::AnotherInstall:
            return Error(
                "Another Windows Installer operation is already running on this host. Wait for it "
                "to finish (check Get-Process msiexec), then click Retry.");
        case msi_runner::MsiOutcome::Kind::Other:
            break;
    }
    return make_error("MSI installer exited with unexpected code {}", outcome.other_code);
}

}  // namespace

const DaemonHost& system_host() {
    // Built on first use and never destroyed, so the reference stays valid for the life of the
    // process.
    static const DaemonHost* const host = new DaemonHost{
        .install_package = dirodazi::updater::install_package,
        .attach = msi_runner::attach,
        .wait_for_exit = msi_runner::wait_for_exit,
        .agent_config_path = [] { return veltaro::config_store::agent_config_path(); },
    };
    return *host;
}

void emit_progress(Channel& channel, progress::ProgressEvent event) {
    pipeline::emit(channel, std::move(event));
}

Result<void> check_cancelled() {
    return install_run::check_cancelled();
}

// A per-user install gets no properties. A per-machine install gets ENABLE_SYSTEM_CONTEXT set to
// "1" or "0", following the system_context flag.
InstallerProperties installer_properties(const MsiFlavourFlags& flags) {
    if (!flags.per_machine)
        return {};
    return {{"ENABLE_SYSTEM_CONTEXT", flags.system_context ? "1" : "0"}};
}

Result<DoneReport> run(Role role, const std::string& server, const std::string& token,
                       const std::string& device_name,
                       const advanced_options::AdvancedOptions& advanced, Channel& channel,
                       const DaemonHost& host) {
    emit_progress(channel, progress::ProgressEvent::Started{});
    VELTARO_TRY_VOID(advanced_options::validate_advanced_options(advanced));
    VELTARO_TRY(std::string flavour, msi_flavour(role));
    VELTARO_TRY(MsiFlavourFlags flags, msi_flavour_flags(role));
    // Each check_cancelled returns install_run's cancel error before the next phase starts.
    VELTARO_TRY_VOID(check_cancelled());

    // No existing install is detected on this platform.
    const daemon_preflight::ExistingDaemonInstall existing{
        daemon_preflight::ExistingDaemonInstall::Clean{}};
    emit_progress(channel, progress::ProgressEvent::PreflightStarted{});
    emit_progress(channel, progress::ProgressEvent::PreflightOk{
                               daemon_preflight::describe_existing_daemon(existing)});
    if (auto warning = daemon_preflight::cross_flavour_warning(existing, flavour))
        emit_progress(channel, progress::ProgressEvent::PreflightWarning{std::move(*warning)});
    VELTARO_TRY_VOID(check_cancelled());

    // The artifact name follows the install scope: "permachine" or "peruser".
    const pipeline::FetchPlan plan = pipeline::fetch_plan(
        install_run::FrameKind::Daemon, flags.per_machine ? "permachine" : "peruser", kTarget,
        host.resolve, host.download);
    VELTARO_TRY(pipeline::Fetched fetched, pipeline::fetch_artifact(plan, channel, emit_progress));

    auto pid = host.install_package(fetched.staged, flags.per_machine, installer_properties(flags));
    if (!pid)
        return pid.error().labelled("spawn msiexec");
    // The pid is stored for the duration of the run; framed_run sets MSI_PID back to 0 when the
    // run ends.
    install_run::MSI_PID.exchange(*pid);
    emit_progress(channel, progress::ProgressEvent::MsiSpawned{*pid});

    auto handle = host.attach(*pid);
    // attach and wait_for_exit each return either an MsiError or the value to go on with; an error
    // ends the run with a labelled message.
    if (const auto* error = std::get_if<msi_runner::MsiError>(&handle))
        return msi_failure("attach msiexec", *error);
    auto outcome = host.wait_for_exit(std::get<msi_runner::MsiHandle>(handle), kInstallerWait);
    if (const auto* error = std::get_if<msi_runner::MsiError>(&outcome))
        return msi_failure("wait for msiexec", *error);
    const msi_runner::MsiOutcome& ended = std::get<msi_runner::MsiOutcome>(outcome);
    emit_progress(channel,
                  progress::ProgressEvent::MsiCompleted{msi_runner::msi_outcome_code(ended),
                                                        msi_runner::msi_outcome_name(ended)});
    // A failing outcome stops the run here, after MsiCompleted has already reported the exit code.
    VELTARO_TRY_VOID(judge_outcome(ended, flags.system_context));
    VELTARO_TRY_VOID(check_cancelled());

    emit_progress(channel, progress::ProgressEvent::EnrollStarted{});
    if (flags.system_context)
        return Error("SystemContext flavour is Windows-only");
    auto config_path = host.agent_config_path();
    if (!config_path)
        return config_path.error().labelled("resolve config path");
    if (flags.system_context) {
        if (auto hardened = daemon_preflight::harden_config_dir(*config_path); !hardened) {
            emit_progress(channel,
                          progress::ProgressEvent::PreflightWarning{fmt::format(
                              "could not restrict permissions on the machine-global config "
                              "directory ({}); the Agent token file may be readable by non-admin "
                              "users until corrected",
                              hardened.error().text())});
        }
    }
    const std::string path_text = utf8::display(*config_path);
    // The machine id is derived from the displayed config path text.
    const std::string machine_id = enrollment::machine_fingerprint(path_text);
    auto config = enrollment::enroll_agent_config(server, token, machine_id, device_name);
    if (!config)
        return config.error().labelled("enrollment");

    // The advanced options are applied to the enrolled config before it is saved, so the saved
    // file carries them.
    VELTARO_TRY_VOID(advanced_options::apply_advanced_options(advanced, *config));
    if (auto saved = config_store::save_agent_config(*config_path, *config); !saved)
        return saved.error().labelled("write config.toml");

    DoneReport report =
        pipeline::finish(channel, emit_progress,
                         {kPrincipalKind, config->agent_id, config->tenant_id}, fetched, role);
    report.flavour = flavour;
    report.config_path = path_text;
    return report;
}

Result<DoneReport> install(Role role, std::string server, std::string token,
                           std::string device_name, advanced_options::AdvancedOptions advanced,
                           std::shared_ptr<Channel> channel, const DaemonHost& host) {
    // The lambda captures by reference; this holds because framed_run calls it before returning,
    // while the arguments and channel are still alive.
    return install_run::framed_run(
        install_run::FrameKind::Daemon, kTarget, *channel, emit_progress,
        [&] { return run(role, server, token, device_name, advanced, *channel, host); });
}

}  // namespace veltaro::orchestrator_agent
