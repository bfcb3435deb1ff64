#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include "pipeline_common.hpp"
#include "veltaro/base/env.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/base/version.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/path_integration.hpp"
#include "veltaro/setup_core/staging.hpp"
#include "veltaro/wizard_core/install_run.hpp"
#include "veltaro/wizard_core/install_transaction.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

namespace veltaro::orchestrator_tunnel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "wizard_app::orchestrator_tunnel";
constexpr std::string_view kArtifact = "linux-x86_64";
constexpr std::string_view kPrincipalKind = "tunnel_client";
constexpr std::string_view kInstallRootVariable = "VELTARO_TUNNEL_WIZARD_INSTALL_ROOT";

// `path` made absolute against the working folder, so a link to it keeps
// pointing at it from the user's bin folder.
fs::path absolute_form(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal();
}

// What stands at a path that the configuration write can't replace.
std::string_view blocking_kind(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

}  // namespace

Result<tunnel_config::ConfigReservation> reserve_config(std::string_view server,
                                                        std::string_view device_name) {
    VELTARO_TRY(fs::path path, tunnel_config::tunnel_config_path());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return make_error("{} is {}", utf8::display(path), blocking_kind(st.st_mode));
    // The enrollment hands back the server URL and the device name as given.
    return tunnel_config::ConfigReservation::reserve(
        std::move(path), tunnel_config::largest_config_bytes(server.size(), device_name.size()));
}

void emit_progress(Channel& channel, progress::ProgressEvent event) {
    pipeline::emit(channel, std::move(event));
}

Result<void> check_cancelled() {
    return install_run::check_cancelled();
}

install_transaction::Folders tunnel_folders() {
    install_transaction::Folders folders;
    folders.staging = staging::staging_area();
    if (auto root = tunnel_install_root())
        folders.install_root = std::move(*root);
    if (auto link = path_integration::link_folder())
        folders.link_folder = std::move(*link);
    if (auto config = tunnel_config::tunnel_config_path())
        folders.config_folder = config->parent_path();
    if (auto lock = install_run::install_lock_path())
        folders.record = lock->parent_path() / install_transaction::kRecordName;
    return folders;
}

Result<fs::path> tunnel_install_root() {
    if (std::optional<std::string> root = env::text(kInstallRootVariable)) {
        if (root->empty())
            return make_error("{} is set but empty", kInstallRootVariable);
        return fs::path(std::move(*root));
    }
    const auto home = folders::home_dir();
    if (!home)
        return Error("no Linux home dir resolvable");
    return *home / ".local" / "opt" / "veltaro-tunnel";
}

Result<fs::path> write_tunnel_config(const tunnel_enroll::TunnelEnrollment& enrollment,
                                     install_transaction::Transaction& changes) {
    return changes
        .commit({enrollment.server_url, enrollment.tunnel_client_token, enrollment.machine_name})
        .context("writing tunnel config.toml");
}

std::string detect_existing_tunnel() {
    auto path = tunnel_config::tunnel_config_path();
    if (!path)
        return "clean";
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0)
        return "clean";
    auto config = tunnel_config::load_tunnel_config(*path);
    if (!config)
        return fmt::format("installed (config at {} unreadable)", utf8::display(*path));
    return fmt::format("installed ({} @ {})", config->machine_name, utf8::display(*path));
}

