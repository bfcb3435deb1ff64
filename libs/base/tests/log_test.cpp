/*
 * Tests the logging layer in four parts: directive parsing and matching in Filter, the one-line
 * text form from render_line, in-process Capture of events, and real output after install(). The
 * filter tests parse directive strings and probe `allows` with level and target pairs. The capture
 * tests call the level helpers and read the recorded events back. The installed-output tests run
 * each body in a separate process through run_in_child. That process sets SPDLOG_LEVEL and
 * NO_COLOR and installs logging, and the test matches its standard output, so environment changes
 * and the one-time install never touch the test process.
 */
#include "veltaro/base/log.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "child_run.hpp"
#include "log_line.hpp"
#include "veltaro/testing/scoped_env.hpp"

namespace veltaro::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- filter directives ------------------------------------------------------

struct Probe {
    // One query against a parsed filter: an event at `level` from `target`, and whether `allows`
    // should let it through.
    Level level;
    const char* target;
    bool passes;
};

// The table shows the matching rules. A bare level sets the default, and target=level overrides it
// for that target and for names below it after "::", but not for a longer name sharing the prefix
// such as dirodazi2. The longest matching target wins whatever the order, and for repeated bare
// levels the last one wins. Spaces around directives are trimmed, and a list with no bare level
// lets unmatched targets through at no level.
TEST(LogFilter, DirectivesDecideByLevelAndTargetPrefix) {
    struct Case {
        const char* directives;
        std::vector<Probe> probes;
    } cases[] = {
        {"info", {{Level::Info, "x", true}, {Level::Error, "x", true}, {Level::Debug, "x", false}}},
        {"debug", {{Level::Debug, "a::b", true}, {Level::Trace, "a::b", false}}},
        {"WARN", {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
        {"warn,dirodazi=debug",
         {{Level::Debug, "dirodazi", true},
          {Level::Debug, "dirodazi::updater", true},
          {Level::Trace, "dirodazi::updater", false},
          {Level::Debug, "dirodazi2", false},
          {Level::Warn, "dirodazi2", true},
          {Level::Info, "wizard_app::orchestrator_tunnel", false}}},
        {"dirodazi=debug",  // only the named module
         {{Level::Info, "dirodazi::updater", true},
          {Level::Error, "wizard_shared::progress", false}}},
        {"dirodazi::updater=trace,dirodazi=error",  // the longer target wins, whatever the order
         {{Level::Trace, "dirodazi::updater", true},
          {Level::Warn, "dirodazi::updaterx", false},
          {Level::Warn, "dirodazi", false}}},
        {"a=trace,a::b=error",
         {{Level::Warn, "a::b::c", false},
          {Level::Debug, "a::bc", true},
          {Level::Trace, "a", true}}},
        {"dirodazi=off,info",
         {{Level::Error, "dirodazi::updater", false}, {Level::Info, "x", true}}},
        {"debug,info", {{Level::Debug, "x", false}, {Level::Info, "x", true}}},  // the last wins
        {" info , x=debug ", {{Level::Debug, "x", true}, {Level::Debug, "y", false}}},
        {"info,", {{Level::Info, "x", true}}},
        {"", {{Level::Error, "x", false}, {Level::Error, "", false}}},
        {",", {{Level::Error, "x", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("directives \"") + c.directives + "\"");
        auto filter = Filter::parse(c.directives);
        // ASSERT stops the case before `filter` is dereferenced if parsing failed, and prints the
        // error text.
        ASSERT_TRUE(filter.ok()) << filter.error().text();
        for (const auto& probe : c.probes) {
            EXPECT_EQ(filter->allows(probe.level, probe.target), probe.passes)
                << level_name(probe.level) << " from " << probe.target;
        }
    }
}

// A target with no level, an empty target or level, two '=' signs and an unknown level word each
// fail. The message quotes only the offending directive after trimming, so "info, verbose" reports
// `verbose`.
TEST(LogFilter, BadDirectivesAreRefusedByName) {
    struct Case {
        const char* directives;
        const char* message;
    } cases[] = {
        {"info,bogus=zz", "invalid log directive `bogus=zz`"},
        {"zz", "invalid log directive `zz`"},
        {"dirodazi", "invalid log directive `dirodazi`"},  // a target needs a level
        {"=debug", "invalid log directive `=debug`"},
        {"x=", "invalid log directive `x=`"},
        {"x=debug=y", "invalid log directive `x=debug=y`"},
        {"info, verbose", "invalid log directive `verbose`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        auto filter = Filter::parse(c.directives);
        ASSERT_FALSE(filter.ok());
        EXPECT_EQ(filter.error().text(), c.message);
    }
}

// Unlike parse, from_env always yields a filter. An unset variable, a list with any bad directive,
// or bytes that are not valid UTF-8 all fall back to info. A variable set to the empty string
// instead gives the empty list, which lets nothing through.
TEST(LogFilter, FromEnvFallsBackToInfoAndKeepsAnEmptyList) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool debug, info, error;  // does an event of that level pass?
    } cases[] = {
        {"unset", std::nullopt, false, true, true},
        {"debug", "debug", true, true, true},
        {"one bad directive", "debug,bogus=zz", false, true, true},
        {"not valid UTF-8", "debug,\xFF=trace", false, true, true},
        {"set but empty lets nothing through", "", false, false, false},
        {"error", "error", false, false, true},
    };
    // One env object is shared across the loop; each case overwrites SPDLOG_LEVEL, and nullopt
    // stands for the unset case.
    testing::ScopedEnv env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set("SPDLOG_LEVEL", c.value);
        Filter filter = Filter::from_env();
        EXPECT_EQ(filter.allows(Level::Debug, "wizard_app::orchestrator_tunnel"), c.debug);
        EXPECT_EQ(filter.allows(Level::Info, "wizard_app::orchestrator_tunnel"), c.info);
        EXPECT_EQ(filter.allows(Level::Error, "wizard_app::orchestrator_tunnel"), c.error);
    }
}

// most_verbose returns the most detailed level that any directive enables, skipping off. For
// "warn,dirodazi=debug" it gives Debug, from the target directive rather than the default. With
// nothing enabled it is nullopt.
TEST(LogFilter, MostVerboseLevelAcrossDirectives) {
    struct Case {
        const char* directives;
        std::optional<Level> expected;
    } cases[] = {
        {"info", Level::Info},
        {"warn,dirodazi=debug", Level::Debug},
        {"error,a=off", Level::Error},
        {"a=off", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directives);
        // The parse result is dereferenced directly because every list in this table is valid.
        EXPECT_EQ(Filter::parse(c.directives)->most_verbose(), c.expected);
    }
}

// ---- line form -------------------------------------------------------------

TEST(LogLine, MessageThenFieldsInOneLine) {
    const std::optional<int> no_code;
    const std::optional<int> code = 100;
    const std::filesystem::path path = "/usr/bin/dirodazi";
    struct Case {
        const char* name;
        std::string line;
        const char* expected;
    } cases[] = {
        {"no fields", render_line("replay log mutex poisoned; recovering", {}),
         "replay log mutex poisoned; recovering"},
        {"string and integer",
         render_line("update install: package installed", {{{"bin", "apt-get"}, {"euid", 0u}}}),
         "update install: package installed bin=\"apt-get\" euid=0"},
        {"absent optional is left out, present one is a number",
         render_line("m", {{{"bin", "pkexec"}, {"code", no_code}, {"next", code}}}),
         "m bin=\"pkexec\" next=100"},
        {"negative, large and boolean values",
         render_line("m", {{{"code", -1},
                            {"size", std::numeric_limits<std::uint64_t>::max()},
                            {"ok", true},
                            {"bad", false}}}),
         "m code=-1 size=18446744073709551615 ok=true bad=false"},
        {"paths are strings", render_line("m", {{{"path", path}}}), "m path=\"/usr/bin/dirodazi\""},
        {"quotes, backslashes and control characters are escaped",
         render_line("m", {{{"error", "say \"hi\"\\ \n\r\t\x1b[0m\x7f"}}}),
         "m error=\"say \\\"hi\\\"\\\\ \\n\\r\\t\\u{1b}[0m\\u{7f}\""},
        {"invalid UTF-8 shows U+FFFD", render_line("m", {{{"path", "/tmp/\xFF.deb"}}}),
         "m path=\"/tmp/\xEF\xBF\xBD.deb\""},
        {"the message stays on one line but is not quoted", render_line("two\nlines \"q\"", {}),
         "two\\nlines \"q\""},
        {"non-ASCII text is kept", render_line("m", {{{"original", "http://h\xC3\xA9/ —"}}}),
         "m original=\"http://h\xC3\xA9/ —\""},
    };
    // Each line was rendered while the table was built; the loop only compares.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.line, c.expected);
    }
}

// ---- capture ---------------------------------------------------------------

TEST(LogCapture, RecordsLevelTargetMessageAndFieldsWithoutAnInstalledLogger) {
    EXPECT_FALSE(enabled(Level::Error, "dirodazi::updater"));  // nothing installed, no capture
    {
        // While a Capture lives, enabled reports true even for Trace with no logger installed, so
        // every event is recorded whatever its level or thread.
        Capture capture;
        EXPECT_TRUE(enabled(Level::Trace, "anything"));
        const std::optional<int> no_code;
        // The empty optional is dropped when the event is built, which is why this event ends up
        // with the single field "bin".
        warn("dirodazi::updater", "update install: candidate failed",
             {{"bin", std::string("pkexec")}, {"code", no_code}});
        debug("dirodazi::updater", "update install: candidate not spawnable",
              {{"bin", "apt-get"}, {"error", "No such file or directory"}});
        // Joining before reading guarantees the other thread's event is recorded, and it lands
        // third because it was emitted third.
        std::thread([] {
            info("veltaro_core::enrollment", "posting enrollment", {{"os", "linux"}});
        }).join();
        // emit is the general form behind the level helpers. Integers are stored as int64 and
        // booleans as bool in the field value, while field_text gives their text.
        emit(Level::Trace, "t", "m", {{"n", -5}, {"flag", true}});

        auto events = capture.events();
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].level, Level::Warn);
        EXPECT_EQ(events[0].target, "dirodazi::updater");
        EXPECT_EQ(events[0].message, "update install: candidate failed");
        ASSERT_EQ(events[0].fields.size(), 1u);  // the absent code is left out
        EXPECT_EQ(events[0].field_text("bin"), "pkexec");
        EXPECT_EQ(events[0].field("code"), nullptr);

        EXPECT_EQ(events[1].level, Level::Debug);
        EXPECT_EQ(events[1].field_text("error"), "No such file or directory");
        EXPECT_EQ(events[2].target, "veltaro_core::enrollment");
        EXPECT_EQ(events[2].field_text("os"), "linux");

        EXPECT_EQ(events[3].level, Level::Trace);
        EXPECT_EQ(events[3].field_text("n"), "-5");
        ASSERT_NE(events[3].field("flag"), nullptr);
        EXPECT_EQ(std::get<bool>(events[3].field("flag")->value), true);
        EXPECT_EQ(std::get<std::int64_t>(events[3].field("n")->value), -5);
    }
    // Leaving the scope ends the capture; with no logger installed, nothing is enabled again.
    EXPECT_FALSE(enabled(Level::Error, "dirodazi::updater"));
}

