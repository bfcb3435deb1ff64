#include "veltaro/wizard_core/install_transaction.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/setup_core/staging.hpp"
#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

namespace veltaro::install_transaction {

namespace fs = std::filesystem;

Folders tunnel_folders() {
    Folders folders;
    folders.staging = staging::staging_area();
    if (auto root = orchestrator_tunnel::tunnel_install_root())
        folders.install_root = std::move(*root);
    if (auto link = path_integration::link_folder())
        folders.link_folder = std::move(*link);
    if (auto config = tunnel_config::tunnel_config_path())
        folders.config_folder = config->parent_path();
    return folders;
}

Result<std::optional<FolderLocks>> lock_folders(const Folders& folders) {
    // A folder that can't be made is not locked: the run fails at its own
    // step, with its own text, before it writes there.
    std::optional<fs::path> order[] = {folders.staging, folders.install_root, folders.link_folder,
                                       folders.config_folder};
    if (!staging::prepare_area())
        order[0].reset();
    for (std::size_t i = 1; i < std::size(order); ++i) {
        if (order[i] && !file_io::make_dirs(*order[i]))
            order[i].reset();
    }
    FolderLocks held;
    for (const auto& folder : order) {
        if (!folder)
            continue;
        struct stat st {};
        if (::stat(folder->c_str(), &st) == 0 &&
            std::any_of(held.locks_.begin(), held.locks_.end(), [&](const file_lock::FileLock& l) {
                return l.device() == st.st_dev && l.inode() == st.st_ino;
            }))
            continue;  // one folder by two names: locked once
        VELTARO_TRY(std::optional<file_lock::FileLock> lock,
                    file_lock::FileLock::try_lock_folder(*folder).context("locking {}",
                                                                          utf8::display(*folder)));
        if (!lock)
            return std::optional<FolderLocks>();
        held.locks_.push_back(std::move(*lock));
    }
    return std::optional<FolderLocks>(std::move(held));
}

void recover(const Folders& folders) {
    // Newest first: the link was changed after the entries.
    if (folders.link_folder)
        run_folder::recover_abandoned(*folders.link_folder);
    if (folders.install_root)
        run_folder::recover_abandoned(*folders.install_root);
}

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

Result<fs::path> Transaction::commit(const tunnel_config::TunnelCliConfig& config) {
    if (!config_)
        return make_error("no room was reserved for the configuration")
            .context("writing tunnel config.toml");
    VELTARO_TRY(fs::path written, config_->save(config).context("writing tunnel config.toml"));
    config_.reset();
    if (link_)
        link_->keep();
    if (files_)
        files_->keep();
    link_.reset();
    files_.reset();
    return written;
}

}  // namespace veltaro::install_transaction
