/*
 * Sends log events from the program and from GLib to a coloured standard-output spdlog logger,
 * filtered by directives read from SPDLOG_LEVEL. Every event is also copied to each live Capture,
 * regardless of the filter. `install` builds the Installed state once, publishes it through an
 * atomic pointer and then redirects GLib's writer to `forward_glib`. `emit` and `enabled` read
 * that pointer without locking, so before install only captures see events. Captures register in a
 * never-destroyed, mutex-guarded registry whose atomic count lets emit skip the lock when none
 * exist.
 */
#include "veltaro/base/log.hpp"

#include <glib.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <atomic>
#include <mutex>

#include "log_line.hpp"
#include "veltaro/base/env.hpp"
#include "veltaro/base/utf8.hpp"

namespace veltaro::log {

namespace {

// What `install` sets up; created once and never destroyed, so that threads
// still logging while the process exits can't meet a destroyed logger.
struct Installed {
    // Read from the environment at install time and not changed afterwards, since the published
    // state is const.
    Filter filter;
    // Lowest level a GLib message must reach to be forwarded; empty when every directive is off,
    // which drops all GLib output.
    std::optional<Level> glib_cap;
    std::shared_ptr<spdlog::logger> logger;
};

// Set by the first install call even when that call then fails, so the logger is built at most
// once.
std::atomic<bool> g_install_claimed{false};
// Stored with release ordering only after the Installed state is complete; readers load it with
// acquire and see either null or a fully built state.
std::atomic<const Installed*> g_installed{nullptr};

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
    }
    // Reached only for a value outside the enumerators.
    return spdlog::level::err;
}

// Reads a level name into `level` (nullopt for "off"); false when `text`
// names no level.
bool parse_level(std::string_view text, std::optional<Level>& level) {
    // Matching is case-insensitive through ascii_lower, so "WARN" and "Warn" both read as Warn.
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error},
    };
    std::string lower = utf8::ascii_lower(text);
    for (const auto& [name, value] : kNames) {
        if (lower == name) {
            level = value;
            return true;
        }
    }
    if (lower == "off") {
        level.reset();
        return true;
    }
    return false;
}

// Returns an empty view for text made only of blanks, which the directive parser then skips.
std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// An empty directive target covers every target. Otherwise it must match whole leading path
// segments: "net" covers "net" and "net::http" but not "network".
bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty())
        return true;
    if (target.substr(0, directive_target.size()) != directive_target)
        return false;
    std::string_view rest = target.substr(directive_target.size());
    return rest.empty() || rest.substr(0, 2) == "::";
}

// The event form of a GLib log level.
Level from_glib(GLogLevelFlags flags) {
    // ERROR and CRITICAL both map to Error; DEBUG, and any flags not matched above, map to Debug.
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return Level::Error;
    if (flags & G_LOG_LEVEL_WARNING)
        return Level::Warn;
    if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        return Level::Info;
    return Level::Debug;
}

// Set as GLib's writer only after g_installed is published. It reports every message as handled,
// so GLib prints nothing itself even when the message is dropped here.
GLogWriterOutput forward_glib(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer /*user_data*/) {
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    Level level = from_glib(flags);
    // The cap is the filter's most verbose level, so a GLib message passes here whenever some
    // directive could show it; emit then applies the filter with the GLib domain as the target.
    if (installed == nullptr || !installed->glib_cap || level < *installed->glib_cap) {
        return G_LOG_WRITER_HANDLED;
    }
    std::string_view message;
    std::string_view domain;
    for (gsize i = 0; i < count; ++i) {
        const GLogField& f = fields[i];
        if (f.value == nullptr)
            continue;
        const char* value = static_cast<const char*>(f.value);
        // A negative length marks a NUL-terminated value, as GLib defines for its log fields.
        std::string_view text = f.length < 0
                                    ? std::string_view(value)
                                    : std::string_view(value, static_cast<std::size_t>(f.length));
        if (std::string_view(f.key) == "MESSAGE")
            message = text;
        if (std::string_view(f.key) == "GLIB_DOMAIN")
            domain = text;
    }
    // Messages without a domain use the target "glib".
    emit(level, domain.empty() ? std::string_view("glib") : domain, message);
    return G_LOG_WRITER_HANDLED;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "trace";
        case Level::Debug:
            return "debug";
        case Level::Info:
            return "info";
        case Level::Warn:
            return "warn";
        case Level::Error:
            return "error";
    }
    return "error";
}

