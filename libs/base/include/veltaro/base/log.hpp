#pragma once
// Structured logging.
//
// Every event has a level, a target (the module path it comes from, such as
// "dirodazi::updater"), a message and named fields:
//
//     log::warn("dirodazi::updater", "update install: wait failed",
//               {{"bin", bin}, {"error", error.text()}});
//
// Once `install` has run, each event that the filter lets through is one
// line on standard output (never standard error), flushed at once:
//
//     [2024-05-01 12:00:00.123] [warning] update install: wait failed bin="apt-get" error="..."
//
// that is the local time, the level, the message, then each field as
// name=value separated by blanks. String values are written in double
// quotes with `"`, `\`, newline, carriage return and tab escaped as \" \\ \n
// \r \t and any other control character as \u{XX} (hexadecimal); bytes that
// are not valid UTF-8 are shown as U+FFFD. Integers are written in decimal
// and booleans as true / false, without quotes. Control characters in the
// message are escaped the same way, so an event is always one line. The
// target is never shown, nor thread or source location. The level is in
// colour unless `NO_COLOR` is set to a non-empty text, whether or not
// standard output is a terminal.
//
// The filter comes from `SPDLOG_LEVEL`: directives separated by ",", each
// either a level or "target=level". Levels are trace, debug, info, warn,
// error and off (ASCII case ignored). A target directive applies to the
// target itself and to every target below it at a "::" boundary
// ("dirodazi" covers "dirodazi::updater" but not "dirodazi2"); of the
// directives that apply, the one with the longest target wins, a bare level
// applying to every target with the lowest precedence (and of equal ones
// the last). An event passes when its level is at least the winning
// directive's; with no directive applying it does not pass. Blanks around
// a directive and empty directives are ignored. When the variable is unset,
// not valid UTF-8, or holds one directive that doesn't parse, the filter
// is "info"; when it is set but holds no directive, nothing passes.
//
// Before `install`, events go nowhere (except to active captures).

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "veltaro/base/error.hpp"

namespace veltaro::log {

// Levels from the most verbose to the most severe.
enum class Level { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn" or "error".
std::string_view level_name(Level level);

// The value of one field. It refers to the caller's data without copying,
// so it is cheap to build and only valid during the call it is passed to.
// An empty optional makes an absent value: the field is left out.
class Value {
  public:
    using Variant =
        std::variant<std::monostate, std::string_view, std::int64_t, std::uint64_t, bool>;

    Value(std::string_view text) : v_(text) {}
    Value(const std::string& text) : v_(std::string_view(text)) {}
    Value(const char* text) : v_(std::string_view(text != nullptr ? text : "")) {}
    Value(const std::filesystem::path& path) : v_(std::string_view(path.native())) {}
    Value(bool flag) : v_(flag) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               std::is_signed_v<T>,
                                           int> = 0>
    Value(T number) : v_(static_cast<std::int64_t>(number)) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               std::is_unsigned_v<T>,
                                           int> = 0>
    Value(T number) : v_(static_cast<std::uint64_t>(number)) {}
    template <typename T>
    Value(const std::optional<T>& maybe) : v_(std::monostate{}) {
        if (maybe)
            v_ = Value(*maybe).v_;
    }

    bool absent() const { return std::holds_alternative<std::monostate>(v_); }
    const Variant& get() const { return v_; }

  private:
    Variant v_;
};

// One named field of an event.
struct Field {
    std::string_view name;
    Value value;
};

// A parsed set of filter directives (rules in the comment at the top).
class Filter {
  public:
    // Parses `directives`; fails with "invalid log directive `{}`" naming
    // the first directive that doesn't parse.
    static Result<Filter> parse(std::string_view directives);

    // The filter of the single directive "info".
    static Filter info();

    // The filter from `SPDLOG_LEVEL`, "info" when it is unset, not valid
    // UTF-8 or doesn't parse.
    static Filter from_env();

    // True when an event of `level` from `target` passes.
    bool allows(Level level, std::string_view target) const;

    // The most verbose level that any directive lets through; nullopt when
    // nothing can pass.
    std::optional<Level> most_verbose() const;

  private:
    struct Directive {
        std::string target;          // empty: every target
        std::optional<Level> level;  // nullopt: off
    };
    std::vector<Directive> directives_;
};

// Sets up the process's logging from the environment: the filter from
// `SPDLOG_LEVEL`, colours from `NO_COLOR`, lines on standard output, and
// GLib's log messages forwarded into the same output (the GLib log domain
// as target, "glib" without one) when they are no more verbose than the
// filter's most verbose level at this moment. Start-up calls it once; any
// later call does nothing and returns false. Never fails otherwise.
bool install();

// True when an event of `level` from `target` would be written or captured.
// Emitting checks it itself; check it first only to skip costly work.
bool enabled(Level level, std::string_view target);

// Emits one event; fields with an absent value are left out.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}

struct CaptureRegistry;

// A field of a captured event, with its value copied (strings as given, not
// escaped or made valid UTF-8).
struct CapturedField {
    std::string name;
    std::variant<std::string, std::int64_t, std::uint64_t, bool> value;

    // The value as text: a string as it is, a number in decimal, true / false.
    std::string text() const;
};

// A captured event.
struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<CapturedField> fields;  // in the order given, absent ones left out

    // The named field, or null when the event has none of that name.
    const CapturedField* field(std::string_view name) const;
    // The text of the named field, or nullopt.
    std::optional<std::string> field_text(std::string_view name) const;
};

// For tests: while a capture exists, every event of every level and target
// from any thread is recorded in it, whether or not logging is installed and
// whatever the filter says (installed output still follows the filter).
// GLib messages reach it only once `install` has forwarded them.
class Capture {
  public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // The events recorded so far, in emission order.
    std::vector<Event> events() const;

  private:
    friend struct CaptureRegistry;
    std::vector<Event> events_;
};

}  // namespace veltaro::log
