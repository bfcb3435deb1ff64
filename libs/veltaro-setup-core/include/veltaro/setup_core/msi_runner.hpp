#pragma once
// The Windows installer step of the daemon install: the meaning of an
// installer exit code, the runner's failures and their texts, and the runner
// itself, which on this platform has no installer to attach to.

#include <cstdint>
#include <string>
#include <variant>

namespace veltaro::msi_runner {

// The classification of a Windows installer exit code.
struct MsiOutcome {
    enum class Kind { Success, UserCancel, FatalError, AnotherInstall, RebootRequired, Other };
    Kind kind = Kind::Success;
    std::int32_t other_code = 0;  // the exit code, for Kind::Other only

    static MsiOutcome other(std::int32_t code) { return {Kind::Other, code}; }
    friend bool operator==(const MsiOutcome&, const MsiOutcome&) = default;
};

// "Success", "UserCancel", "FatalError", "AnotherInstall", "RebootRequired"
// or "Other(<code>)".
std::string msi_outcome_name(const MsiOutcome& outcome);
// 0, 1602, 1603, 1618, 3010, or the code an Other carries.
std::int32_t msi_outcome_code(const MsiOutcome& outcome);

// A span of time as whole seconds and nanoseconds.
struct MsiDuration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;  // below 1 000 000 000
};

struct MsiError {
    struct OpenProcessFailed {
        std::uint32_t pid;
        std::uint32_t code;  // Windows error code
    };
    struct ExitCodeFailed {
        std::uint32_t code;
    };
    struct WaitTimedOut {
        MsiDuration waited;
    };
    struct TerminateFailed {
        std::uint32_t code;
    };
    struct Unsupported {};

    std::variant<OpenProcessFailed, ExitCodeFailed, WaitTimedOut, TerminateFailed, Unsupported>
        value;
};

// The text of a runner failure, e.g. "OpenProcess(4242) failed: error 0x5",
// "MSI wait timed out after 900s", "operation not supported on this platform".
std::string msi_error_message(const MsiError& error);

// A duration in its shortest unit form: "900s", "1.5s", "250ms", "1.5µs", "7ns".
std::string msi_duration_text(const MsiDuration& d);

// A running installer process the runner is attached to.
struct MsiHandle {
    std::uint32_t pid = 0;
};

template <typename T>
using MsiResult = std::variant<T, MsiError>;

// Attaches to the installer with process id `pid`. There is no Windows
// installer on this platform: always MsiError::Unsupported, no process touched.
MsiResult<MsiHandle> attach(std::uint32_t pid);

// Waits for the installer to end, at most `limit`. Always
// MsiError::Unsupported at once on this platform.
MsiResult<MsiOutcome> wait_for_exit(const MsiHandle& handle, MsiDuration limit);

}  // namespace veltaro::msi_runner