// ---- filter ---------------------------------------------------------------

Result<Filter> Filter::parse(std::string_view directives) {
    // Directives are separated by commas; each is either a bare level for all targets or
    // target=level, with blanks around each part ignored. Example: "warn, net::http = trace" gives
    // a global warn plus trace for net::http. Empty entries, as in "info,,", are skipped.
    Filter filter;
    while (true) {
        auto comma = directives.find(',');
        std::string_view entry = trim_blanks(directives.substr(0, comma));
        if (!entry.empty()) {
            auto bad = [&] { return make_error("invalid log directive `{}`", utf8::lossy(entry)); };
            Directive directive;
            std::string_view level_text = entry;
            if (auto eq = entry.find('='); eq != std::string_view::npos) {
                directive.target = std::string(trim_blanks(entry.substr(0, eq)));
                level_text = trim_blanks(entry.substr(eq + 1));
                // "=debug", with nothing before the '=', is rejected rather than read as a global
                // directive.
                if (directive.target.empty())
                    return bad();
            }
            if (!parse_level(level_text, directive.level))
                return bad();
            filter.directives_.push_back(std::move(directive));
        }
        if (comma == std::string_view::npos)
            break;
        directives.remove_prefix(comma + 1);
    }
    return filter;
}

Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back(Directive{"", Level::Info});
    return filter;
}

// Falls back to info for all targets both when SPDLOG_LEVEL is unset and when it fails to parse;
// the parse error itself is dropped.
Filter Filter::from_env() {
    auto value = env::text("SPDLOG_LEVEL");
    if (!value)
        return info();
    auto parsed = parse(*value);
    if (!parsed)
        return info();
    return std::move(parsed).value();
}

// The covering directive with the longest target decides, and on equal length the later one wins
// because of >=. With "info,net=debug,net=off", a net::http event is dropped. If no directive
// covers the target, or the deciding one is off, nothing is allowed.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (!covers(directive.target, target))
            continue;
        if (best == nullptr || directive.target.size() >= best->target.size())
            best = &directive;
    }
    return best != nullptr && best->level.has_value() && level >= *best->level;
}

// Picks the lowest level named by any directive that is not off; empty when all are off or there
// are none.
std::optional<Level> Filter::most_verbose() const {
    std::optional<Level> most;
    for (const auto& directive : directives_) {
        if (directive.level && (!most || *directive.level < *most))
            most = directive.level;
    }
    return most;
}

// ---- captures -------------------------------------------------------------

struct CaptureRegistry {
    // Guards both the list of captures and each capture's events_.
    std::mutex mutex;
    std::vector<Capture*> captures;
    // Mirrors the list size, so emit and enabled can check for captures without taking the mutex.
    std::atomic<int> count{0};

    static CaptureRegistry& get() {
        // Stays usable while other statics are destroyed at exit.
        static auto* registry = new CaptureRegistry;  // never destroyed
        return *registry;
    }