Result<DoneReport> run(const std::string& server, const std::string& token,
                       const std::string& device_name, Channel& channel, Role role,
                       const Timeouts& timeouts) {
    // Before anything else: a wizard that would write one of these folders
    // while this one does is refused here, before it downloads anything.
    auto locks = install_transaction::lock_folders(tunnel_folders());
    if (!locks)
        return make_error("cannot start the install: {}", locks.error().chain_text());
    if (!*locks)
        return Error("an install is already running");
    // A run stopped before it was done is taken back before this one
    // downloads, so that a failure of this one leaves the release before it
    // whole; and this one is recorded before it changes anything.
    if (auto recovered = install_transaction::recover(**locks); !recovered)
        return make_error("cannot start the install: {}", recovered.error().chain_text());

    emit_progress(channel, progress::ProgressEvent::Started{});
    VELTARO_TRY_VOID(check_cancelled());
    emit_progress(channel, progress::ProgressEvent::PreflightStarted{});
    emit_progress(channel, progress::ProgressEvent::PreflightOk{detect_existing_tunnel()});
    VELTARO_TRY_VOID(check_cancelled());

    const pipeline::FetchPlan plan = pipeline::fetch_plan(
        install_run::FrameKind::Tunnel, kArtifact, kTarget, timeouts.resolve, timeouts.download);
    VELTARO_TRY(pipeline::Fetched fetched, pipeline::fetch_artifact(plan, channel, emit_progress));

    emit_progress(channel, progress::ProgressEvent::ExtractStarted{utf8::display(fetched.staged)});
    auto install_root = tunnel_install_root();
    if (!install_root)
        return install_root.error().labelled("install root");
    const fs::path& root = *install_root;
    // From here on the run changes the install root: a closed window
    // cancels it and waits until it has taken everything back.
    if (auto begun = install_run::begin_changes(); !begun)
        return begun.error().labelled("extract archive");
    // Until the run is kept, what the release replaced in the install root
    // and at the command link is kept aside; any failure or cancel from here
    // on takes the transaction back, so the client installed before stays
    // as it was and callable by name. A cancel stops the unpacking too, and
    // then reads as any other cancel.
    install_transaction::Transaction changes;
    auto unpacked = extract::PendingExtraction::start(fetched.staged, root,
                                                      {.cancel = &install_run::CANCEL_REQUESTED});
    if (!unpacked) {
        VELTARO_TRY_VOID(check_cancelled());
        return unpacked.error().labelled("extract archive");
    }
    // What this archive wrote is searched first, so an upgrade links the
    // new release even when an older one is still unpacked beside it.
    auto located = extract::locate_tunnel_binary(root, unpacked->written());
    changes.files(std::move(*unpacked));
    if (!located)
        return located.error().labelled("locate tunnel binary");
    const fs::path executable = absolute_form(*located);
    emit_progress(channel, progress::ProgressEvent::ExtractDone{utf8::display(executable)});
    VELTARO_TRY_VOID(check_cancelled());

    emit_progress(channel, progress::ProgressEvent::IntegrationStarted{});
    auto linked = path_integration::integrate_path(root, executable);
    if (!linked)
        return linked.error().labelled("integrate");
    const path_integration::PathIntegration integration = linked->integration();
    changes.link(std::move(*linked));
    emit_progress(channel, progress::ProgressEvent::IntegrationDone{integration.path_updated,
                                                                    integration.shortcut_created});
    VELTARO_TRY_VOID(check_cancelled());

    emit_progress(channel, progress::ProgressEvent::EnrollStarted{});
    auto reserved = reserve_config(server, device_name);
    if (!reserved)
        return reserved.error().context("writing tunnel config.toml").labelled("write config");
    if (auto recorded = changes.reservation(std::move(*reserved)); !recorded)
        return recorded.error().context("writing tunnel config.toml").labelled("write config");
    // The request spends the one-time token: until the run is over, a
    // closed window waits, and a window already closing keeps it unsent.
    if (auto begun = install_run::begin_enrollment(); !begun)
        return begun.error().labelled("enrollment");
    auto enrollment = tunnel_enroll::enroll(server, token, device_name, version::VERSION,
                                            version::USER_AGENT, timeouts.enroll);
    if (!enrollment)
        return enrollment.error().labelled("enrollment");
    auto config_path = write_tunnel_config(*enrollment, changes);
    if (!config_path)
        return config_path.error().labelled("write config");

    DoneReport report = pipeline::finish(
        channel, emit_progress,
        {kPrincipalKind, enrollment->tunnel_client_id, enrollment->tenant_id}, fetched, role);
    report.binary_path = utf8::display(integration.link);
    report.config_path = utf8::display(*config_path);
    report.path_updated = integration.path_updated;
    report.shortcut_created = integration.shortcut_created;
    return report;
}

Result<DoneReport> install(std::string server, std::string token, std::string device_name,
                           std::shared_ptr<Channel> channel, Role role, const Timeouts& timeouts) {
    return install_run::framed_run(
        install_run::FrameKind::Tunnel, kTarget, *channel, emit_progress,
        [&] { return run(server, token, device_name, *channel, role, timeouts); });
}

}  // namespace veltaro::orchestrator_tunnel
