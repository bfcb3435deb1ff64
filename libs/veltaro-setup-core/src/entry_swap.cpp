#include "entry_swap.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/utf8.hpp"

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

namespace veltaro::entry_swap {

namespace {

constexpr int kFreshAttempts = 100;
constexpr std::string_view kLogTarget = "veltaro::entry_swap";

Error system_error(int err) {
    return Error(os_error_text(err));
}

int rename_between(const Place& from, const Place& to, unsigned flags) {
    return ::renameat2(from.dir, from.name.c_str(), to.dir, to.name.c_str(), flags);
}

bool exists(const Place& place) {
    return entry_at(place).has_value();
}

}  // namespace

std::optional<struct stat> entry_at(const Place& place) {
    struct stat st {};
    if (::fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

bool is_entry(const struct stat& st, dev_t device, ino_t inode) {
    return st.st_dev == device && st.st_ino == inode;
}

Result<void> move_to_free(const Place& from, const Place& to) {
    if (rename_between(from, to, RENAME_NOREPLACE) == 0)
        return {};
    if (errno != EINVAL)
        return system_error(errno);
    // The file system takes no flags.
    if (exists(to))
        return system_error(EEXIST);
    if (rename_between(from, to, 0) != 0)
        return system_error(errno);
    return {};
}

Result<void> exchange(const Place& a, const Place& b) {
    if (rename_between(a, b, RENAME_EXCHANGE) != 0)
        return system_error(errno);
    return {};
}

Result<Kind> put(const Place& from, const Place& to, const Place& aside,
                 const std::filesystem::path& to_path) {
    if (rename_between(from, to, RENAME_NOREPLACE) == 0)
        return Kind::Added;
    int err = errno;
    if (err == EINVAL && !exists(to)) {  // no flags on this file system, nothing there
        if (rename_between(from, to, 0) == 0)
            return Kind::Added;
        return system_error(errno);
    }
    if (err != EEXIST && err != EINVAL)
        return system_error(err);
    if (err == EEXIST) {
        if (rename_between(from, to, RENAME_EXCHANGE) == 0)
            return Kind::Exchanged;
        if (errno != EINVAL)
            return system_error(errno);
    }
    // No atomic exchange here: the old entry steps aside, then the new one in.
    VELTARO_TRY_VOID(move_to_free(to, aside));
    if (rename_between(from, to, 0) != 0) {
        err = errno;
        if (auto back = move_to_free(aside, to); !back) {
            log::warn(kLogTarget, "a rollback step failed",
                      {{"step", "putting back what stood there"},
                       {"path", utf8::display(to_path)},
                       {"error", back.error().text()}});
        }
        return system_error(err);
    }
    return Kind::SetAside;
}

Result<std::string> make_fresh(std::string_view prefix,
                               const std::function<int(const char* name)>& make) {
    for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
        std::string name = fresh_name(prefix);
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
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // No random source: a name still unlikely to repeat.
        static std::atomic<std::uint64_t> counter{0};
        std::uint64_t mix = static_cast<std::uint64_t>(
                                std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1);
        for (unsigned char& byte : random) {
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
