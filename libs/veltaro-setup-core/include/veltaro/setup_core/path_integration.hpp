#pragma once
// Making the unpacked tunnel client callable by name: the command link
// "veltaro" in the user's local bin folder (home, ".local", "bin"). The
// PATH variable and shell start-up files are never read or changed; that
// folder is taken to be on the user's PATH.

#include "veltaro/base/error.hpp"

#include <filesystem>

namespace veltaro::path_integration {

struct PathIntegration {
    std::filesystem::path link;     // home/.local/bin/veltaro
    bool path_updated = false;      // always true on this platform
    bool shortcut_created = false;  // always false: no shortcut is made here
};

// Links `executable` (its text unchanged, whether or not it exists) as
// home/.local/bin/veltaro: creates the bin folder with its missing parents,
// removes whatever file or link stands at the link path (a failure is
// ignored), makes the symbolic link, and then removes "veltaro-tunnel" in
// the same folder when, and only when, it is a symbolic link. The install
// root is not used on this platform.
//
// Fails with "could not resolve user home dir" (no home folder; nothing is
// touched), "mkdir {bin folder}" or "symlink {link} → {executable}" over the
// system's reason; paths in display form.
Result<PathIntegration> integrate_path(const std::filesystem::path& install_root,
                                       const std::filesystem::path& executable);

}  // namespace veltaro::path_integration
