/*
 * Builds the texts shown about an existing daemon install: a summary of its kind and versions, and
 * a warning when the chosen flavour switches between perUser and perMachine. It also prepares the
 * folder of a machine-global configuration by resetting its access list with icacls. The install's
 * kind is a variant, read with std::visit through Overload or with holds_alternative.
 */
#include "veltaro/wizard_core/daemon_preflight.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <vector>

namespace veltaro::daemon_preflight {

namespace fs = std::filesystem;

namespace {

// Merges the lambdas' call operators into one visitor; the deduction guide lets Overload{...} take
// its lambda types from its arguments.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

constexpr std::string_view kToPerMachine =
    "Switching from perUser → perMachine. Your existing enrollment will be lost; you'll need a "
    "fresh enrollment token from your administrator.";
constexpr std::string_view kToPerUser =
    "Switching from perMachine → perUser. Your existing enrollment will be lost; you'll need a "
    "fresh enrollment token from your administrator.";
constexpr std::string_view kBothInstalled =
    "Both perUser and perMachine installs detected. The MSI's cleanup custom action will remove "
    "the one not selected.";

// The folder that holds `path`: nothing for a root or an empty path, the
// empty path for a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
    // A path with no relative part, such as "/", has no parent here. "a/b" gives "a", and "b"
    // gives the empty path.
    if (path.empty() || !path.has_relative_path())
        return std::nullopt;
    return path.parent_path();
}

// How an ended program's status reads in a message.
std::string status_text(const process::ExitStatus& status) {
    if (status.code)
        return fmt::format("exit status: {}", *status.code);
    // An ended program with neither a code nor a signal reads as "signal: 0".
    return fmt::format("signal: {}", status.signal.value_or(0));
}

}  // namespace

std::string describe_existing_daemon(const ExistingDaemonInstall& existing) {
    return std::visit(
        Overload{
            [](const ExistingDaemonInstall::Clean&) { return std::string("clean"); },
            [](const ExistingDaemonInstall::PerUser& i) {
                return fmt::format("perUser {}", i.version.value_or("(unknown version)"));
            },
            [](const ExistingDaemonInstall::PerMachine& i) {
                return fmt::format("perMachine {}", i.version.value_or("(unknown version)"));
            },
            [](const ExistingDaemonInstall::Ambiguous& i) {
                // Each missing version shows as "?" here, where the single-flavour cases show
                // "(unknown version)".
                return fmt::format("ambiguous (perUser {} + perMachine {})",
                                   i.peruser_version.value_or("?"),
                                   i.permachine_version.value_or("?"));
            },
        },
        existing.kind);
}

std::optional<std::string> cross_flavour_warning(const ExistingDaemonInstall& existing,
                                                 std::string_view flavour) {
    // Ambiguous is checked first and warns whatever the flavour; a clean install never warns.
    if (std::holds_alternative<ExistingDaemonInstall::Ambiguous>(existing.kind))
        return std::string(kBothInstalled);
    // starts_with matches both "permachine" and "permachine-system-context"; the other direction
    // needs exactly "peruser".
    if (std::holds_alternative<ExistingDaemonInstall::PerUser>(existing.kind) &&
        flavour.starts_with("permachine"))
        return std::string(kToPerMachine);
    if (std::holds_alternative<ExistingDaemonInstall::PerMachine>(existing.kind) &&
        flavour == "peruser")
        return std::string(kToPerUser);
    return std::nullopt;
}

Result<void> harden_config_dir(const fs::path& config_path) {
    const auto parent = parent_of(config_path);
    // The folder changed is the config file's grandparent. "a/b/config.toml" gives "a",
    // "b/config.toml" gives the empty path, and a bare "config.toml" has no grandparent and fails.
    const auto grandparent = parent ? parent_of(*parent) : std::nullopt;
    if (!grandparent) {
        return make_error("machine-global config path {} has no grandparent dir to harden",
                          utf8::display(config_path));
    }
    const fs::path& folder = *grandparent;
    // An empty grandparent is not created; make_dirs runs only for a named folder.
    if (!folder.empty()) {
        if (auto made = file_io::make_dirs(folder); !made)
            return make_error("create {}: {}", utf8::display(folder), made.error().text());
    }

    // icacls removes inherited entries (/inheritance:r) and replaces the grants of the two SIDs
    // with full control, inherited by files and subfolders ((OI)(CI)F).
    const std::vector<std::string> args = {
        folder.native(),       "/inheritance:r", "/grant:r",
        "*S-1-5-18:(OI)(CI)F", "/grant:r",       "*S-1-5-32-544:(OI)(CI)F",
    };
    auto ran = process::run_captured("icacls", args);
    // A spawn failure reports only the last entry of the error's chain.
    if (!ran)
        return make_error("spawn icacls: {}", ran.error().chain().back());
    // A failed run reports its status and icacls's standard error, decoded lossily and trimmed.
    if (!ran->status.success()) {
        return make_error("icacls exited {}: {}", status_text(ran->status),
                          utf8::trim(utf8::lossy(ran->err)));
    }
    return {};
}

}  // namespace veltaro::daemon_preflight
