// Choosing the package kind, the Debian-package candidates and the release
// tarball install.

#include "veltaro/dirodazi/updater.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "staged_check.hpp"
#include "updater_internal.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/base/utf8.hpp"

namespace dirodazi::updater {

namespace fs = std::filesystem;
using veltaro::Error;
using veltaro::Result;

namespace {

// The installer's log target; the tests pick out events by this name.
constexpr std::string_view kTarget = detail::kLogTarget;

using veltaro::utf8::display;

// An optional exit code the way a diagnostic shows it: "Some(2)" or "None".
std::string debug_form(const std::optional<int>& code) {
    // An empty code is shown as None, which is what a tool killed by a signal produces.
    return code ? fmt::format("Some({})", *code) : std::string("None");
}

// `path` made absolute against the working folder, with "." components left
// out, so that it names the same file and begins with "/".
Result<fs::path> absolute_form(const fs::path& path) {
    std::error_code ec;
    // fs::absolute prefixes the working folder without resolving links or "..": from /w/v1,
    // "./daemon.deb" becomes /w/v1/./daemon.deb, and the loop below reduces it to
    // /w/v1/daemon.deb.
    fs::path absolute = fs::absolute(path, ec);
    if (ec) {
        return Error(ec.message())
            .context("resolving {} against the working folder", display(path));
    }
    fs::path out;
    // Only "." and empty components are dropped; ".." stays, so "../v1/x.deb" from /w/v1 becomes
    // /w/v1/../v1/x.deb, which still starts with "/".
    for (const auto& part : absolute) {
        if (part != "." && !part.empty())
            out /= part;
    }
    return out;
}

// The order here is the order install_deb tries them. Both routes yield exactly two candidates, so
// a failure's tried list holds two notes.
std::vector<InstallCandidate> candidates_for(std::uint32_t euid, const std::string& package) {
    if (euid == 0)
        return {{"apt-get", {"install", "-y", package}}, {"dpkg", {"--install", package}}};
    return {{"pkexec", apt_get_argv({}, package)}, {"sudo", apt_get_argv({"-n"}, package)}};
}

// Tries the candidates in turn and stops at the first exit code 0. The winner has already been
// waited for, so the pid answered names a process that has ended.
Result<std::uint32_t> install_deb(const fs::path& package, std::uint32_t euid) {
    // This text is both the argument handed to the tools and the name used in the error.
    const std::string text = display(package);
    std::vector<std::string> tried;
    for (const InstallCandidate& candidate : candidates_for(euid, text)) {
        const std::string& bin = candidate.program;
        auto pid = veltaro::process::spawn(bin, candidate.args);
        if (!pid) {
            // chain().back() is the innermost message, the system's reason, for example "No such
            // file or directory" when PATH holds no such program.
            const std::string& why = pid.error().chain().back();
            veltaro::log::debug(kTarget, "update install: candidate not spawnable",
                                {{"bin", bin}, {"error", why}});
            tried.push_back(fmt::format("{}: not spawnable ({})", bin, why));
            continue;
        }
        // Waiting before trying the next candidate means two package managers never run at once.
        auto status = veltaro::process::wait(*pid);
        if (!status) {
            const std::string& why = status.error().chain().back();
            veltaro::log::warn(kTarget, "update install: wait failed",
                               {{"bin", bin}, {"error", why}});
            tried.push_back(fmt::format("{}: wait failed ({})", bin, why));
            continue;
        }
        if (status->success()) {
            veltaro::log::info(kTarget, "update install: package installed",
                               {{"bin", bin}, {"euid", euid}});
            return static_cast<std::uint32_t>(*pid);
        }
        // A non-zero exit or a signal; after a signal the code is empty and the note reads "exit
        // None".
        veltaro::log::warn(kTarget, "update install: candidate failed",
                           {{"bin", bin}, {"code", status->code}});
        tried.push_back(fmt::format("{}: exit {}", bin, debug_form(status->code)));
    }
    // Reached only when no candidate succeeded; tried then holds one note per candidate, joined by
    // "; ".
    return veltaro::make_error(
        "no usable way to install the .deb as uid {} (tried {}). Run the daemon as root via the "
        "packaged `dirodazi.service` system unit, or install manually: sudo dpkg -i {}",
        euid, fmt::join(tried, "; "), text);
}

// Removes `path` with everything below it; a link there is removed, not
// followed. Best effort.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    // remove_all removes a link there, not its target. Errors are dropped; a stage that survives
    // makes the following mkdir in make_stage fail instead.
    fs::remove_all(path, ec);
}

// The first entry of `stage` that is a folder (links followed), or nullopt.
Result<std::optional<fs::path>> find_payload_dir(const fs::path& stage) {
    std::error_code ec;
    fs::directory_iterator it(stage, ec);
    if (ec) {
        return Error(fmt::format("{}: {}", display(stage), ec.message()))
            .context("reading the staging dir");
    }
    // An entry that can't be read ends the listing: nothing after it can be.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        // An entry whose kind can't be read counts as not a folder.
        if (it->is_directory(kind_ec))
            return std::optional<fs::path>(it->path());
    }
    // No folder was found, or the listing stopped on an error; the caller turns this into
    // "contained no payload dir".
    return std::optional<fs::path>();
}

