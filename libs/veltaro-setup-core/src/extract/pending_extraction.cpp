// An extraction that replaces what stands in the destination only once the
// whole archive is unpacked, and can still be taken back after that.
//
// The archive is unpacked into the "new" folder of a run folder of the
// extraction's own in the destination (run_folder.hpp), so that every move
// is a rename on one file system and is recorded before it is made. The
// entries sit one level below the run folder, so the client lookup, which
// looks one level into the destination, never finds one of them.

#include "extract/branches.hpp"
#include "extract/dest_tree.hpp"
#include "run_folder.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

namespace veltaro::extract {

namespace fs = std::filesystem;
using utf8::display;

struct PendingExtraction::State {
    fs::path dest;
    file_io::UniqueFd dest_fd;
    std::optional<run_folder::RunFolder> work;
    std::vector<std::string> written;

    // Each top-level entry the archive brought, in the order written.
    Result<void> move_into_place() {
        for (const std::string& name : written) {
            struct stat st {};
            if (::fstatat(work->new_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // replaced by a later entry of the archive and gone
            if (auto put = work->put(name); !put)
                return std::move(put).error().context("moving {} into place", display(dest / name));
        }
        // The moves themselves on the disk; until the run is kept, a
        // failure here still takes them back.
        VELTARO_TRY_VOID(
            file_io::sync_folder(dest).context("flushing {} to the disk", display(dest)));
        return {};
    }
};

PendingExtraction::PendingExtraction(std::unique_ptr<State> state) : state_(std::move(state)) {}

PendingExtraction::PendingExtraction(PendingExtraction&& other) noexcept = default;

PendingExtraction::~PendingExtraction() {
    undo();
}

const std::vector<std::string>& PendingExtraction::written() const {
    return state_->written;
}

Result<void> PendingExtraction::keep_once_in_place(const fs::path& file, file_io::FileId id) {
    return state_->work->keep_once_in_place(file, id);
}

void PendingExtraction::keep() {
    if (!state_)
        return;
    state_->work->keep();
    state_.reset();
}

void PendingExtraction::undo() {
    if (!state_)
        return;
    state_->work->take_back();
    state_.reset();
}

Result<PendingExtraction> PendingExtraction::start(const fs::path& archive, const fs::path& dest,
                                                   const Limits& limits) {
    VELTARO_TRY_VOID(file_io::make_dirs(dest).context("creating dest dir {}", display(dest)));
    VELTARO_TRY(detail::Branch branch, detail::branch_for(archive));

    auto state = std::make_unique<State>();
    state->dest = dest;
    // The destination itself may be reached through links; nothing below
    // it is.
    state->dest_fd = file_io::UniqueFd(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state->dest_fd.valid()) {
        return Error(os_error_text(errno)).context("creating dest dir {}", display(dest));
    }
    auto work = run_folder::RunFolder::make(state->dest_fd.get(), dest);
    if (!work)
        return std::move(work).error().context("creating a private folder in {}", display(dest));
    state->work.emplace(std::move(*work));
    // From here on, the object takes back whatever happened.
    PendingExtraction pending(std::move(state));
    State& s = *pending.state_;
    detail::DestTree tree(dest, limits, s.work->new_fd());
    VELTARO_TRY_VOID(branch(archive, tree, &s.written));
    // What a move puts in place, and what a take-back would put back, must
    // stand on the disk before the first move is recorded.
    VELTARO_TRY_VOID(tree.flush());
    VELTARO_TRY_VOID(s.move_into_place());
    return pending;
}

}  // namespace veltaro::extract
