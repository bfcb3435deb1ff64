#pragma once
// The installer-health lookup, which tells what release artifact to fetch,
// and the streamed download of that artifact into its staging file.
//
// Each call builds its own HTTP client for its one request (veltaro::http:
// http and https only, TLS always verified, proxies from the environment)
// and drops it afterwards; nothing is kept between calls and nothing is
// logged.

#include "veltaro/base/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::asset_resolver {

// The installer endpoint's description of one downloadable artifact.
struct ArtifactHealth {
    std::string tag;         // release tag; a folder of the staging path
    std::string target;      // platform or flavour (also read as "flavour" or "platform")
    std::string filename;    // last component of the staging path
    std::uint64_t size = 0;  // announced size in bytes; 0: none announced
    std::optional<std::string> digest;  // SHA-256, 64 hex digits, maybe "sha256:" first
    std::string uri;                    // location relative to the server origin

    friend bool operator==(const ArtifactHealth&, const ArtifactHealth&) = default;
};

// Reads `body` as an ArtifactHealth: a JSON object (exact keys, unknown keys
// skipped, each field at most once, "target" under any of its three names,
// "digest" missing or null for none, the others required) or an array of
// exactly six values in field order. Only white space may follow. Fails
// with the record reader's message ("missing field `tag` at line 1 column
// 2", "duplicate field `target` at ...").
Result<ArtifactHealth> artifact_health_from_json(std::string_view body);

// The time limit of a health lookup: connecting, sending and receiving the
// whole answer.
inline constexpr std::chrono::milliseconds kResolveTimeout = std::chrono::seconds(30);
// The time limit of a download, body included.
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::seconds(900);

struct ResolveOptions {
    std::chrono::milliseconds timeout = kResolveTimeout;
};

struct DownloadOptions {
    std::chrono::milliseconds timeout = kDownloadTimeout;
    // The size the installer-health answer announced (ArtifactHealth::size);
    // 0 announces none.
    std::uint64_t announced_size = 0;
};

// GETs "{base}/{artifact}/health?version={version}" (plain concatenation,
// nothing escaped) with `user_agent` and reads the answer, whatever its
// content type, as an ArtifactHealth. Redirects are followed (at most 10).
// Fails with, as the outermost message:
//  - "building the HTTP client" when the client can't be set up;
//  - "GET {url}" when no response head arrives (bad URL, refused
//    connection, TLS failure, time-out before the head);
//  - "installer-health GET {url} returned {status}" ("404 Not Found") for a
//    status outside 200-299;
//  - "installer-health answer is larger than 1 MiB" for a 2xx answer whose
//    body goes past http::kMaxAnswerBytes (the transfer ends there);
//  - "parsing installer-health JSON" when the body can't be read (time-out
//    included) or is not an ArtifactHealth.
Result<ArtifactHealth> resolve(std::string_view base, std::string_view artifact,
                               std::string_view version, std::string_view user_agent,
                               const ResolveOptions& options = {});

// Receives the running total of bytes written to the staging file.
using ProgressFn = std::function<void(std::uint64_t received_bytes)>;

// Streams `url` into the file `dest`, in this order:
//  1. creates the folders above `dest` (staging::prepare_parent: the
//     staging area's folders private, others like "mkdir -p");
//  2. GETs `url` with `user_agent` (redirects followed, at most 10);
//  3. on a 2xx head, creates or truncates `dest` (O_NOFOLLOW, mode 0666
//     before the file-creation mask); on any other status no file is made;
//  4. for each body chunk as it arrives: reads `cancel` (a set flag ends the
//     download, this chunk unwritten, even when a read error arrived
//     instead of a chunk), then writes the whole chunk, then calls
//     `progress` with the total written so far;
//  5. flushes and closes the file (not forced to stable storage).
// While nothing arrives, `cancel` is also read about once a second, once
// the transfer has been quiet for half a second (no head and no chunk since
// the request or the last chunk): a set flag then ends the download at once
// with the same outcome, whether the server stalls mid-body (the file holds
// every chunk written before) or before its head (no file is made). So a
// cancellation takes effect within about two seconds instead of at the
// time-out. While chunks keep arriving the flag is still read at the next
// chunk, as in step 4, and a flag set after the last chunk of a body that
// then ends at once lets the download succeed.
// Chunks pass through a 1 MiB write buffer, which is handed to the system
// when it fills and whenever the download ends, failed or not, so the file
// holds every chunk written before a failure or a cancellation (a body past
// its announced size aside, below).
// When `options.announced_size` is above 0, a chunk that would take the
// total past it ends the download at once, unwritten: the staging file is
// removed, so it never holds more than the announced size. A shorter body
// is not refused here (the digest, or the caller's size check, finds it);
// the Content-Length is never compared with what arrives. A body of zero
// bytes gives an empty file and no progress call. Whatever was written
// stays on any other failure. `label` names the artifact in the messages.
// `progress` may be empty.
//
// Fails with, as the outermost message: what prepare_parent fails with
// ("creating staging dir {}", "unsafe staging dir {}: ..."); "building the
// HTTP client"; "GET {url}" (no response head, or a followed redirect whose
// body went past http::kMaxAnswerBytes); "{label} GET {url} returned
// {status}"; "{label} GET {url} sent more than the announced {size} bytes";
// "creating staging file {dest}"; "download cancelled"; "reading
// {label} chunk" (a read error, the time-out included); "writing staging
// file {dest}" (a failed write or one that makes no progress, noticed when
// the buffer is handed over); "flushing staging file" (the final flush).
Result<void> download(std::string_view url, const std::filesystem::path& dest,
                      std::string_view user_agent, std::string_view label,
                      const std::atomic<bool>& cancel, const ProgressFn& progress,
                      const DownloadOptions& options = {});

}  // namespace veltaro::asset_resolver
