#pragma once
// Making the unpacked tunnel client callable by name: the command link
// "veltaro" in the user's local bin folder (home, ".local", "bin"). The
// PATH variable and shell start-up files are never read or changed; that
// folder is taken to be on the user's PATH.

#include "veltaro/base/error.hpp"

#include <filesystem>
#include <memory>

namespace veltaro::path_integration {

struct PathIntegration {
    std::filesystem::path link;     // home/.local/bin/veltaro
    bool path_updated = false;      // always true on this platform
    bool shortcut_created = false;  // always false: no shortcut is made here
};

// What `integrate_path` replaced, kept until the run that linked decides:
// the entry that stood at the link path (a link, or any file but a folder)
// and a retired legacy link. A run that fails after linking puts them back,
// so the client installed before stays callable by name.
class LinkChange {
  public:
    LinkChange();
    LinkChange(LinkChange&& other) noexcept;
    LinkChange& operator=(LinkChange&&) = delete;
    LinkChange(const LinkChange&) = delete;
    LinkChange& operator=(const LinkChange&) = delete;
    // Undoes the change unless it was kept.
    ~LinkChange();

    // The new link stands: what it replaced is removed.
    void keep();
    // Puts back what stood at the link path (or removes the new link when
    // nothing stood there) and the legacy link; best effort.
    void undo();

  private:
    friend Result<PathIntegration> integrate_path(const std::filesystem::path&,
                                                  const std::filesystem::path&, LinkChange*);
    struct State;
    std::unique_ptr<State> state_;
};

// Links `executable` (its text unchanged, whether or not it exists) as
// home/.local/bin/veltaro: creates the bin folder with its missing parents,
// removes what earlier runs that never ended left in it (entries named
// ".veltaro-setup-…" of this user), makes the new link at a fresh name
// beside the link path and swaps it with whatever file or link stands at
// the link path in one step (so the path never stands empty), and then
// retires "veltaro-tunnel" in the same folder when, and only when, it is a
// symbolic link (a failure is ignored). The install root is not used on
// this platform.
//
// With `change`, what was replaced is kept there until the caller keeps or
// undoes the change; without, it is removed at once.
//
// Fails with "could not resolve user home dir" (no home folder; nothing is
// touched), "mkdir {bin folder}" or "symlink {link} → {executable}" over the
// system's reason (a folder at the link path: "File exists"); paths in
// display form. A failure leaves the link path as it was.
Result<PathIntegration> integrate_path(const std::filesystem::path& install_root,
                                       const std::filesystem::path& executable,
                                       LinkChange* change = nullptr);

}  // namespace veltaro::path_integration