    void record(Level level, std::string_view target, std::string_view message,
                std::span<const Field> fields) {
        std::lock_guard lock(mutex);
        // Checked again under the lock, since the count emit read beforehand may already be stale.
        if (captures.empty())
            return;
        Event event{level, std::string(target), std::string(message), {}};
        for (const auto& field : fields) {
            // Absent fields are left out of the event.
            if (field.value.absent())
                continue;
            CapturedField copy{std::string(field.name), {}};
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    // Borrowed string views become owned strings, since the event outlives the
                    // emit call.
                    if constexpr (std::is_same_v<T, std::string_view>) {
                        copy.value = std::string(v);
                    } else if constexpr (!std::is_same_v<T, std::monostate>) {
                        copy.value = v;
                    }
                },
                field.value.get());
            event.fields.push_back(std::move(copy));
        }
        // One event is built and copied to each live capture.
        for (Capture* capture : captures)
            capture->events_.push_back(event);
    }
};

Capture::Capture() {
    auto& registry = CaptureRegistry::get();
    std::lock_guard lock(registry.mutex);
    registry.captures.push_back(this);
    registry.count.fetch_add(1);
}

Capture::~Capture() {
    auto& registry = CaptureRegistry::get();
    std::lock_guard lock(registry.mutex);
    // Unregisters under the lock before the capture goes away, so record never writes into a
    // destroyed capture.
    std::erase(registry.captures, this);
    registry.count.fetch_sub(1);
}

std::vector<Event> Capture::events() const {
    auto& registry = CaptureRegistry::get();
    std::lock_guard lock(registry.mutex);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // logging.
    return events_;
}

// Strings come back as they are, booleans as "true" or "false", and other values through
// std::to_string.
std::string CapturedField::text() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "true" : "false";
            } else {
                return std::to_string(v);
            }
        },
        value);
}

// Returns the first field with this name, or null.
const CapturedField* Event::field(std::string_view name) const {
    for (const auto& f : fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

std::optional<std::string> Event::field_text(std::string_view name) const {
    const CapturedField* f = field(name);
    if (f == nullptr)
        return std::nullopt;
    return f->text();
}

// ---- emitting -------------------------------------------------------------

bool enabled(Level level, std::string_view target) {
    // Any live capture makes every level enabled, so callers still build events that captures
    // record even when the filter would drop them.
    if (CaptureRegistry::get().count.load() > 0)
        return true;
    const Installed* installed = g_installed.load(std::memory_order_acquire);
    return installed != nullptr && installed->filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    std::span<const Field> field_span(fields.begin(), fields.size());
    auto& registry = CaptureRegistry::get();
    // Captures get each event before, and regardless of, the filter.
    if (registry.count.load() > 0)
        registry.record(level, target, message, field_span);

    const Installed* installed = g_installed.load(std::memory_order_acquire);
    if (installed == nullptr || !installed->filter.allows(level, target))
        return;
    // Message and fields are rendered into one line only after the filter passes.
    std::string line = render_line(message, field_span);
    installed->logger->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

bool install() {
    // Only the first caller goes on; every later call returns false and changes nothing.
    if (g_install_claimed.exchange(true))
        return false;

    auto installed = std::make_unique<Installed>();
    installed->filter = Filter::from_env();
    installed->glib_cap = installed->filter.most_verbose();
    auto no_color = env::text("NO_COLOR");
    // Colour is on unless NO_COLOR is set to a non-empty value.
    bool colours = !no_color || no_color->empty();
    try {
        auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            colours ? spdlog::color_mode::always : spdlog::color_mode::never);
        installed->logger = std::make_shared<spdlog::logger>("veltaro", std::move(sink));
        installed->logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
        // The logger itself passes every level, leaving all filtering to Filter in emit.
        installed->logger->set_level(spdlog::level::trace);
        // A failing write must not turn into a message on standard error.
        installed->logger->set_error_handler([](const std::string&) {});
    } catch (...) {
        // g_install_claimed stays set, so no later call can retry.
        return false;  // logging stays off; start-up goes on
    }
    // Ownership leaves the unique_ptr here, and the state is never freed.
    g_installed.store(installed.release(), std::memory_order_release);
    // Set after publishing, so forward_glib finds the state from its first call.
    g_log_set_writer_func(forward_glib, nullptr, nullptr);
    return true;
}

}  // namespace veltaro::log
