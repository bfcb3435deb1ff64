#pragma once
// Making the unpacked tunnel client callable by name: the command link
// "veltaro" in the user's local bin folder (home, ".local", "bin"). The
// PATH variable and shell start-up files are never read or changed; that
// folder is taken to be on the user's PATH.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace veltaro::path_integration {

struct PathIntegration {
    std::filesystem::path link;     // home/.local/bin/veltaro
    bool path_updated = false;      // always true on this platform
    bool shortcut_created = false;  // always false: no shortcut is made here
};

// The folder of the command link: home/.local/bin, computed afresh. Fails
// with "could not resolve user home dir" without a home folder.
Result<std::filesystem::path> link_folder();

// The link `integrate_path` made, and what it replaced, kept in a run
// folder of its own in the bin folder (run_folder.hpp) until the run that
// linked decides: the entry that stood at the link path (a link, or any
// file but a folder) and a retired legacy link. A run that fails after
// linking puts them back, so the client installed before stays callable by
// name; what a run stopped meanwhile left is taken back by the next one
// (run_folder::recover_abandoned, which this module never calls itself).
class LinkChange {
  public:
    LinkChange(LinkChange&& other) noexcept;
    LinkChange& operator=(LinkChange&&) = delete;
    LinkChange(const LinkChange&) = delete;
    LinkChange& operator=(const LinkChange&) = delete;
    // Undoes the change unless it was kept.
    ~LinkChange();

    const PathIntegration& integration() const;

    // Records that the change is kept once the file at `file` (not
    // followed) is the file `id` (as
    // extract::PendingExtraction::keep_once_in_place). Fails with the
    // system's reason.
    Result<void> keep_once_in_place(const std::filesystem::path& file, file_io::FileId id);

    // The new link stands: what it replaced is removed.
    void keep();
    // Puts back what stood at the link path (or takes the new link away
    // when nothing stood there) and the legacy link, each only while what
    // the change put there stands there; steps that fail are logged at
    // WARN with the path and the system's reason.
    void undo();

  private:
    friend Result<LinkChange> integrate_path(const std::filesystem::path&,
                                             const std::filesystem::path&);
    struct State;
    explicit LinkChange(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Links `executable` (its text unchanged, whether or not it exists) as
// home/.local/bin/veltaro: creates the bin folder with its missing parents,
// makes the new link in a run folder of its own (run folders that earlier
// runs left there are left as they are), flushes it to the disk, and swaps
// it with whatever file or link stands at the link path in one step (so
// the path never stands empty), and then retires
// "veltaro-tunnel" in the same folder when, and only when, it is a symbolic
// link (a failure to keep it aside removes it; a failure to remove it is
// ignored). The install root is not used on this platform. What was
// replaced is kept in the change until the caller keeps or undoes it.
//
// Fails with "could not resolve user home dir" (no home folder; nothing is
// touched), "mkdir {bin folder}", "symlink {link} → {executable}" or,
// before the swap, "flushing {link} to the disk" over the system's reason
// (a folder at the link path: "File exists"); paths in display form. A
// failure leaves the link path as it was.
Result<LinkChange> integrate_path(const std::filesystem::path& install_root,
                                  const std::filesystem::path& executable);

}  // namespace veltaro::path_integration
