/*
 * Serializes ProgressEvent values as JSON objects and keeps a process-wide, mutex-guarded log of
 * events for replay. write_progress_event writes the kind name as "type", plus a "data" object
 * when the alternative has fields; a payload overload fills that object through Fields, which
 * handles commas and string escaping. record, clear_replay and replay_snapshot each take the lock
 * through LockedLog, which marks the log poisoned when an exception escapes while the lock is
 * held. replay_json turns a snapshot into a JSON array.
 */
#include "veltaro/setup_core/progress.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/format.h>

#include <array>
#include <exception>

namespace veltaro::progress {
namespace {

using E = ProgressEvent;

// kind_name indexes this array by the variant's index, so the order must match the alternatives of
// ProgressEvent::Kind; the static_assert checks only the count.
constexpr std::array<std::string_view, 20> kKindNames = {
    "Started",
    "PreflightStarted",
    "PreflightOk",
    "PreflightWarning",
    "AssetResolving",
    "AssetResolved",
    "DownloadStarted",
    "DownloadProgress",
    "DownloadVerified",
    "MsiSpawned",
    "MsiCompleted",
    "ExtractStarted",
    "ExtractDone",
    "IntegrationStarted",
    "IntegrationDone",
    "EnrollStarted",
    "EnrollOk",
    "Done",
    "Error",
    "SystemContextError",
};
static_assert(kKindNames.size() == std::variant_size_v<ProgressEvent::Kind>);

// Appends `text` (valid UTF-8) as a JSON string.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run of bytes copied unchanged
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
        }
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

// Appends `text` as a JSON string; bytes that are not valid UTF-8 are
// written as U+FFFD so the result is always valid JSON.
void append_string(std::string& out, std::string_view text) {
    if (utf8::is_valid(text)) {
        append_escaped(out, text);
    } else {
        append_escaped(out, utf8::lossy(text));
    }
}

// Writes the members of the "data" object, "," between them.
class Fields {
  public:
    explicit Fields(std::string& out) : out_(out) {}

    void text(std::string_view key, std::string_view value) {
        name(key);
        append_string(out_, value);
    }
    void number(std::string_view key, std::uint64_t value) {
        name(key);
        const fmt::format_int digits(value);
        out_.append(digits.data(), digits.size());
    }
    void number(std::string_view key, std::int32_t value) {
        name(key);
        const fmt::format_int digits(value);
        out_.append(digits.data(), digits.size());
    }
    void flag(std::string_view key, bool value) {
        name(key);
        out_.append(value ? "true" : "false");
    }
    void nullable_text(std::string_view key, const std::optional<std::string>& value) {
        if (value) {
            text(key, *value);
        } else {
            name(key);
            out_.append("null");
        }
    }

  private:
    // Every key except the first gets a leading comma, so each JSON object needs its own Fields.
    void name(std::string_view key) {
        if (!first_)
            out_.push_back(',');
        first_ = false;
        out_.push_back('"');
        out_.append(key);  // keys are fixed ASCII names, nothing to escape
        out_.append("\":");
    }

    std::string& out_;
    bool first_ = true;
};

void payload(Fields& f, const E::PreflightOk& e) {
    f.text("existing", e.existing);
}
void payload(Fields& f, const E::PreflightWarning& e) {
    f.text("message", e.message);
}
void payload(Fields& f, const E::AssetResolving& e) {
    f.text("artifact", e.artifact);
}
void payload(Fields& f, const E::AssetResolved& e) {
    f.text("tag", e.tag);
    f.number("sizeBytes", e.size_bytes);
    f.nullable_text("digest", e.digest);
}
void payload(Fields& f, const E::DownloadStarted& e) {
    f.number("totalBytes", e.total_bytes);
}
void payload(Fields& f, const E::DownloadProgress& e) {
    f.number("receivedBytes", e.received_bytes);
}
void payload(Fields& f, const E::DownloadVerified& e) {
    f.flag("sha256Match", e.sha256_match);
}
void payload(Fields& f, const E::MsiSpawned& e) {
    // Widening to uint64_t picks the unsigned number overload.
    f.number("pid", std::uint64_t{e.pid});
}
void payload(Fields& f, const E::MsiCompleted& e) {
    f.number("code", e.code);
    f.text("decoded", e.decoded);
}
void payload(Fields& f, const E::ExtractStarted& e) {
    f.text("archive", e.archive);
}
void payload(Fields& f, const E::ExtractDone& e) {
    f.text("tunnelBinary", e.tunnel_binary);
}
void payload(Fields& f, const E::IntegrationDone& e) {
    f.flag("pathUpdated", e.path_updated);
    f.flag("shortcutCreated", e.shortcut_created);
}
void payload(Fields& f, const E::EnrollOk& e) {
    f.text("principalKind", e.principal_kind);
    f.text("principalId", e.principal_id);
    f.text("tenantId", e.tenant_id);
}
void payload(Fields& f, const E::Error& e) {
    f.text("step", e.step);
    f.text("message", e.message);
}
void payload(Fields& f, const E::SystemContextError& e) {
    f.text("stage", e.stage);
    f.text("message", e.message);
    f.text("hint", e.hint);
}

}  // namespace

