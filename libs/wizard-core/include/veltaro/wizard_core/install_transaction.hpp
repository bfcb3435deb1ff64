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
//
// The order to recover, written once (`recover`), is the same as the order
// to take back: the link's folders first, then the install roots, each
// abandoned run folder newest move first (run_folder::recover_abandoned),
// then the reservations killed runs left. This is the one road into
// recovery: neither the extraction nor the link recovers on its own.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_lock.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/path_integration.hpp"
#include "veltaro/wizard_core/tunnel_config.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace veltaro::install_transaction {

// The folders a tunnel-client run writes: the staging area, the install
// root, the command link's folder, the configuration's folder. One that
// can't be known is none: the run fails at its own step before it writes
// there. And the record of them (`record`).
struct Folders {
    std::filesystem::path staging;
    std::optional<std::filesystem::path> install_root;
    std::optional<std::filesystem::path> link_folder;
    std::optional<std::filesystem::path> config_folder;
    // Where every run of one data folder records the folders it writes
    // before it changes anything, and reads first what the run before it
    // recorded: kRecordName beside the install lock. None: no record.
    std::optional<std::filesystem::path> record;
};

// The record's file name, beside "install.lock".
inline constexpr std::string_view kRecordName = "install.folders";

// The locks a run holds (file_lock::FileLock::try_lock_folders) until it
// goes, and what the run recovers under them.
class FolderLocks {
  public:
    FolderLocks(FolderLocks&&) noexcept = default;
    FolderLocks& operator=(FolderLocks&&) noexcept = default;

  private:
    friend Result<std::optional<FolderLocks>> lock_folders(const Folders&);
    friend Result<void> recover(const FolderLocks&);
    FolderLocks() = default;
    std::vector<file_lock::FileLock> locks_;
    // The folders to recover, the run's own and those the record names.
    std::vector<std::filesystem::path> link_folders_;
    std::vector<std::filesystem::path> install_roots_;
    std::vector<std::filesystem::path> config_folders_;
    // The run's own folders as it records them (their real paths).
    Folders own_;
};

// Makes each of the run's folders (the staging area by staging's rules,
// the others like "mkdir -p"; one that can't be made is passed over, and
// the run fails at its own step before it writes there) and reads the
// record of the run before (`record`: a folder it names that is no folder
// now is passed over). Then locks them all without waiting
// (file_lock::FileLock::try_lock_folders: each folder exclusively, every
// folder above one shared): the locks, or nullopt when another process
// holds one of them (those taken are given back). So two wizards that
// would write one install root, one command link, one configuration or one
// staging area, or whose folders nest (one inside another, whatever the
// names that reach them), never install at once, whatever their home, XDG
// folders, temporary folder or session bus; nor does a run while another
// holds a folder that a stopped run of its data folder wrote. Fails with
// "locking {folder}" over the system's reason.
//
// A record is input, not truth: it is obeyed only up to its first line
// that is not of its exact form (a known kind given once, a path that is
// absolute and normal, without NUL), and a record that isn't ours at all
// is not obeyed; each is a WARN line naming the file and the line.
Result<std::optional<FolderLocks>> lock_folders(const Folders& folders);

// With the locks held: takes back what runs stopped before they were done
// left in the folders `held` covers, the run's own and the recorded ones,
// each once, in the order at the top, then removes their run folders and
// reservations; then records the run's own folders (their real paths) in
// the record, flushed to the disk, before the run changes anything. Fails
// with "recording the folders of the run in {path}" over the reason; then
// the run must change nothing.
Result<void> recover(const FolderLocks& held);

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
    // reservation (tunnel_config::save_tunnel_config) and answers the
    // file's path; fails with the writer's error ("no room was reserved
    // for the configuration" without a reservation), and then nothing is
    // kept.
    Result<std::filesystem::path> commit(const tunnel_config::TunnelCliConfig& config);

  private:
    std::optional<extract::PendingExtraction> files_;
    std::optional<path_integration::LinkChange> link_;
    std::optional<tunnel_config::ConfigReservation> config_;
};

}  // namespace veltaro::install_transaction
