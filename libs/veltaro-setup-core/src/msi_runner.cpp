/*
 * Maps MSI outcomes to names and numeric exit codes, and formats durations and errors as text;
 * `attach` and `wait_for_exit` fail with Unsupported whatever they are given.
 */
#include "veltaro/setup_core/msi_runner.hpp"

#include <fmt/format.h>

namespace veltaro::msi_runner {
namespace {

// Whole units, then the fraction with trailing zeros dropped, then the unit.
std::string with_fraction(std::uint64_t whole, std::uint32_t fraction, int digits,
                          const char* unit) {
    std::string out = fmt::format("{}", whole);
    if (fraction != 0) {
        // Zero-padding to `digits` keeps leading zeros: whole 2, fraction 50,000,000 at 9 digits
        // gives "050000000", trimmed to "05", so "2.05s".
        std::string frac = fmt::format("{:0{}}", fraction, digits);
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        out += '.';
        out += frac;
    }
    return out + unit;
}

}  // namespace

std::string msi_outcome_name(const MsiOutcome& outcome) {
    switch (outcome.kind) {
        case MsiOutcome::Kind::Success:
            return "Success";
        case MsiOutcome::Kind::UserCancel:
            return "UserCancel";
        case MsiOutcome::Kind::FatalError:
            return "FatalError";
        case MsiOutcome::Kind::AnotherInstall:
            return "AnotherInstall";
        case MsiOutcome::Kind::RebootRequired:
            return "RebootRequired";
        case MsiOutcome::Kind::Other:
            // Only this kind carries its raw code into the name.
            return fmt::format("Other({})", outcome.other_code);
    }
    // Reached only when `kind` holds a value none of the cases name.
    return "Other";
}

std::int32_t msi_outcome_code(const MsiOutcome& outcome) {
    switch (outcome.kind) {
        case MsiOutcome::Kind::Success:
            return 0;
        case MsiOutcome::Kind::UserCancel:
            return 1602;
        case MsiOutcome::Kind::FatalError:
            return 1603;
        case MsiOutcome::Kind::AnotherInstall:
            return 1618;
        case MsiOutcome::Kind::RebootRequired:
            return 3010;
        case MsiOutcome::Kind::Other:
            // Any other code passes through as it stands.
            return outcome.other_code;
    }
    return outcome.other_code;
}

std::string msi_duration_text(const MsiDuration& d) {
    // A duration of a second or more always uses seconds, with the nanoseconds as a 9-digit
    // fraction.
    if (d.secs > 0)
        return with_fraction(d.secs, d.nanos, 9, "s");
    // Below a second, the largest unit that fits is chosen: 1,500,000 ns gives 1 and "500000",
    // trimmed to "5", so "1.5ms".
    if (d.nanos >= 1'000'000)
        return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
    if (d.nanos >= 1'000)
        return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
    // Under a microsecond the nanoseconds are printed whole, with no fraction.
    return fmt::format("{}ns", d.nanos);
}

std::string msi_error_message(const MsiError& error) {
    struct Visitor {
        std::string operator()(const MsiError::OpenProcessFailed& e) const {
            // {:#x} prints the code in hex with a 0x prefix.
            return fmt::format("OpenProcess({}) failed: error {:#x}", e.pid, e.code);
        }
        std::string operator()(const MsiError::ExitCodeFailed& e) const {
            return fmt::format("GetExitCodeProcess failed: error {:#x}", e.code);
        }
        std::string operator()(const MsiError::WaitTimedOut& e) const {
            return "MSI wait timed out after " + msi_duration_text(e.waited);
        }
        std::string operator()(const MsiError::TerminateFailed& e) const {
            return fmt::format("TerminateProcess failed: error {:#x}", e.code);
        }
        std::string operator()(const MsiError::Unsupported&) const {
            return "operation not supported on this platform";
        }
    };
    // std::visit calls the operator matching the alternative `value` holds.
    return std::visit(Visitor{}, error.value);
}

// Fails the same way for every pid.
MsiResult<MsiHandle> attach(std::uint32_t) {
    return MsiError{MsiError::Unsupported{}};
}

// Fails the same way for every handle and wait time.
MsiResult<MsiOutcome> wait_for_exit(const MsiHandle&, MsiDuration) {
    return MsiError{MsiError::Unsupported{}};
}

}  // namespace veltaro::msi_runner
