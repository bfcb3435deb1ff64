/*
 * Finds the user's folders. The home folder comes from a non-empty HOME, else from the password
 * database entry of the real user id. Config and data folders use their XDG variable when it holds
 * an absolute path, else a fixed folder under home. The temporary folder is a non-empty TMPDIR or
 * /tmp.
 */
#include "veltaro/base/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "veltaro/base/env.hpp"

namespace veltaro::folders {

namespace fs = std::filesystem;

std::optional<fs::path> user_db_home_dir() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size hint, so the buffer then starts at 1024 bytes.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    // Grow the buffer while the entry doesn't fit, up to 1 MiB.
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) != 0) {
        if (rc == EINTR)
            continue;
        // Only ERANGE, a buffer that is too small, grows the buffer. Starting from 1024, ten
        // doublings reach 1 MiB, and the next ERANGE gives up; any other error gives up at once.
        if (rc != ERANGE || buffer.size() >= (std::size_t{1} << 20))
            return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    // getpwuid_r returns 0 with found left null when no entry exists for the uid.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return std::nullopt;
    }
    return fs::path(found->pw_dir);
}

std::optional<fs::path> home_dir() {
    if (auto home = env::non_empty("HOME"))
        return fs::path(*home);
    return user_db_home_dir();
}

namespace {

std::optional<fs::path> per_user_dir(std::string_view variable, const char* under_home,
                                     std::string_view app) {
    auto home = home_dir();
    // A home is needed even when the XDG variable would be used, so with no home neither folder is
    // returned.
    if (!home)
        return std::nullopt;
    if (auto base = env::raw(variable); base && !base->empty() && base->front() == '/') {
        return fs::path(*base) / app;
    }
    return *home / under_home / app;
}

}  // namespace

std::optional<fs::path> config_dir(std::string_view app) {
    return per_user_dir("XDG_CONFIG_HOME", ".config", app);
}

std::optional<fs::path> data_dir(std::string_view app) {
    return per_user_dir("XDG_DATA_HOME", ".local/share", app);
}

fs::path temp_dir() {
    if (auto dir = env::non_empty("TMPDIR"))
        return fs::path(*dir);
    return fs::path("/tmp");
}

}  // namespace veltaro::folders
