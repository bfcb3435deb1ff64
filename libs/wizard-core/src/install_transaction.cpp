/*
 * Guards the tunnel install's changes to disk. lock_folders gathers the run's own folders, plus
 * any folders an earlier stopped run recorded, and locks them all. recover then takes back what
 * that stopped run left in those folders and records this run's folders. A Transaction holds the
 * pending extraction, command link and config reservation: it undoes them when destroyed, unless
 * commit writes the configuration and keeps them first. The expected order is lock_folders, then
 * recover, then the Transaction.
 */
#include "veltaro/wizard_core/install_transaction.hpp"

#include "run_record.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/setup_core/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace veltaro::install_transaction {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "wizard_app::install_transaction";

// The real path of the folder at `path`, none when it is none.
std::optional<fs::path> real_folder(const std::optional<fs::path>& path) {
    if (!path)
        return std::nullopt;
    std::error_code ec;
    fs::path real = fs::canonical(*path, ec);
    if (ec || !fs::is_directory(real, ec))
        return std::nullopt;
    return real;
}

// A folder the record names, when it can be locked: a folder that is gone
// left nothing to recover, and one this user can't open is no folder of
// its runs.
bool can_recover(const fs::path& folder) {
    // O_DIRECTORY makes the open fail on anything but a folder. A missing path or one that is not
    // a folder is dropped silently; any other failure, such as a denied open, is logged before the
    // folder is dropped.
    const file_io::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        return true;
    if (errno != ENOENT && errno != ENOTDIR) {
        log::warn(kLogTarget, "a folder a stopped run recorded can't be recovered",
                  {{"path", utf8::display(folder)}, {"error", os_error_text(errno)}});
    }
    return false;
}

// Each folder once, by its device and inode.
class Seen {
  public:
    bool first_time(const fs::path& folder) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0)
            return false;
        const file_io::FileId id{st.st_dev, st.st_ino};
        if (std::find(ids_.begin(), ids_.end(), id) != ids_.end())
            return false;
        ids_.push_back(id);
        return true;
    }

  private:
    std::vector<file_io::FileId> ids_;
};

}  // namespace

Result<std::optional<FolderLocks>> lock_folders(const Folders& folders) {
    // A folder that can't be made is not locked: the run fails at its own
    // step, with its own text, before it writes there.
    std::optional<fs::path> order[] = {folders.staging, folders.install_root, folders.link_folder,
                                       folders.config_folder};
    // When the staging area can't be prepared, staging is left out of the locks, though own_ below
    // still records it.
    if (!staging::prepare_area())
        order[0].reset();
    for (std::size_t i = 1; i < std::size(order); ++i) {
        if (order[i] && !file_io::make_dirs(*order[i]))
            order[i].reset();
    }
    FolderLocks held;
    // own_ keeps the resolved paths of the three made folders; staging and the record path are
    // kept as given.
    held.own_ = {folders.staging, real_folder(order[1]), real_folder(order[2]),
                 real_folder(order[3]), folders.record};
    std::vector<fs::path> locked;
    for (const auto& folder : order) {
        if (folder)
            locked.push_back(*folder);
    }
    // A recorded folder that can be opened goes both into the list to recover and into the lock
    // list. This run's own folder is already in the lock list from the loop above.
    const auto recover_in = [&](std::vector<fs::path>& into, const std::optional<fs::path>& own,
                                const std::optional<fs::path>& recorded) {
        if (own)
            into.push_back(*own);
        if (recorded && can_recover(*recorded)) {
            into.push_back(*recorded);
            locked.push_back(*recorded);
        }
    };
    const run_record::Recorded recorded =
        folders.record ? run_record::read(*folders.record) : run_record::Recorded{};
    recover_in(held.link_folders_, order[2], recorded.link_folder);
    recover_in(held.install_roots_, order[1], recorded.install_root);
    recover_in(held.config_folders_, order[3], recorded.config_folder);

    VELTARO_TRY(std::optional<std::vector<file_lock::FileLock>> locks,
                file_lock::FileLock::try_lock_folders(locked));
    // The lock attempt returns none, passed on as no locks, so the caller can treat it as an
    // install already running.
    if (!locks)
        return std::optional<FolderLocks>();
    held.locks_ = std::move(*locks);
    return std::optional<FolderLocks>(std::move(held));
}

Result<void> recover(const FolderLocks& held) {
    // The order at the top: the links were changed after the entries.
    Seen changed;
    for (const fs::path& folder : held.link_folders_) {
        if (changed.first_time(folder))
            run_folder::recover_abandoned(folder);
    }
    for (const fs::path& folder : held.install_roots_) {
        if (changed.first_time(folder))
            run_folder::recover_abandoned(folder);
    }
    // Kept separate from the first Seen: config folders get a different cleanup, so a folder
    // already recovered as a link folder still has its reservations removed.
    Seen reserved;
    for (const fs::path& folder : held.config_folders_) {
        if (reserved.first_time(folder))
            tunnel_config::remove_abandoned_reservations(folder);
    }
    const Folders& own = held.own_;
    if (!own.record)
        return {};
    // This run's own folders are written so that a later run can recover them if this one stops
    // midway.
    return run_record::write(*own.record, {own.link_folder, own.install_root, own.config_folder})
        .context("recording the folders of the run in {}", utf8::display(*own.record));
}

// config_ is reset last, after the link and then the files have been undone.
Transaction::~Transaction() {
    // The link first: it never points into entries that are gone while it
    // still stands.
    if (link_)
        link_->undo();
    if (files_)
        files_->undo();
    config_.reset();
}

void Transaction::files(extract::PendingExtraction change) {
    files_.emplace(std::move(change));
}

void Transaction::link(path_integration::LinkChange change) {
    link_.emplace(std::move(change));
}

// Only changes already set by files() and link() are told about the config target, so those must
// be called before this one.
Result<void> Transaction::reservation(tunnel_config::ConfigReservation reserved) {
    config_.emplace(std::move(reserved));
    VELTARO_TRY(const file_io::FileId id, config_->file_id().context("recording the run"));
    if (files_)
        VELTARO_TRY_VOID(
            files_->keep_once_in_place(config_->target(), id).context("recording the run"));
    if (link_)
        VELTARO_TRY_VOID(
            link_->keep_once_in_place(config_->target(), id).context("recording the run"));
    return {};
}

// If saving fails, the function returns before anything is kept, so the destructor still undoes
// the link and the files.
Result<fs::path> Transaction::commit(const tunnel_config::TunnelCliConfig& config) {
    if (!config_)
        return make_error("no room was reserved for the configuration");
    VELTARO_TRY(fs::path written, tunnel_config::save_tunnel_config(*config_, config));
    config_.reset();
    if (link_)
        link_->keep();
    if (files_)
        files_->keep();
    // Emptied after keep(), so the destructor finds nothing to undo.
    link_.reset();
    files_.reset();
    return written;
}

}  // namespace veltaro::install_transaction