// Captures stack. While inner lives, both record "second"; afterwards outer holds all three events
// in order, and inner only the one emitted during its lifetime.
TEST(LogCapture, NestedCapturesEachSeeWhatHappensWhileTheyLive) {
    Capture outer;
    info("a", "first");
    {
        Capture inner;
        info("a", "second");
        ASSERT_EQ(inner.events().size(), 1u);
        EXPECT_EQ(inner.events()[0].message, "second");
    }
    info("a", "third");
    ASSERT_EQ(outer.events().size(), 3u);
    EXPECT_EQ(outer.events()[2].message, "third");
}

// ---- installed output --------------------------------------------------------

struct Env {
    // Each variable is set to its value in the child, or removed when nullopt.
    std::optional<std::string> spdlog_level;
    std::optional<std::string> no_color;
};

// Runs `body` in a child after setting the variables and installing logging.
testing::ChildRun run_installed(const Env& env, const std::function<void()>& body) {
    // Runs in the child. The variables are applied before install() because install reads them
    // then. A failed install exits with 90, which cannot be confused with the body's exit of 0.
    return testing::run_in_child([&] {
        auto apply = [](const char* name, const std::optional<std::string>& value) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        };
        apply("SPDLOG_LEVEL", env.spdlog_level);
        apply("NO_COLOR", env.no_color);
        if (!install())
            return 90;
        body();
        return 0;
    });
}

