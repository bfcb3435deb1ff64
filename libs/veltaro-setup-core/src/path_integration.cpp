/*
 * Places a symbolic link named "veltaro" in the user's ~/.local/bin that points at the given
 * executable, and does it through a run folder so the change can be taken back. integrate_path
 * builds the link in the run folder's "new" subfolder, flushes it, then puts it into bin; a legacy
 * "veltaro-tunnel" link is retired, or unlinked when retiring fails. The returned LinkChange owns
 * the bin descriptor and the run folder: keep commits the moves, while undo or destruction takes
 * them back.
 */
#include "veltaro/setup_core/path_integration.hpp"

#include "run_folder.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace veltaro::path_integration {
namespace {

using utf8::display;

constexpr const char* kLinkName = "veltaro";
constexpr const char* kLegacyName = "veltaro-tunnel";

// AT_SYMLINK_NOFOLLOW inspects the entry itself, so a dangling link still counts as a link and a
// link to a regular file is not mistaken for that file.
bool is_link_at(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

struct LinkChange::State {
    file_io::UniqueFd bin_fd;
    std::optional<run_folder::RunFolder> work;
    PathIntegration integration;
};

LinkChange::LinkChange(std::unique_ptr<State> state) : state_(std::move(state)) {}
LinkChange::LinkChange(LinkChange&& other) noexcept = default;

// After keep, undo or a move, state_ is null, so this does nothing; otherwise every recorded move
// is taken back.
LinkChange::~LinkChange() {
    undo();
}

const PathIntegration& LinkChange::integration() const {
    return state_->integration;
}

Result<void> LinkChange::keep_once_in_place(const std::filesystem::path& file, file_io::FileId id) {
    return state_->work->keep_once_in_place(file, id);
}

void LinkChange::keep() {
    if (!state_)
        return;
    state_->work->keep();
    state_.reset();
}

void LinkChange::undo() {
    if (!state_)
        return;
    state_->work->take_back();
    state_.reset();
}

Result<std::filesystem::path> link_folder() {
    const auto home = folders::home_dir();
    if (!home)
        return make_error("could not resolve user home dir");
    return *home / ".local" / "bin";
}

Result<LinkChange> integrate_path(const std::filesystem::path& /*install_root*/,
                                  const std::filesystem::path& executable) {
    VELTARO_TRY(const std::filesystem::path bin, link_folder());
    const std::filesystem::path link = bin / kLinkName;

    VELTARO_TRY_VOID(file_io::make_dirs(bin).context("mkdir {}", display(bin)));
    const auto linking = [&](Error cause) {
        return std::move(cause).context("symlink {} \u2192 {}", display(link), display(executable));
    };
    auto state = std::make_unique<LinkChange::State>();
    // The O_PATH descriptor is kept so the check below and the run folder work on this opened
    // folder instead of resolving the path again.
    state->bin_fd = file_io::UniqueFd(::open(bin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state->bin_fd.valid())
        return linking(Error(os_error_text(errno)));
    const int bin_fd = state->bin_fd.get();

    // A folder at the link path is never swapped away.
    struct stat st {};
    // A directory at the link path is refused with EEXIST before any run folder is made.
    if (::fstatat(bin_fd, kLinkName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return linking(Error(os_error_text(EEXIST)));
    auto work = run_folder::RunFolder::make(bin_fd, bin);
    if (!work)
        return linking(std::move(work).error());
    state->work.emplace(std::move(*work));
    // From here the LinkChange owns the run folder, so each early return destroys it and takes
    // back any move already made.
    LinkChange change(std::move(state));
    run_folder::RunFolder& folder = *change.state_->work;
    // The link is made inside "new" and flushed before put moves it, so put records and swaps a
    // finished link.
    if (::symlinkat(executable.c_str(), folder.new_fd(), kLinkName) != 0)
        return linking(Error(os_error_text(errno)));
    if (auto flushed = folder.flush_new(); !flushed)
        return std::move(flushed).error().context("flushing {} to the disk", display(link));
    if (auto put = folder.put(kLinkName); !put)
        return linking(std::move(put).error());

    // When retiring fails, the fallback unlink happens outside the journal, so undo cannot restore
    // that legacy link.
    if (is_link_at(bin_fd, kLegacyName) && !folder.retire(kLegacyName))
        (void)::unlinkat(bin_fd, kLegacyName, 0);  // best effort
    change.state_->integration = PathIntegration{link, true, false};
    return change;
}

}  // namespace veltaro::path_integration
