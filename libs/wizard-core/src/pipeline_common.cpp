#include "pipeline_common.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/base/version.hpp"
#include "veltaro/setup_core/sha256_check.hpp"
#include "veltaro/setup_core/staging.hpp"
#include "veltaro/wizard_core/endpoints.hpp"
#include "veltaro/wizard_core/process_flags.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>

namespace veltaro::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersion = "latest";

// The whole chain of `error` for a log line, each message cut to an
// excerpt: a message may quote what a server sent.
std::string causes_text(const Error& error) {
    std::string out;
    for (const std::string& message : error.chain()) {
        if (!out.empty())
            out += ": ";
        out += excerpt(message);
    }
    return out;
}

// The size of the staged file, or nothing when it can't be read.
std::optional<std::uint64_t> staged_size(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<void> check_cancelled() {
    if (CANCEL_REQUESTED.load())
        return Error("install cancelled by operator");
    return {};
}

void emit(Channel& channel, ProgressEvent event) {
    progress::record(progress::replay_log(), event);
    if (auto text = progress_event_to_json(std::move(event)))
        (void)channel.send(std::move(*text));
}

void send_download_progress(Channel& channel, std::uint64_t received_bytes) {
    if (auto text = progress_event_json_body(ProgressEvent::DownloadProgress{received_bytes}))
        (void)channel.send(std::move(*text));
}

Result<DoneReport> framed_run(FrameKind kind, std::string_view log_target, Channel& channel,
                              Emitter emit_event, const std::function<Result<DoneReport>()>& run) {
    const bool daemon = kind == FrameKind::Daemon;
    INSTALL_IN_FLIGHT.exchange(true);
    CANCEL_REQUESTED.exchange(false);
    if (daemon)
        MSI_PID.exchange(0);
    progress::clear_replay(progress::replay_log());

    Result<DoneReport> result = run();

    INSTALL_IN_FLIGHT.exchange(false);
    if (daemon)
        MSI_PID.exchange(0);
    if (!result) {
        log::error(log_target, "install failed", {{"error", causes_text(result.error())}});
        emit_event(channel, ProgressEvent::Error{"install", result.error().text()});
    }
    return result;
}

Result<Fetched> fetch_artifact(const FetchPlan& plan, Channel& channel, Emitter emit_event) {
    emit_event(channel, ProgressEvent::AssetResolving{std::string(plan.artifact)});
    auto health = asset_resolver::resolve(plan.base(), plan.artifact, kVersion, version::USER_AGENT,
                                          plan.resolve_options);
    if (!health)
        return health.error().labelled("resolve installer");
    emit_event(channel, ProgressEvent::AssetResolved{health->tag, health->size, health->digest});
    VELTARO_TRY_VOID(check_cancelled());

    emit_event(channel, ProgressEvent::DownloadStarted{health->size});
    auto staged = staging::staging_path(health->tag, health->filename);
    if (!staged)
        return staged.error().labelled("download installer");
    const std::string url = artifact_download_url(plan.base(), health->uri);
    asset_resolver::DownloadOptions download_options = plan.download_options;
    download_options.announced_size = health->size;
    auto downloaded = asset_resolver::download(
        url, *staged, version::USER_AGENT, plan.label, CANCEL_REQUESTED,
        [&channel](std::uint64_t received) { send_download_progress(channel, received); },
        download_options);
    if (!downloaded)
        return downloaded.error().labelled("download installer");
    if (!health->digest && health->size != 0) {
        const auto received = staged_size(*staged).value_or(0);
        if (received != health->size) {
            return make_error("download installer: {} incomplete: received {} of {} bytes",
                              plan.label, received, health->size);
        }
    }
    VELTARO_TRY_VOID(check_cancelled());

    bool matched = false;
    if (!health->digest) {
        log::warn(plan.log_target, plan.no_digest_message, {{"tag", health->tag}});
    } else {
        auto verified = verify_sha256(*staged, *health->digest);
        if (!verified)
            return verified.error().labelled("sha256 verify");
        matched = *verified;
    }
    emit_event(channel, ProgressEvent::DownloadVerified{matched});
    if (health->digest && !matched) {
        (void)::unlink(staged->c_str());
        return make_error("SHA256 mismatch for {} — staged file deleted; please retry",
                          utf8::display(*staged));
    }
    VELTARO_TRY_VOID(check_cancelled());
    return Fetched{std::move(*health), std::move(*staged)};
}

}  // namespace veltaro::pipeline
