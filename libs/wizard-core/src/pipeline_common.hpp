#pragma once
// What both install pipelines share: emitting an event, the fetch of an
// artifact (lookup, staging path, download, digest), whose events and cancel
// checks stand in the same order in both pipelines, and the end of a
// successful run (the last events and the report). The frame around a run
// is install_run's.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/asset_resolver.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/wizard_core/install_run.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace veltaro::pipeline {

using install_run::Emitter;
using install_run::FrameKind;

// Records a copy of `event` in the replay log, then sends its wire form on
// `channel`; a failure to write or send is ignored.
void emit(Channel& channel, progress::ProgressEvent event);

// Sends a DownloadProgress straight to `channel`, never into the replay
// log; failures ignored.
void send_download_progress(Channel& channel, std::uint64_t received_bytes);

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

// The plan of `kind`'s fetch of `artifact`, its WARN line from `log_target`:
// the tunnel client fetches its "CLI archive" from the tunnel installer base
// ("wizard archive lacks sha256 digest — skipping verification" without a
// digest), the daemon its "installer" from the daemon installer base
// ("installer asset lacks sha256 digest — skipping verification").
FetchPlan fetch_plan(FrameKind kind, std::string_view artifact, std::string_view log_target,
                     const asset_resolver::ResolveOptions& resolve,
                     const asset_resolver::DownloadOptions& download);

struct Fetched {
    asset_resolver::ArtifactHealth health;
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

// Who the enrollment made this machine.
struct Enrolled {
    std::string_view principal_kind;  // "tunnel_client" or "agent"
    std::string principal_id;
    std::string tenant_id;
};

// The end of a run whose every step succeeded: EnrollOk {principal kind,
// id, tenant}, then Done, both through `emit`; answers the report with the
// principal, the fetched release's tag and `role`, for the pipeline to
// complete with what only it knows.
DoneReport finish(Channel& channel, Emitter emit, Enrolled enrolled, const Fetched& fetched,
                  Role role);

}  // namespace veltaro::pipeline
