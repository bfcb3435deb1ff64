#pragma once
// The daemon install's pre-flight texts (what is already installed, and the
// warning when the chosen package flavour crosses it) and the system-context
// hardening of the machine-global configuration folder.
//
// On this platform the daemon pipeline knows of no existing install and
// always passes ExistingDaemonInstall::Clean, and it ends every
// system-context run before the hardening step; all three operations are
// nevertheless complete.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltaro::daemon_preflight {

struct ExistingDaemonInstall {
    struct Clean {};
    struct PerUser {
        std::optional<std::string> version;
    };
    struct PerMachine {
        std::optional<std::string> version;
    };
    struct Ambiguous {
        std::optional<std::string> peruser_version;
        std::optional<std::string> permachine_version;
    };
    std::variant<Clean, PerUser, PerMachine, Ambiguous> kind;
};

// "clean"; "perUser {version}" / "perMachine {version}" with "(unknown
// version)" for a missing one; "ambiguous (perUser {} + perMachine {})" with
// "?" for a missing one. Versions are inserted unchanged.
std::string describe_existing_daemon(const ExistingDaemonInstall& existing);

// The warning for installing `flavour` ("peruser", "permachine",
// "permachine-system-context") over `existing`, first matching rule:
// Ambiguous (any flavour), PerUser with a flavour beginning "permachine",
// PerMachine with exactly "peruser"; nothing otherwise. Comparisons are
// exact and case-sensitive.
std::optional<std::string> cross_flavour_warning(const ExistingDaemonInstall& existing,
                                                 std::string_view flavour);

// Restricts the folder two levels above `config_path` (its parent's
// parent): creates it with its missing ancestors, then runs `icacls` found
// through PATH with the arguments {folder, "/inheritance:r", "/grant:r",
// "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F"}, standard
// input empty, output and errors captured. Fails with "machine-global
// config path {} has no grandparent dir to harden", "create {}: {}",
// "spawn icacls: {}" or "icacls exited {status}: {stderr}" (standard error
// decoded as UTF-8 with invalid sequences replaced, trimmed). Paths in
// display form.
Result<void> harden_config_dir(const std::filesystem::path& config_path);

}  // namespace veltaro::daemon_preflight