// Lines take the form "[date time.millis] [level] message fields", with the target dropped and
// Warn shown as "warning". The debug line is held back by the default info level. regex_match must
// cover the whole output, so no extra line may appear.
TEST(LogInstalled, LinesGoToStandardOutputWithoutTheTarget) {
    auto run = run_installed({std::nullopt, "1"}, [] {
        info("dirodazi::updater", "update install: package installed",
             {{"bin", "apt-get"}, {"euid", 0}});
        debug("dirodazi::updater", "update install: candidate not spawnable", {{"bin", "sudo"}});
        warn("wizard_app::orchestrator_tunnel",
             "wizard archive lacks sha256 digest — skipping verification", {{"tag", "v1.2.3"}});
    });
    ASSERT_EQ(run.exit_code, 0);
    // Nothing may go to standard error; all log lines go to standard output.
    EXPECT_EQ(run.err, "");
    const std::regex expected(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[info\] update install: package installed bin="apt-get" euid=0
\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[warning\] wizard archive lacks sha256 digest — skipping verification tag="v1\.2\.3"
)");
    EXPECT_TRUE(std::regex_match(run.out, expected)) << run.out;
    EXPECT_THAT(run.out, Not(HasSubstr("dirodazi::")));
    EXPECT_THAT(run.out, Not(HasSubstr("wizard_app")));
}

