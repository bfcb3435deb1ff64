#pragma once
// The install pipeline of the three daemon roles: the advanced options'
// check, the role's package flavour, the pre-flight, the installer lookup,
// the download of the package and its digest check, the package install,
// then attaching to and waiting for the platform installer, the daemon
// enrollment, the fresh configuration with the advanced options applied,
// its atomic save and the final report.
//
// On this platform there is no platform installer to attach to: every run
// that gets the package installed ends right after MsiSpawned with "attach
// msiexec: operation not supported on this platform". The road behind that
// point is complete and reached through `DaemonHost` in tests only.
//
// Log events have the target "wizard_app::orchestrator_agent".

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/msi_runner.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/wizard_core/advanced_options.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltaro::orchestrator_agent {

using InstallerProperties = std::vector<std::pair<std::string, std::string>>;

// The operations of the run that touch the machine beyond its own files and
// the network. Production code always uses `system_host()`; tests replace
// them to reach the road behind the platform installer.
struct DaemonHost {
    std::function<Result<std::uint32_t>(const std::filesystem::path& staged, bool per_machine,
                                        const InstallerProperties& properties)>
        install_package;
    std::function<msi_runner::MsiResult<msi_runner::MsiHandle>(std::uint32_t pid)> attach;
    std::function<msi_runner::MsiResult<msi_runner::MsiOutcome>(const msi_runner::MsiHandle& handle,
                                                                msi_runner::MsiDuration limit)>
        wait_for_exit;
    std::function<Result<std::filesystem::path>()> agent_config_path;
    asset_resolver::ResolveOptions resolve{};
    asset_resolver::DownloadOptions download{};
};

// updater::install_package, msi_runner::attach / wait_for_exit and
// agent_config_path.
const DaemonHost& system_host();

// The frame of a daemon run: INSTALL_IN_FLIGHT set, CANCEL_REQUESTED
// cleared, MSI_PID 0, the replay log emptied; after the run INSTALL_IN_FLIGHT
// cleared and MSI_PID 0 again; on failure the Error event {step "install"}.
Result<DoneReport> install(Role role, std::string server, std::string token,
                           std::string device_name, advanced_options::AdvancedOptions advanced,
                           std::shared_ptr<Channel> channel,
                           const DaemonHost& host = system_host());

// One run, steps strictly in order, cancel checks after the flavour, the
// pre-flight, the lookup, the download, the digest and the installer wait.
Result<DoneReport> run(Role role, const std::string& server, const std::string& token,
                       const std::string& device_name,
                       const advanced_options::AdvancedOptions& advanced, Channel& channel,
                       const DaemonHost& host = system_host());

// Records a copy of `event` in the replay log, then sends it on `channel`;
// failures to write or send are ignored.
void emit_progress(Channel& channel, progress::ProgressEvent event);

// "install cancelled by operator" when CANCEL_REQUESTED is set; only reads it.
Result<void> check_cancelled();

// The installer properties of a flavour: ENABLE_SYSTEM_CONTEXT "1" or "0" for
// a per-machine flavour, nothing for a per-user one.
InstallerProperties installer_properties(const MsiFlavourFlags& flags);

}  // namespace veltaro::orchestrator_agent
