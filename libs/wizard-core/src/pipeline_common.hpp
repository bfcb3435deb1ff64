#pragma once
// What both install pipelines share: the frame around a run (process-wide
// flags, replay log, the final Error event), emitting an event, and the
// fetch of an artifact (lookup, staging path, download, digest), whose
// events and cancel checks stand in the same order in both pipelines.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace veltaro::pipeline {

// "install cancelled by operator" when CANCEL_REQUESTED is set.
Result<void> check_cancelled();

// Records a copy of `event` in the replay log, then sends its wire form on
// `channel`; a failure to write or send is ignored.
void emit(Channel& channel, ProgressEvent event);

// Sends a DownloadProgress straight to `channel`, never into the replay
// log; failures ignored.
void send_download_progress(Channel& channel, std::uint64_t received_bytes);

enum class FrameKind { Tunnel, Daemon };

using Emitter = void (*)(Channel&, ProgressEvent);

// Runs `run` inside the install frame: INSTALL_IN_FLIGHT true, CANCEL_REQUESTED
// false, (daemon) MSI_PID 0, the replay log emptied; then, as soon as the
// run ends, INSTALL_IN_FLIGHT false and (daemon) MSI_PID 0; on failure the
// ERROR line "install failed" from `log_target`, whose field `error` holds
// the whole chain of causes (each message cut to an excerpt), then the
// Error event {step "install", message = the failure text} through `emit`.
// The chain never holds a secret: the steps redact what could carry one.
Result<DoneReport> framed_run(FrameKind kind, std::string_view log_target, Channel& channel,
                              Emitter emit, const std::function<Result<DoneReport>()>& run);

// How one pipeline fetches its artifact.
struct FetchPlan {
    std::string_view artifact;           // artifact name of the lookup
    std::function<std::string()> base;   // the installer base, asked twice
    std::string_view label;              // "CLI archive" or "installer"
    std::string_view log_target;         // of the no-digest WARN line
    std::string_view no_digest_message;  // its message
    asset_resolver::ResolveOptions resolve_options{};
    asset_resolver::DownloadOptions download_options{};
};

struct Fetched {
    ArtifactHealth health;
    std::filesystem::path staged;
};

// AssetResolving, lookup ("resolve installer: {}"), AssetResolved, check,
// DownloadStarted, staging path and download ("download installer: {}"),
// check, digest rule ("sha256 verify: {}"), DownloadVerified, on a mismatch
// the staged file removed and "SHA256 mismatch for {} — staged file deleted;
// please retry", check.
//
// The download is given the announced size (when above 0), so a body longer
// than announced ends it and leaves no staged file, digest or not.
// Without a digest the download can't be verified: the WARN line is logged,
// DownloadVerified carries false, and the announced size is the one check
// left, so a shorter staged file (unless the size announced is 0) fails as
// "download installer: {label} incomplete: received {} of {} bytes".
Result<Fetched> fetch_artifact(const FetchPlan& plan, Channel& channel, Emitter emit);

}  // namespace veltaro::pipeline