// Colour codes are written even though standard output is a file. NO_COLOR turns them off only
// when it holds some valid text; an empty value or one that is not valid UTF-8 leaves them on.
TEST(LogInstalled, ColoursStayOnUnlessNoColorHoldsText) {
    struct Case {
        const char* name;
        std::optional<std::string> no_color;
        bool colours;
    } cases[] = {
        {"unset", std::nullopt, true}, {"empty", "", true},       {"not valid UTF-8", "\xFF", true},
        {"set", "1", false},           {"any text", "no", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard output is a file here, not a terminal.
        auto run = run_installed({"info", c.no_color}, [] { error("x", "boom"); });
        ASSERT_EQ(run.exit_code, 0);
        EXPECT_THAT(run.out, HasSubstr("boom"));
        // Colour is detected by the ESC '[' sequence that starts an ANSI code.
        EXPECT_EQ(run.out.find("\x1b[") != std::string::npos, c.colours) << run.out;
    }
}

// Each expected string lists the last word of every printed line. With "error,dirodazi=debug",
// dirodazi::updater falls under the dirodazi target at debug, but dirodazi2 only gets the default
// error, so d2W drops out. T never appears because no case enables trace.
TEST(LogInstalled, FilterFromTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> spdlog_level;
        const char* expected;  // the messages that appear, in order
    } cases[] = {
        {"unset gives info", std::nullopt, "I W E d2W d2E "},
        {"debug", "debug", "D I W E d2W d2E "},
        {"one bad directive gives info", "debug,bogus=zz", "I W E d2W d2E "},
        {"set but empty lets nothing through", "", ""},
        {"a target covers its modules, not a longer name", "error,dirodazi=debug", "D I W E d2E "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_installed({c.spdlog_level, "1"}, [] {
            trace("dirodazi::updater", "T");
            debug("dirodazi::updater", "D");
            info("dirodazi::updater", "I");
            warn("dirodazi::updater", "W");
            error("dirodazi::updater", "E");
            warn("dirodazi2", "d2W");
            error("dirodazi2", "d2E");
        });
        ASSERT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.err, "");
        std::string seen;  // the last word of each line: the message
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            // The text after the last space is the message, since none of these events carries
            // fields.
            seen += line.substr(line.rfind(' ') + 1) + " ";
        }
        EXPECT_EQ(seen, c.expected);
    }
}