// Installs every regular file directly inside the payload's library folder.
Result<int> install_bundled_libs(const fs::path& root, const fs::path& payload) {
    // The library folder is optional: when it is missing or not a folder, zero libraries are
    // installed.
    const fs::path libs = payload / "usr/lib/veltaro-agent";
    std::error_code ec;
    if (!fs::is_directory(libs, ec))
        return 0;
    fs::directory_iterator it(libs, ec);
    if (ec) {
        return Error(fmt::format("{}: {}", display(libs), ec.message()))
            .context("reading the bundled libs");
    }
    // An entry that can't be read fails the install with its own error.
    int installed = 0;
    for (const fs::directory_iterator end; it != end;) {
        std::error_code kind_ec;
        // is_regular_file follows links, so a link to a library is installed as a regular copy.
        // Folders, including subfolders holding more libraries, are skipped.
        if (it->is_regular_file(kind_ec)) {
            const std::string name = display(it->path().filename());
            // Libraries overwrite any existing copy (keep_existing is false), and outside usr/bin/
            // no .prev copy is kept.
            VELTARO_TRY(bool written, detail::install_payload_file_into(
                                          root, payload, "usr/lib/veltaro-agent/" + name, false));
            installed += written ? 1 : 0;
        }
        // Here a listing error fails the install, whereas in find_payload_dir it only ends the
        // search.
        it.increment(ec);
        if (ec)
            return Error(fmt::format("{}: {}", display(libs), ec.message()));
    }
    return installed;
}

// Creates the staging folder, private to this user: what root installs
// from it must not be open to other accounts between unpacking and copying.
Result<void> make_stage(const fs::path& stage) {
    // The stage itself is made with mkdir rather than make_dirs, so it fails when anything is
    // still in its place.
    if (auto made = veltaro::file_io::make_dirs(stage.parent_path()); !made) {
        return Error(fmt::format("{}: {}", display(stage.parent_path()), made.error().text()));
    }
    // The umask can only remove bits from 0700, so the stage is never open to other accounts.
    if (::mkdir(stage.c_str(), 0700) != 0) {
        return Error(fmt::format("{}: {}", display(stage), veltaro::os_error_text(errno)));
    }
    return {};
}

