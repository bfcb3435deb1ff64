// The program started on its own: its log lines, its exit status when the
// window is closed, and when it can't start at all.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "support/wizard.hpp"

namespace veltaro::e2e {
namespace {

// Splits text at newlines, dropping the newline from each line. A last line without a trailing
// newline still counts, and empty text gives no lines, so the loops below check nothing when a
// stream is empty.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// "[2024-05-01 12:00:00.123] [" then the level, possibly in colour.
const std::regex kLogLine(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[.*)");

// One environment to start the program in. no_color and filter are the values of NO_COLOR and
// SPDLOG_LEVEL: nullopt leaves the variable unset, while "" sets it to the empty string. The three
// flags say what standard output must then show.
struct LogCase {
    const char* name;
    std::optional<std::string> no_color;
    std::optional<std::string> filter;
    bool info_shown;
    bool debug_shown;
    bool coloured;
};

// Lets gtest print a case by its name alone in failure messages.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

class StartupLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(StartupLog, LinesGoToStandardOutputAsTheEnvironmentSays) {
    const LogCase& c = GetParam();
    Wizard wizard({.env = {{"NO_COLOR", c.no_color}, {"SPDLOG_LEVEL", c.filter}}, .driver = false});
    wizard.start_program();
    // The boot's log line is written (each line flushed at once) before its
    // record: once the page has booted, every line up to it is out.
    wizard.wait_booted();
    std::string out = wizard.program_stdout();
    std::string err = wizard.program_stderr();

    bool info = false;
    bool debug = false;
    for (const auto& line : lines_of(out)) {
        EXPECT_TRUE(std::regex_search(line, kLogLine)) << "not a log line: " << line;
        // No module path, thread or source position in a line.
        EXPECT_EQ(line.find("veltaro_setup::"), std::string::npos) << line;
        EXPECT_EQ(line.find(".cpp"), std::string::npos) << line;
        // The info line must end with the boot message and a number. The optional escape groups
        // accept the level whether or not it is wrapped in a colour code.
        if (std::regex_search(
                line, std::regex(R"(\] \[(\x1b\[[0-9;]*m)?info(\x1b\[m)?\] page booted ms=\d+$)")))
            info = true;
        // Any debug line counts, whatever its message.
        if (std::regex_search(line, std::regex(R"(\] \[(\x1b\[[0-9;]*m)?debug(\x1b\[m)?\] )")))
            debug = true;
    }
    EXPECT_EQ(info, c.info_shown) << out;
    EXPECT_EQ(debug, c.debug_shown) << out;
    // Colour is judged by an escape byte anywhere in the output, not only around the level.
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << out;
    // With both levels hidden, nothing at all may be written. The empty filter case shows this.
    if (!c.info_shown && !c.debug_shown) {
        EXPECT_EQ(out, "");
    }
    // Standard error may hold other text, but no line shaped like a log line.
    for (const auto& line : lines_of(err))
        EXPECT_FALSE(std::regex_search(line, kLogLine)) << "a log line on standard error: " << line;
}

// Each case names its test after its name field. In "debug,=oops" one directive is bad, and the
// case expects info but no debug: the whole filter is dropped rather than its good part kept.
INSTANTIATE_TEST_SUITE_P(
    Environments, StartupLog,
    ::testing::Values(LogCase{"Defaults", std::nullopt, std::nullopt, true, false, true},
                      LogCase{"NoColour", "1", std::nullopt, true, false, false},
                      LogCase{"EmptyNoColourKeepsColour", "", std::nullopt, true, false, true},
                      LogCase{"Debug", "1", "debug", true, true, false},
                      LogCase{"InvalidDirectiveFallsBackToInfo", "1", "debug,=oops", true, false,
                              false},
                      LogCase{"EmptyFilterLetsNothingThrough", "1", "", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, ClosingTheWindowEndsTheProgramWithStatusZero) {
    Wizard wizard({.driver = false});
    Child& program = wizard.start_program();
    wizard.wait_booted();
    std::optional<WindowInfo> window;
    // The window may appear only after the boot record, so its lookup is retried until it is
    // found.
    ASSERT_TRUE(eventually([&] {
        window = wizard.display().window("Veltaro Setup");
        return window.has_value();
    }));
    wizard.display().close(*window);
    EXPECT_EQ(program.wait_for(std::chrono::seconds(60)), 0);
}

TEST(Startup, WithoutADisplayEndsWithStatus101AndSaysWhy) {
    // Unsetting DISPLAY leaves the program no display to open.
    Wizard wizard({.env = {{"DISPLAY", std::nullopt}}, .driver = false});
    Child& program = wizard.start_program();
    EXPECT_EQ(program.wait_for(std::chrono::seconds(60)), 101);
    EXPECT_NE(wizard.program_stderr().find("error while running veltaro-setup: cannot open the "
                                           "display"),
              std::string::npos)
        << wizard.program_stderr();
}

}  // namespace
}  // namespace veltaro::e2e