// install succeeds only once. The second call returns false and keeps the filter read at the first
// call, so the later SPDLOG_LEVEL=trace has no effect. Exit codes 1 and 2 show which install
// misbehaved.
TEST(LogInstalled, SecondInstallIsIgnored) {
    auto run = testing::run_in_child([] {
        ::setenv("SPDLOG_LEVEL", "warn", 1);
        ::setenv("NO_COLOR", "1", 1);
        if (!install())
            return 1;
        ::setenv("SPDLOG_LEVEL", "trace", 1);
        if (install())
            return 2;
        info("x", "hidden");  // still the first filter
        warn("x", "shown");
        return 0;
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.out, HasSubstr("shown"));
    EXPECT_THAT(run.out, Not(HasSubstr("hidden")));
    // Exactly one line confirms that only the warn event was printed.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
}

// After install, GLib g_log calls go to the same output. WARNING maps to warning, MESSAGE to info
// and CRITICAL to error, while DEBUG is dropped by the info filter. A null domain still produces a
// line.
TEST(LogInstalled, GlibMessagesJoinTheSameOutput) {
    auto run = run_installed({"info", "1"}, [] {
        g_log("Veltaro-Test", G_LOG_LEVEL_WARNING, "glib says %s", "hi");
        g_log("Veltaro-Test", G_LOG_LEVEL_MESSAGE, "a message");
        g_log("Veltaro-Test", G_LOG_LEVEL_DEBUG, "too verbose");
        g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
    });
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("[warning] glib says hi\n"));
    EXPECT_THAT(run.out, HasSubstr("[info] a message\n"));
    EXPECT_THAT(run.out, HasSubstr("[error] no domain\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("too verbose")));
}

TEST(LogInstalled, GlibMessagesAreCappedAtTheFiltersMostVerboseLevel) {
    // The filter lets debug through for one domain only: GLib debug messages
    // are forwarded, and the filter then decides per target. Under a capture
    // (which sees every level) the cap of an "info" filter still holds.
    auto debug_domain = run_installed({"warn,Veltaro-Test=debug", "1"}, [] {
        g_log("Veltaro-Test", G_LOG_LEVEL_DEBUG, "wanted debug");
        // "Other" falls under the warn default, so this forwarded debug message is dropped by the
        // per-target check.
        g_log("Other", G_LOG_LEVEL_DEBUG, "other debug");
    });
    ASSERT_EQ(debug_domain.exit_code, 0);
    EXPECT_THAT(debug_domain.out, HasSubstr("[debug] wanted debug\n"));
    EXPECT_THAT(debug_domain.out, Not(HasSubstr("other debug")));

    // Exit codes 1 to 3 in the child name the failed check: event count, then message and target,
    // then level. MESSAGE must arrive as Level::Info with the GLib domain as the target.
    auto capped = testing::run_in_child([] {
        ::setenv("SPDLOG_LEVEL", "info", 1);
        if (!install())
            return 90;
        Capture capture;
        // Dropped before reaching the capture, because the info filter caps what GLib forwards.
        g_log("Veltaro-Test", G_LOG_LEVEL_DEBUG, "capped");
        g_log("Veltaro-Test", G_LOG_LEVEL_MESSAGE, "forwarded");
        auto events = capture.events();
        if (events.size() != 1)
            return 1;
        if (events[0].message != "forwarded" || events[0].target != "Veltaro-Test")
            return 2;
        if (events[0].level != Level::Info)
            return 3;
        return 0;
    });
    EXPECT_EQ(capped.exit_code, 0) << capped.out;
}

}  // namespace
}  // namespace veltaro::log
