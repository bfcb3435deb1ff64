#include "veltaro/setup_core/path_integration.hpp"

#include "entry_swap.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace veltaro::path_integration {
namespace {

using entry_swap::Place;
using utf8::display;

constexpr std::string_view kLinkName = "veltaro";
constexpr std::string_view kLegacyName = "veltaro-tunnel";
// Names of the run's own entries in the bin folder (the new link before it
// is swapped in, and what it replaced until the run ends): those extraction
// keeps for its own.
constexpr std::string_view kWorkPrefix = extract::kWorkPrefix;

bool is_link_at(int dir, std::string_view name) {
    struct stat st {};
    return ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(st.st_mode);
}

}  // namespace

struct LinkChange::State {
    file_io::UniqueFd bin_fd;
    entry_swap::Swap swap;
    // The legacy link, moved to a fresh name.
    std::optional<std::string> legacy_aside;

    void remove_replaced() {
        if (auto old = entry_swap::replaced(swap))
            entry_swap::remove_entry(*old);
        if (legacy_aside)
            entry_swap::remove_entry(Place{bin_fd.get(), *legacy_aside});
    }

    void put_back() {
        if (entry_swap::undo(swap))
            entry_swap::remove_entry(swap.from);  // the new link, back at its fresh name
        if (legacy_aside) {
            (void)entry_swap::move_to_free(Place{bin_fd.get(), *legacy_aside},
                                           Place{bin_fd.get(), std::string(kLegacyName)});
        }
    }
};

LinkChange::LinkChange() = default;
LinkChange::LinkChange(LinkChange&& other) noexcept = default;

LinkChange::~LinkChange() {
    undo();
}

void LinkChange::keep() {
    if (!state_)
        return;
    state_->remove_replaced();
    state_.reset();
}

void LinkChange::undo() {
    if (!state_)
        return;
    state_->put_back();
    state_.reset();
}

Result<PathIntegration> integrate_path(const std::filesystem::path& /*install_root*/,
                                       const std::filesystem::path& executable,
                                       LinkChange* change) {
    const auto home = folders::home_dir();
    if (!home)
        return make_error("could not resolve user home dir");
    const std::filesystem::path bin = *home / ".local" / "bin";
    const std::filesystem::path link = bin / kLinkName;

    VELTARO_TRY_VOID(file_io::make_dirs(bin).context("mkdir {}", display(bin)));
    const auto linking = [&](Error cause) {
        return std::move(cause).context("symlink {} \u2192 {}", display(link), display(executable));
    };
    const int bin_raw = ::open(bin.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (bin_raw < 0)
        return linking(Error(os_error_text(errno)));
    auto state = std::make_unique<LinkChange::State>();
    state->bin_fd = file_io::UniqueFd(bin_raw);
    const int bin_fd = state->bin_fd.get();
    entry_swap::remove_leftovers(bin_fd, kWorkPrefix);

    // A folder at the link path is never swapped away.
    struct stat st {};
    if (::fstatat(bin_fd, std::string(kLinkName).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode))
        return linking(Error(os_error_text(EEXIST)));
    auto fresh = entry_swap::make_fresh(kWorkPrefix, [&](const char* name) {
        return ::symlinkat(executable.c_str(), bin_fd, name);
    });
    if (!fresh)
        return linking(std::move(fresh).error());
    const Place made{bin_fd, *fresh};
    auto swap = entry_swap::put(made, Place{bin_fd, std::string(kLinkName)},
                                Place{bin_fd, entry_swap::fresh_name(kWorkPrefix)});
    if (!swap) {
        entry_swap::remove_entry(made);
        return linking(std::move(swap).error());
    }
    state->swap = std::move(*swap);

    if (is_link_at(bin_fd, kLegacyName)) {
        const Place legacy{bin_fd, std::string(kLegacyName)};
        const Place aside{bin_fd, entry_swap::fresh_name(kWorkPrefix)};
        if (entry_swap::move_to_free(legacy, aside))
            state->legacy_aside = aside.name;
        else
            (void)::unlinkat(bin_fd, legacy.name.c_str(), 0);  // best effort
    }

    if (change != nullptr) {
        change->keep();  // a change it held before stands
        change->state_ = std::move(state);
    } else {
        state->remove_replaced();
    }
    return PathIntegration{link, true, false};
}

}  // namespace veltaro::path_integration
