#pragma once
// Progress events of an install run, their wire form and the replay log.
//
// A `ProgressEvent` is one step report; its wire form is one compact JSON
// object, {"type":"<Kind>"} for the five kinds without payload and
// {"type":"<Kind>","data":{...}} with the payload fields in their fixed
// order for the others:
//
//     {"type":"Started"}
//     {"type":"AssetResolved","data":{"tag":"v1","sizeBytes":12,"digest":null}}
//
// Strings are escaped with \" \\ \b \f \n \r \t and \u00xx (lower-case hex)
// for the other characters below 0x20; everything else, non-ASCII included,
// is written as raw UTF-8 (bytes that are not valid UTF-8 become U+FFFD).
//
// The replay log (`progress::replay_log`) is the process-wide list of the
// events of the current run, except `DownloadProgress`, so that a page that
// attaches late can catch up. It is guarded by one lock, created on first
// use and never destroyed.

#include "veltaro/base/error.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltaro::progress {

// One step report. The kinds, in their fixed order (the variant index):
struct ProgressEvent {
    struct Started {};
    struct PreflightStarted {};
    struct PreflightOk {
        std::string existing;
    };
    struct PreflightWarning {
        std::string message;
    };
    struct AssetResolving {
        std::string artifact;
    };
    struct AssetResolved {
        std::string tag;
        std::uint64_t size_bytes = 0;
        std::optional<std::string> digest;  // written as null when absent
    };
    struct DownloadStarted {
        std::uint64_t total_bytes = 0;
    };
    struct DownloadProgress {
        std::uint64_t received_bytes = 0;
    };
    struct DownloadVerified {
        bool sha256_match = false;
    };
    struct MsiSpawned {
        std::uint32_t pid = 0;
    };
    struct MsiCompleted {
        std::int32_t code = 0;
        std::string decoded;
    };
    struct ExtractStarted {
        std::string archive;
    };
    struct ExtractDone {
        std::string tunnel_binary;
    };
    struct IntegrationStarted {};
    struct IntegrationDone {
        bool path_updated = false;
        bool shortcut_created = false;
    };
    struct EnrollStarted {};
    struct EnrollOk {
        std::string principal_kind;
        std::string principal_id;
        std::string tenant_id;
    };
    struct Done {};
    struct Error {
        std::string step;
        std::string message;
    };
    struct SystemContextError {
        std::string stage;
        std::string message;
        std::string hint;
    };

    using Kind =
        std::variant<Started, PreflightStarted, PreflightOk, PreflightWarning, AssetResolving,
                     AssetResolved, DownloadStarted, DownloadProgress, DownloadVerified, MsiSpawned,
                     MsiCompleted, ExtractStarted, ExtractDone, IntegrationStarted, IntegrationDone,
                     EnrollStarted, EnrollOk, Done, Error, SystemContextError>;

    Kind kind;

    // Any of the kinds above converts to an event.
    template <typename K, typename = std::enable_if_t<std::is_constructible_v<Kind, K&&>>>
    ProgressEvent(K&& k) : kind(std::forward<K>(k)) {}

    // Copies are deep: every text is owned by the event.
    ProgressEvent(const ProgressEvent&) = default;
    ProgressEvent(ProgressEvent&&) noexcept = default;
    ProgressEvent& operator=(const ProgressEvent&) = default;
    ProgressEvent& operator=(ProgressEvent&&) noexcept = default;

    // The kind's name as the wire form writes it ("Started", "DownloadProgress").
    std::string_view kind_name() const;

    template <typename K>
    bool is() const {
        return std::holds_alternative<K>(kind);
    }
};

// Appends the JSON text of `event` to `out`. Cannot fail with these
// records; the result keeps the error case for the callers' sake.
Result<void> write_progress_event(std::string& out, const ProgressEvent& event);

// The JSON text of `event` in a new buffer: the body the emit steps send on
// the progress channel.
Result<std::string> progress_event_to_json(ProgressEvent event);

// The same text under the name the download step uses for its
// `DownloadProgress` messages.
Result<std::string> progress_event_json_body(ProgressEvent event);

// The process-wide list of the recorded events of the current run, oldest
// first, with its lock and its poisoned mark. Use `replay_log()`; a log of
// its own is only for tests.
class ReplayLog {
  public:
    ReplayLog() = default;
    ReplayLog(const ReplayLog&) = delete;
    ReplayLog& operator=(const ReplayLog&) = delete;

    // True once an exception has left a region that held the lock (an
    // allocation failure while appending or copying); never cleared.
    bool poisoned() const { return poisoned_.load(); }

  private:
    friend class LockedLog;

    std::mutex mutex_;
    std::vector<ProgressEvent> events_;
    std::atomic<bool> poisoned_{false};
};

// The process-wide log, created empty on the first call from any thread and
// never destroyed.
ReplayLog& replay_log();

// Appends `event` at the end of the log. A `DownloadProgress` is dropped at
// once, without taking the lock. When the log is poisoned, logs the WARN
// "replay log mutex poisoned; recovering" (target wizard_shared::progress)
// while holding the lock, then appends all the same.
void record(ReplayLog& log, ProgressEvent event);

// Empties the log, poisoned or not. Logs nothing.
void clear_replay(ReplayLog& log);

// A copy of the log's events in order, poisoned or not. Logs nothing.
std::vector<ProgressEvent> replay_snapshot(ReplayLog& log);

// The answer of the replay command: "[", each event's JSON text separated
// by ",", "]"; an empty list is "[]".
Result<std::string> replay_json(const std::vector<ProgressEvent>& events);

namespace test_hooks {
// Runs `body` while holding the log's lock, as record / clear / snapshot
// do; an exception leaving `body` poisons the log and is rethrown.
void with_lock_held(ReplayLog& log, const std::function<void()>& body);
}  // namespace test_hooks

}  // namespace veltaro::progress
