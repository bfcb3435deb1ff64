#pragma once
// Installing a downloaded daemon package on this machine.
//
// Two kinds of package are handled, told apart by the text of the staged
// file's path (invalid UTF-8 shown as U+FFFD): a path ending in ".tar.gz"
// (exactly so, case-sensitive) is a release tarball, every other path a
// Debian package, whatever it ends with (".deb", ".tgz", ".TAR.GZ" alike).
//
// Debian package: the package tools are tried in turn until one exits with
// code 0. As root: `apt-get install -y <pkg>`, then `dpkg --install <pkg>`;
// as any other user: `pkexec apt-get install -y <pkg>`, then
// `sudo -n apt-get install -y <pkg>` (sudo never asks for a password). Each
// program is found through PATH, started without a shell, with this
// process's standard streams and environment, and waited for without a time
// limit, so two package managers never run at once.
//
// Release tarball (root only): unpacked with `tar -xzf <pkg> -C <stage>`
// into a staging folder beside it (created 0700), then copied file by file
// under the file system root (see `install_payload_file`).
//
// The package path is made absolute before anything else, so a path given
// to a package tool can never read as an option. Before any package tool
// runs elevated or as root, the staged file and the two folders above it
// (in the wizard's staging layout the release folder and the private
// "veltaro-setup" folder) must each be owned by the installing user or by
// root, be no symbolic link, and not be writable by group or others;
// otherwise the install is refused with "refusing to install {pkg}: ...".
//
// Events go to the log target "dirodazi::updater".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltaro/base/error.hpp"

namespace dirodazi::updater {

// One way to install a Debian package: a program looked up through PATH
// and its arguments.
struct InstallCandidate {
    std::string program;
    std::vector<std::string> args;

    friend bool operator==(const InstallCandidate&, const InstallCandidate&) = default;
};

// Installs the package staged at `staged` and answers a process id: for a
// Debian package that of the package tool that succeeded (it has ended
// already), for a tarball this process's own id. `per_machine` and
// `installer_properties` only matter on platforms with a native installer
// and are ignored here.
//
// Fails with "no usable way to install the .deb as uid {} (tried {}). ..."
// when every candidate failed (each noted as "{}: not spawnable ({})",
// "{}: wait failed ({})" or "{}: exit Some(N)" / "{}: exit None", joined
// by "; "); for a tarball with "the tarball install needs root (euid {});
// ..." when not root, "creating the staging dir", "spawning tar (is it
// installed?)", "tar exited {} extracting {}", "reading the staging dir",
// "{} contained no payload dir", "tarball is missing {} — refusing to install
// a partial payload from {}", "reading the bundled libs", or the error of one
// file (`install_payload_file`); with "refusing to install {}: ..." when the
// staged file or its folders fail the ownership and permission check.
veltaro::Result<std::uint32_t> install_package(
    const std::filesystem::path& staged, bool per_machine,
    const std::vector<std::pair<std::string, std::string>>& installer_properties);

// `prefix` followed by "apt-get", "install", "-y" and `package`: the
// arguments of the elevated candidates.
std::vector<std::string> apt_get_argv(const std::vector<std::string>& prefix,
                                      const std::string& package);

// Installs one payload file: the source `payload_dir`/`relative` goes to
// "/"`relative`. Answers false, writing nothing, when the source is not a
// regular file (symbolic links followed) or when `keep_existing` is set and
// the destination exists. Otherwise the source is copied into a sibling file
// with the extension "new", given the source's permission bits (set-user-id,
// set-group-id and sticky included), an existing destination under
// "usr/bin/" is kept as its ".prev" sibling, and the new file is renamed onto
// the destination; answers true. Fails with "creating {}" (the parent
// folder), "copying {}", "chmod {}" or "installing {}" (the relative path),
// or with the source's metadata error; a ".new" file stays behind then.
veltaro::Result<bool> install_payload_file(const std::filesystem::path& payload_dir,
                                           const std::string& relative, bool keep_existing);

// `payload_dir` when it holds a folder, else the error
// "{} contained no payload dir" naming `package`.
veltaro::Result<std::filesystem::path> payload_dir_or_error(
    const std::optional<std::filesystem::path>& payload_dir, const std::filesystem::path& package);

}  // namespace dirodazi::updater
