/*
 * Implements the steps both install pipelines share: sending progress events, planning and running
 * the fetch of an artifact, and closing a successful run. fetch_artifact moves one artifact from
 * lookup through a staging path and download to a digest check. It sends progress events through
 * the caller's emitter and checks for cancellation between stages. On success it hands back the
 * looked-up health and the staged path, and finish later reads the release tag from them. Download
 * progress skips the emitter and the replay log and goes straight to the channel.
 */
#include "pipeline_common.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/base/version.hpp"
#include "veltaro/setup_core/sha256_check.hpp"
#include "veltaro/setup_core/staging.hpp"
#include "veltaro/wizard_core/endpoints.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>

namespace veltaro::pipeline {

namespace fs = std::filesystem;

namespace {

// Every lookup asks for this version name, never a pinned release.
constexpr std::string_view kVersion = "latest";

// The size of the staged file, or nothing when it can't be read.
std::optional<std::uint64_t> staged_size(const fs::path& path) {
    // lstat measures a link itself, not its target, should the staged path be a symlink.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void emit(Channel& channel, progress::ProgressEvent event) {
    // The event is recorded before it is sent, so the replay log keeps it even when no wire form
    // comes back or the send fails.
    progress::record(progress::replay_log(), event);
    if (auto text = progress::progress_event_to_json(std::move(event)))
        (void)channel.send(std::move(*text));
}

void send_download_progress(Channel& channel, std::uint64_t received_bytes) {
    // Unlike emit, nothing is recorded here, so a replay holds no per-chunk download progress.
    if (auto text = progress::progress_event_json_body(
            progress::ProgressEvent::DownloadProgress{received_bytes}))
        (void)channel.send(std::move(*text));
}

FetchPlan fetch_plan(FrameKind kind, std::string_view artifact, std::string_view log_target,
                     const asset_resolver::ResolveOptions& resolve,
                     const asset_resolver::DownloadOptions& download) {
    // Any kind other than Daemon gets the tunnel base, label and message.
    const bool daemon = kind == FrameKind::Daemon;
    return FetchPlan{
        .artifact = artifact,
        .base = daemon ? endpoints::daemon_installer_base : endpoints::tunnel_installer_base,
        .label = daemon ? "installer" : "CLI archive",
        .log_target = log_target,
        .no_digest_message = daemon ? "installer asset lacks sha256 digest — skipping verification"
                                    : "wizard archive lacks sha256 digest — skipping verification",
        .resolve_options = resolve,
        .download_options = download,
    };
}

Result<Fetched> fetch_artifact(const FetchPlan& plan, Channel& channel, Emitter emit_event) {
    emit_event(channel, progress::ProgressEvent::AssetResolving{std::string(plan.artifact)});
    auto health = asset_resolver::resolve(plan.base(), plan.artifact, kVersion, version::USER_AGENT,
                                          plan.resolve_options);
    if (!health)
        return health.error().labelled("resolve installer");
    emit_event(channel,
               progress::ProgressEvent::AssetResolved{health->tag, health->size, health->digest});
    // A cancel requested during the lookup stops the run before anything is staged.
    VELTARO_TRY_VOID(install_run::check_cancelled());

    emit_event(channel, progress::ProgressEvent::DownloadStarted{health->size});
    // The staging path is built from the release tag and file name the lookup returned, so it can
    // only be chosen after the lookup.
    auto staged = staging::staging_path(health->tag, health->filename);
    if (!staged)
        return staged.error().labelled("download installer");
    const std::string url = endpoints::artifact_download_url(plan.base(), health->uri);
    asset_resolver::DownloadOptions download_options = plan.download_options;
    // The announced size goes into a copy of the plan's options, so the plan itself is left
    // unchanged.
    download_options.announced_size = health->size;
    auto downloaded = asset_resolver::download(
        url, *staged, version::USER_AGENT, plan.label, install_run::CANCEL_REQUESTED,
        [&channel](std::uint64_t received) { send_download_progress(channel, received); },
        download_options);
    if (!downloaded)
        return downloaded.error().labelled("download installer");
    // The size check runs only without a digest, and an announced size of 0 gives nothing to
    // compare. E.g. with no digest, 900 of 1000 bytes staged fails as incomplete, and an
    // unreadable file counts as 0 received.
    if (!health->digest && health->size != 0) {
        const auto received = staged_size(*staged).value_or(0);
        if (received != health->size) {
            return make_error("download installer: {} incomplete: received {} of {} bytes",
                              plan.label, received, health->size);
        }
    }
    VELTARO_TRY_VOID(install_run::check_cancelled());

    // matched stays false without a digest, so DownloadVerified reports false for an unverified
    // file as well as for a mismatch.
    bool matched = false;
    if (!health->digest) {
        log::warn(plan.log_target, plan.no_digest_message, {{"tag", health->tag}});
    } else {
        auto verified = sha256_check::verify_sha256(*staged, *health->digest);
        if (!verified)
            return verified.error().labelled("sha256 verify");
        matched = *verified;
    }
    emit_event(channel, progress::ProgressEvent::DownloadVerified{matched});
    // Only a real mismatch removes the file and fails; an unverified download goes on.
    if (health->digest && !matched) {
        (void)::unlink(staged->c_str());
        return make_error("SHA256 mismatch for {} — staged file deleted; please retry",
                          utf8::display(*staged));
    }
    VELTARO_TRY_VOID(install_run::check_cancelled());
    return Fetched{std::move(*health), std::move(*staged)};
}

DoneReport finish(Channel& channel, Emitter emit_event, Enrolled enrolled, const Fetched& fetched,
                  Role role) {
    emit_event(channel,
               progress::ProgressEvent::EnrollOk{std::string(enrolled.principal_kind),
                                                 enrolled.principal_id, enrolled.tenant_id});
    emit_event(channel, progress::ProgressEvent::Done{});
    // Only the principal, tag and role are set here; flavour, paths and the install flags keep
    // their defaults for the caller to fill.
    DoneReport report;
    report.principal_kind = enrolled.principal_kind;
    report.principal_id = std::move(enrolled.principal_id);
    report.tenant_id = std::move(enrolled.tenant_id);
    report.tag = fetched.health.tag;
    report.role = role;
    return report;
}

}  // namespace veltaro::pipeline