std::string_view ProgressEvent::kind_name() const {
    return kKindNames[kind.index()];
}

// For a DownloadStarted event with 10 total bytes, this appends
// {"type":"DownloadStarted","data":{"totalBytes":10}}; an empty alternative gets only its "type".
// Nothing in this function fails.
Result<void> write_progress_event(std::string& out, const ProgressEvent& event) {
    out.append("{\"type\":\"");
    out.append(event.kind_name());  // fixed ASCII names
    out.push_back('"');
    std::visit(
        [&out](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            // Alternatives without members get no "data" member, so every non-empty alternative
            // needs a payload overload.
            if constexpr (!std::is_empty_v<K>) {
                out.append(",\"data\":{");
                Fields fields(out);
                payload(fields, k);
                out.push_back('}');
            }
        },
        event.kind);
    out.push_back('}');
    return {};
}

Result<std::string> progress_event_to_json(ProgressEvent event) {
    std::string out;
    VELTARO_TRY_VOID(write_progress_event(out, event));
    return out;
}

Result<std::string> progress_event_json_body(ProgressEvent event) {
    return progress_event_to_json(std::move(event));
}

// Holds the log's lock for one operation. When an exception leaves the
// region, the log is marked poisoned before the lock is released.
class LockedLog {
  public:
    // The count of in-flight exceptions is taken at construction, so only an exception thrown
    // while this lock is held raises the count seen by the destructor.
    explicit LockedLog(ReplayLog& log)
        : log_(log), lock_(log.mutex_), exceptions_(std::uncaught_exceptions()) {}
    // The destructor body runs before lock_ is destroyed, so poisoned_ is set while the mutex is
    // still held.
    ~LockedLog() {
        if (std::uncaught_exceptions() > exceptions_)
            log_.poisoned_.store(true);
    }
    LockedLog(const LockedLog&) = delete;
    LockedLog& operator=(const LockedLog&) = delete;

    std::vector<ProgressEvent>& events() { return log_.events_; }
    bool poisoned() const { return log_.poisoned_.load(); }

  private:
    ReplayLog& log_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

ReplayLog& replay_log() {
    // Leaked on purpose: an install thread may still record while the
    // process leaves.
    static ReplayLog* const log = new ReplayLog();
    return *log;
}

void record(ReplayLog& log, ProgressEvent event) {
    // DownloadProgress events are dropped before locking, so the log never holds per-chunk
    // progress.
    if (event.is<ProgressEvent::DownloadProgress>())
        return;
    LockedLog locked(log);
    // poisoned_ is not cleared here, so every later record logs this warning again, then still
    // appends.
    if (locked.poisoned())
        log::warn("wizard_shared::progress", "replay log mutex poisoned; recovering");
    locked.events().push_back(std::move(event));
}

void clear_replay(ReplayLog& log) {
    LockedLog locked(log);
    locked.events().clear();
}

std::vector<ProgressEvent> replay_snapshot(ReplayLog& log) {
    LockedLog locked(log);
    // The events are copied while the lock is held, so the caller gets a consistent snapshot.
    return locked.events();
}

// Two events give "[{...},{...}]", and no events give "[]". A failure from write_progress_event is
// returned, and the partial text is dropped.
Result<std::string> replay_json(const std::vector<ProgressEvent>& events) {
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0)
            out.push_back(',');
        VELTARO_TRY_VOID(write_progress_event(out, events[i]));
    }
    out.push_back(']');
    return out;
}

namespace test_hooks {
// body runs with the lock held; an exception from body propagates and leaves the log poisoned.
void with_lock_held(ReplayLog& log, const std::function<void()>& body) {
    LockedLog locked(log);
    body();
}
}  // namespace test_hooks

}  // namespace veltaro::progress
