/*
 * Tests the MSI runner's pure formatting and its stub: outcome names and codes, error messages,
 * duration text, and that attach and wait_for_exit return MsiError::Unsupported on this platform.
 * Outcomes map known installer exit codes to names and wrap any other code as Other(n).
 */
#include "veltaro/setup_core/msi_runner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <unistd.h>

namespace veltaro::msi_runner {
namespace {

using Kind = MsiOutcome::Kind;

// Other keeps any int32 code unchanged, negatives included, and the minimum value is printed in
// full.
TEST(MsiOutcome, NamesAndCodes) {
    struct Case {
        MsiOutcome outcome;
        const char* name;
        std::int32_t code;
    } cases[] = {
        {{Kind::Success}, "Success", 0},
        {{Kind::UserCancel}, "UserCancel", 1602},
        {{Kind::FatalError}, "FatalError", 1603},
        {{Kind::AnotherInstall}, "AnotherInstall", 1618},
        {{Kind::RebootRequired}, "RebootRequired", 3010},
        {MsiOutcome::other(1638), "Other(1638)", 1638},
        {MsiOutcome::other(-1), "Other(-1)", -1},
        {MsiOutcome::other(std::numeric_limits<std::int32_t>::min()), "Other(-2147483648)",
         std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(msi_outcome_name(c.outcome), c.name);
        EXPECT_EQ(msi_outcome_code(c.outcome), c.code);
    }
}

// Error codes print as lowercase hex with no zero padding, so 5 becomes 0x5 and 0x800700C1 becomes
// 0x800700c1; the timeout message reuses the duration text.
TEST(MsiError, Messages) {
    struct Case {
        MsiError error;
        const char* text;
    } cases[] = {
        {{MsiError::OpenProcessFailed{4242, 5}}, "OpenProcess(4242) failed: error 0x5"},
        {{MsiError::OpenProcessFailed{0, 0}}, "OpenProcess(0) failed: error 0x0"},
        {{MsiError::ExitCodeFailed{0x800700C1}}, "GetExitCodeProcess failed: error 0x800700c1"},
        {{MsiError::TerminateFailed{0xFFFFFFFF}}, "TerminateProcess failed: error 0xffffffff"},
        {{MsiError::WaitTimedOut{{900, 0}}}, "MSI wait timed out after 900s"},
        {{MsiError::Unsupported{}}, "operation not supported on this platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(msi_error_message(c.error), c.text);
    }
    // The text is exactly its 40 visible characters, with no trailing NUL or newline.
    EXPECT_EQ(msi_error_message({MsiError::Unsupported{}}).size(), 40u);
}

// The unit is the largest one in which the value is at least one, and the fraction keeps only the
// digits it needs: {0, 1'500} is 1500 ns, under 1 ms, so it prints as 1.5µs, while {1, 1} keeps
// all nine fractional digits.
TEST(MsiError, DurationTextUsesTheShortestUnit) {
    struct Case {
        MsiDuration d;
        const char* text;
    } cases[] = {
        {{900, 0}, "900s"},          {{1, 500'000'000}, "1.5s"}, {{1, 1}, "1.000000001s"},
        {{0, 250'000'000}, "250ms"}, {{0, 1'500'000}, "1.5ms"},  {{0, 1'000'000}, "1ms"},
        {{0, 1'500}, "1.5\u00b5s"},  {{0, 999}, "999ns"},        {{0, 0}, "0ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(msi_duration_text(c.d), c.text);
    }
}

TEST(MsiRunner, IsUnsupportedOnThisPlatform) {
    auto attached = msi_runner::attach(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(std::holds_alternative<MsiError>(attached));
    EXPECT_EQ(msi_error_message(std::get<MsiError>(attached)),
              "operation not supported on this platform");
    // Handle 1 is an arbitrary value; the call must still report Unsupported.
    auto waited = msi_runner::wait_for_exit(msi_runner::MsiHandle{1}, MsiDuration{900, 0});
    ASSERT_TRUE(std::holds_alternative<MsiError>(waited));
    EXPECT_TRUE(std::holds_alternative<MsiError::Unsupported>(std::get<MsiError>(waited).value));
}

}  // namespace
}  // namespace veltaro::msi_runner
