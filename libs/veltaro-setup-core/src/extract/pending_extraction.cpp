// An extraction that replaces what stands in the destination only once the
// whole archive is unpacked, and can still be taken back after that.
//
// The private folder, made in the destination so that every move is a
// rename on one file system:
//
//   {dest}/.veltaro-setup-XXXXXXXX/   mode 0700, the extraction's own
//       unpacked/                     the archive is unpacked here; after an
//                                     exchange it holds the entry replaced
//       aside/                        where an entry replaced without an
//                                     exchange goes
//
// The entries sit one level below the private folder, so the client lookup,
// which looks one level into the destination, never finds one of them.

#include "entry_swap.hpp"
#include "extract/branches.hpp"
#include "extract/dest_tree.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veltaro::extract {

namespace fs = std::filesystem;
using entry_swap::Place;
using entry_swap::Swap;
using utf8::display;

namespace {

constexpr const char* kUnpacked = "unpacked";
constexpr const char* kAside = "aside";

Result<file_io::UniqueFd> open_folder(int dir, const char* name, int flags) {
    const int fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
    if (fd < 0)
        return Error(os_error_text(errno));
    return file_io::UniqueFd(fd);
}

}  // namespace

struct PendingExtraction::State {
    fs::path dest;
    file_io::UniqueFd dest_fd;
    std::string work_name;
    file_io::UniqueFd unpacked_fd;
    file_io::UniqueFd aside_fd;
    std::vector<std::string> written;
    std::vector<Swap> swaps;

    // Takes every move back, newest first; best effort.
    void put_back() {
        for (auto it = swaps.rbegin(); it != swaps.rend(); ++it)
            (void)entry_swap::undo(*it);
        swaps.clear();
    }

    void remove_work_folder() {
        unpacked_fd = {};
        aside_fd = {};
        entry_swap::remove_entry(Place{dest_fd.get(), work_name});
    }

    Result<void> make_work_folder() {
        const int dest = dest_fd.get();
        VELTARO_TRY(work_name, entry_swap::make_fresh(kWorkPrefix, [dest](const char* name) {
                        return ::mkdirat(dest, name, 0700);
                    }));
        VELTARO_TRY(file_io::UniqueFd work,
                    open_folder(dest_fd.get(), work_name.c_str(), O_NOFOLLOW));
        for (const char* sub : {kUnpacked, kAside}) {
            if (::mkdirat(work.get(), sub, 0700) != 0)
                return Error(os_error_text(errno));
        }
        VELTARO_TRY(unpacked_fd, open_folder(work.get(), kUnpacked, O_NOFOLLOW));
        VELTARO_TRY(aside_fd, open_folder(work.get(), kAside, O_NOFOLLOW));
        return {};
    }

    // Each top-level entry the archive brought, in the order written.
    Result<void> move_into_place() {
        for (const std::string& name : written) {
            struct stat st {};
            if (::fstatat(unpacked_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // replaced by a later entry of the archive and gone
            auto swap = entry_swap::put(Place{unpacked_fd.get(), name}, Place{dest_fd.get(), name},
                                        Place{aside_fd.get(), name});
            if (!swap) {
                return std::move(swap).error().context("moving {} into place",
                                                       display(dest / name));
            }
            swaps.push_back(std::move(*swap));
        }
        file_io::sync_folder(dest);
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

void PendingExtraction::keep() {
    if (!state_)
        return;
    state_->swaps.clear();
    state_->remove_work_folder();
    state_.reset();
}

void PendingExtraction::undo() {
    if (!state_)
        return;
    state_->put_back();
    state_->remove_work_folder();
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
    auto dest_fd = open_folder(AT_FDCWD, dest.c_str(), 0);
    if (!dest_fd)
        return std::move(dest_fd).error().context("creating dest dir {}", display(dest));
    state->dest_fd = std::move(*dest_fd);
    entry_swap::remove_leftovers(state->dest_fd.get(), kWorkPrefix);
    if (auto made = state->make_work_folder(); !made) {
        if (!state->work_name.empty())
            state->remove_work_folder();
        return std::move(made).error().context("creating a private folder in {}", display(dest));
    }
    // From here on, the object takes back whatever happened.
    PendingExtraction pending(std::move(state));
    State& s = *pending.state_;
    detail::DestTree tree(dest, limits, s.unpacked_fd.get());
    VELTARO_TRY_VOID(branch(archive, tree, &s.written));
    VELTARO_TRY_VOID(s.move_into_place());
    return pending;
}

}  // namespace veltaro::extract