Result<std::uint32_t> install_tarball(const fs::path& package, const detail::Host& host) {
    // replace_extension replaces only the last extension: /s/daemon.tar.gz gives
    // /s/daemon.tar.stage, a sibling inside the package's checked folder.
    const fs::path stage = fs::path(package).replace_extension("stage");
    // Clears a stage left by a failed run, or a link placed there, so tar unpacks into a fresh
    // private folder.
    remove_tree(stage);
    VELTARO_TRY_VOID(make_stage(stage).context("creating the staging dir"));
    {
        // Both paths are absolute, so tar can't read either as an option; no shell reads them.
        auto pid = veltaro::process::spawn("tar", {"-xzf", package.native(), "-C", stage.native()});
        if (!pid)
            return std::move(pid).error().context("spawning tar (is it installed?)");
        auto status = veltaro::process::wait(*pid);
        // A failed wait is reported under the same context as a failed spawn.
        if (!status)
            return std::move(status).error().context("spawning tar (is it installed?)");
        if (!status->success()) {
            return veltaro::make_error("tar exited {} extracting {}", debug_form(status->code),
                                       display(package));
        }
    }

    VELTARO_TRY(auto found, find_payload_dir(stage));
    // The first folder tar produced is taken as the root of the payload.
    VELTARO_TRY(fs::path payload, payload_dir_or_error(found, package));

    // Both programs must be regular files, links followed, before anything is written, so a
    // partial payload leaves the system untouched. The stage stays behind for the next run to
    // remove.
    for (const char* required : {"usr/bin/dirodazi", "usr/bin/veltaro"}) {
        std::error_code ec;
        if (!fs::is_regular_file(payload / required, ec)) {
            return veltaro::make_error(
                "tarball is missing {} \u2014 refusing to install a partial payload from {}",
                required, display(package));
        }
    }

    struct Entry {
        const char* relative;
        bool keep_existing;
    };
    // The programs are always replaced. The units and the readme are written only where no file
    // exists yet, so an edited unit survives.
    constexpr Entry kPrograms[] = {{"usr/bin/dirodazi", false}, {"usr/bin/veltaro", false}};
    constexpr Entry kKept[] = {{"usr/lib/systemd/system/dirodazi.service", true},
                               {"usr/lib/systemd/user/veltaro.service", true},
                               {"usr/share/doc/veltaro-agent/README.Debian", true}};
    // Counts only the files actually written. For example, two programs, two libraries, and two of
    // the three kept files that were absent beforehand give 6.
    std::uint64_t installed = 0;
    for (const Entry& entry : kPrograms) {
        VELTARO_TRY(bool written, detail::install_payload_file_into(
                                      host.root, payload, entry.relative, entry.keep_existing));
        installed += written ? 1 : 0;
    }
    // Libraries go after the programs and before the kept files.
    VELTARO_TRY(int libs, install_bundled_libs(host.root, payload));
    installed += static_cast<std::uint64_t>(libs);
    for (const Entry& entry : kKept) {
        VELTARO_TRY(bool written, detail::install_payload_file_into(
                                      host.root, payload, entry.relative, entry.keep_existing));
        installed += written ? 1 : 0;
    }

    // Reached only on success; every error above returns with the stage still in place.
    remove_tree(stage);
    veltaro::log::info(kTarget, "update install: tarball installed",
                       {{"installed", installed}, {"tarball", package}});
    // A tarball install leaves no finished tool to point at, so this process's own id is answered.
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace

std::vector<std::string> apt_get_argv(const std::vector<std::string>& prefix,
                                      const std::string& package) {
    std::vector<std::string> argv = prefix;
    // The prefix comes first: {"-n"} with /p.deb gives -n apt-get install -y /p.deb, the sudo
    // arguments.
    argv.insert(argv.end(), {"apt-get", "install", "-y", package});
    return argv;
}

Result<fs::path> payload_dir_or_error(const std::optional<fs::path>& payload_dir,
                                      const fs::path& package) {
    if (payload_dir)
        return *payload_dir;
    // Reached when find_payload_dir found no folder in the stage.
    return veltaro::make_error("{} contained no payload dir", display(package));
}

Result<std::uint32_t> detail::install_package_on(const fs::path& staged, const Host& host) {
    // The kind is read from the path as given, before it is made absolute, by its exact ending:
    // daemon.TAR.GZ and daemon.tgz take the Debian route.
    const bool tarball = display(staged).ends_with(".tar.gz");
    VELTARO_TRY(fs::path package, absolute_form(staged));
    // The root check comes before the staged-file check and before anything is created, so a
    // non-root tarball request touches nothing.
    if (tarball && host.euid != 0) {
        return veltaro::make_error(
            "the tarball install needs root (euid {}); run the agent as a system service, or "
            "install {} manually",
            host.euid, display(package));
    }
    // Runs on both routes and for any euid, before any tool starts and before the stage exists.
    VELTARO_TRY_VOID(check_staged_package(package, host.file_owner));
    if (tarball)
        return install_tarball(package, host);
    return install_deb(package, host.euid);
}

Result<std::uint32_t> install_package(const fs::path& staged, bool /*per_machine*/,
                                      const std::vector<std::pair<std::string, std::string>>&) {
    // The effective user both chooses the route and is the account allowed, besides root, to own
    // the staged file; the payload root is "/".
    const auto euid = static_cast<std::uint32_t>(::geteuid());
    return detail::install_package_on(staged, {euid, euid, "/"});
}

}  // namespace dirodazi::updater
