/*
 * Puts a new directory entry in the place of another with renameat2 and records the way it did so
 * in a Swap, which undo reverses and replaced reads. put first tries a rename that may not
 * overwrite, then an atomic exchange. Where the file system takes no flags (EINVAL), it moves the
 * old entry to an aside name first. move_to_free is the shared move that never overwrites; on a
 * flagless file system it looks for an entry before renaming. fresh_name and make_fresh give
 * random prefixed names, and remove_leftovers clears prefixed entries owned by the effective user.
 */
#include "entry_swap.hpp"

#include "veltaro/base/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace veltaro::entry_swap {

namespace {

constexpr int kFreshAttempts = 100;

Error system_error(int err) {
    return Error(os_error_text(err));
}

int rename_between(const Place& from, const Place& to, unsigned flags) {
    return ::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), flags);
}

// The names in the folder `fd` (taken over and closed) that begin with
// `prefix`, "." and ".." left out; none when it can't be listed.
std::vector<std::string> names_in(int fd, std::string_view prefix = {}) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return names;
    }
    // A read error from readdir simply ends the list; callers can't tell it from the end of the
    // folder.
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view n = entry->d_name;
        if (n != "." && n != ".." && n.starts_with(prefix))
            names.emplace_back(n);
    }
    ::closedir(listing);
    return names;
}

bool exists(const Place& place) {
    struct stat st {};
    return ::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

Result<void> move_to_free(const Place& from, const Place& to) {
    if (rename_between(from, to, RENAME_NOREPLACE) == 0)
        return {};
    // EINVAL is read as the file system refusing RENAME_NOREPLACE; any other errno is the answer.
    if (errno != EINVAL)
        return system_error(errno);
    // The file system takes no flags.
    if (exists(to))
        return system_error(EEXIST);
    if (rename_between(from, to, 0) != 0)
        return system_error(errno);
    return {};
}

Result<Swap> put(const Place& from, const Place& to, const Place& aside) {
    Swap swap{Swap::Kind::Added, from, to, aside};
    if (rename_between(from, to, RENAME_NOREPLACE) == 0)
        return swap;
    int err = errno;
    // EINVAL with nothing at `to` means a plain rename has nothing to overwrite.
    if (err == EINVAL && !exists(to)) {  // no flags on this file system, nothing there
        if (rename_between(from, to, 0) == 0)
            return swap;
        return system_error(errno);
    }
    if (err != EEXIST && err != EINVAL)
        return system_error(err);
    if (err == EEXIST) {
        // After the exchange the old entry sits at `from`, which is why Exchanged reports `from`
        // as the replaced place.
        if (rename_between(from, to, RENAME_EXCHANGE) == 0) {
            swap.kind = Swap::Kind::Exchanged;
            return swap;
        }
        // EINVAL here means no atomic exchange on this file system, so control falls through to
        // the set-aside path.
        if (errno != EINVAL)
            return system_error(errno);
    }
    // No atomic exchange here: the old entry steps aside, then the new one in.
    VELTARO_TRY_VOID(move_to_free(to, aside));
    if (rename_between(from, to, 0) != 0) {
        err = errno;
        (void)rename_between(aside, to, 0);
        return system_error(err);
    }
    swap.kind = Swap::Kind::SetAside;
    return swap;
}

Result<void> undo(const Swap& swap) {
    switch (swap.kind) {
        case Swap::Kind::Added:
            return move_to_free(swap.to, swap.from);
        case Swap::Kind::Exchanged:
            // Exchanging the same two names again restores both entries in one step.
            if (rename_between(swap.from, swap.to, RENAME_EXCHANGE) != 0)
                return system_error(errno);
            return {};
        case Swap::Kind::SetAside:
            // The new entry must leave `to` before the old one can return from `aside`. If this
            // first step fails, nothing has moved.
            VELTARO_TRY_VOID(move_to_free(swap.to, swap.from));
            if (rename_between(swap.aside, swap.to, 0) != 0)
                return system_error(errno);
            return {};
    }
    return {};
}

// Where the old entry now stands after a put: nowhere for Added, `from` for Exchanged, `aside` for
// SetAside.
std::optional<Place> replaced(const Swap& swap) {
    switch (swap.kind) {
        case Swap::Kind::Added:
            return std::nullopt;
        case Swap::Kind::Exchanged:
            return swap.from;
        case Swap::Kind::SetAside:
            return swap.aside;
    }
    return std::nullopt;
}

void remove_entry(const Place& place) {
    (void)tree_removal::remove_tree(place.dir, place.name);
}

void remove_leftovers(int dir, std::string_view prefix) {
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (const std::string& n : names_in(fd, prefix)) {
        struct stat st {};
        // Entries that can't be inspected, or that belong to another user, are left in place.
        if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == ::geteuid())
            remove_entry(Place{dir, n});
    }
}

Result<std::string> make_fresh(std::string_view prefix,
                               const std::function<int(const char* name)>& make) {
    for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
        std::string name = fresh_name(prefix);
        // Only EEXIST leads to another name. After 100 taken names the call fails with EEXIST.
        if (make(name.c_str()) == 0)
            return name;
        if (errno != EEXIST)
            return system_error(errno);
    }
    return system_error(EEXIST);
}

std::string fresh_name(std::string_view prefix) {
    static constexpr char kLetters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[8];
    // A short or failed read counts as no random source, so all 8 bytes come from the fallback.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No random source: a name still unlikely to repeat.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t mix = static_cast<std::uint64_t>(
                                std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
        for (unsigned char& byte : random) {
            // Each step advances the 64-bit mix, and its top byte becomes one byte of the name.
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
            byte = static_cast<unsigned char>(mix >> 56);
        }
    }
    std::string name(prefix);
    for (unsigned char byte : random)
        name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

}  // namespace veltaro::entry_swap
