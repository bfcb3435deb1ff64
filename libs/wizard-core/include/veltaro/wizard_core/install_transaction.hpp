#pragma once
// A tunnel-client run's changes as one transaction: the locks on every
// folder it writes, the recovery of what runs stopped before they were done
// left there, and the change itself (the release's entries in the install
// root, the command link, the configuration's reservation), kept or taken
// back together.
//
// The order to keep, written once (`commit`): the configuration file is
// written into its reservation (from that rename on, the run counts as
// kept, also for a run stopped at once after it: both changes record it in
// their journals), then the link's change is kept, then the entries'.
// The order to take back, written once (the destructor): the link first,
// then the entries, then the reservation's temporary file. So the link
// never points into a release that is gone while the other stands.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_lock.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/path_integration.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <filesystem>
#include <optional>
#include <vector>

namespace veltaro::install_transaction {

// The folders a tunnel-client run writes, in the order their locks are
// taken: the staging area, the install root, the command link's folder, the
// configuration's folder. One that can't be known is none: the run fails at
// its own step before it writes there.
struct Folders {
    std::filesystem::path staging;
    std::optional<std::filesystem::path> install_root;
    std::optional<std::filesystem::path> link_folder;
    std::optional<std::filesystem::path> config_folder;
};

// The folders of a run from this process's environment, computed afresh:
// staging::staging_area(), orchestrator_tunnel::tunnel_install_root(),
// path_integration::link_folder() and the folder of
// tunnel_config::tunnel_config_path(), each none where that one fails.
Folders tunnel_folders();

// A lock on each folder a run writes (file_lock::FileLock::try_lock_folder),
// held until it goes.
class FolderLocks {
  public:
    FolderLocks(FolderLocks&&) noexcept = default;
    FolderLocks& operator=(FolderLocks&&) noexcept = default;

  private:
    friend Result<std::optional<FolderLocks>> lock_folders(const Folders&);
    FolderLocks() = default;
    std::vector<file_lock::FileLock> locks_;
};

// Makes each of the folders (the staging area by staging's rules, the
// others like "mkdir -p"; one that can't be made is passed over, and the
// run fails at its own step before it writes there), then takes their
// locks without waiting, in the order of `Folders`, each folder once
// however many of them name it. The locks, or nullopt when another process
// holds one of them (those taken are given back). So two wizards that
// would write one install root, one command link, one configuration or one
// staging area never install at once, whatever their home, XDG folders,
// temporary folder or session bus. Fails with "locking {folder}" over the
// system's reason.
Result<std::optional<FolderLocks>> lock_folders(const Folders& folders);

// Takes back what runs stopped before they were done left in the folders
// the link's first, then the install root's (run_folder::recover_abandoned,
// newest move first), and only then removes their run folders. Call it
// with the locks held.
void recover(const Folders& folders);

class Transaction {
  public:
    Transaction() = default;
    Transaction(Transaction&&) = delete;
    Transaction& operator=(Transaction&&) = delete;
    // Takes back whatever was not committed, in the order at the top.
    ~Transaction();

    // The changes, in the order the run makes them.
    void files(extract::PendingExtraction change);
    void link(path_integration::LinkChange change);
    // Also records in both changes that the run is kept once the
    // configuration file is the reservation's temporary file. Fails with
    // the system's reason, "recording the run" around it.
    Result<void> reservation(tunnel_config::ConfigReservation reserved);

    // Keeps the run, in the order at the top: writes `config` into the
    // reservation and answers the file's path; fails with the writer's
    // error ("writing tunnel config.toml" around it), then nothing is kept.
    Result<std::filesystem::path> commit(const tunnel_config::TunnelCliConfig& config);

  private:
    std::optional<extract::PendingExtraction> files_;
    std::optional<path_integration::LinkChange> link_;
    std::optional<tunnel_config::ConfigReservation> config_;
};

}  // namespace veltaro::install_transaction
