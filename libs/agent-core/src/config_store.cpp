#include "veltaro/agent_core/config_store.hpp"

#include "config_store_context.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

namespace veltaro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppName = "veltaro";
constexpr std::string_view kLegacyAppName = "veltaro-agent";
constexpr std::string_view kFileName = "config.toml";
constexpr const char* kMachineWideFile = "/etc/veltaro/config.toml";

std::string shown(const fs::path& path) {
    return utf8::lossy(path.native());
}

Error os_error(int error) {
    return Error(std::error_code(error, std::generic_category()).message());
}

bool metadata_readable(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A file descriptor closed when it goes out of scope.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            (void)::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now; the error number of a failed close, else 0.
    int close() {
        const int fd = std::exchange(fd_, -1);
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

  private:
    int fd_;
};

// The error number of a failed write of all of `bytes`, else 0.
int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

Result<std::string> read_whole_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return os_error(errno);
    std::string content;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

// The record in `content`, the file's bytes as read from `path`.
Result<AgentConfig> parse_config_content(const fs::path& path, std::string_view content) {
    if (!content.empty() &&
        std::all_of(content.begin(), content.end(), [](char c) { return c == '\0'; })) {
        return make_error("config at {} is {} bytes of NUL (truncated by an unclean shutdown)",
                          shown(path), content.size());
    }
    return parse_agent_config_toml(content).context("parsing config at {}", shown(path));
}

// Writes `content`, the bytes of the configuration file being replaced, to
// the previous-copy path. The copy holds the agent token, so it is made
// private before anything is written into it, also when it already exists
// with a wider mode. Best effort: the caller ignores the result.
Result<void> backup_previous_config(std::string_view content, const fs::path& previous) {
    Fd fd(::open(previous.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return os_error(errno);
    if (::fchmod(fd.get(), 0600) != 0)
        return os_error(errno);
    if (const int error = write_all(fd.get(), content); error != 0)
        return os_error(error);
    if (const int error = fd.close(); error != 0)
        return os_error(error);
    return {};
}

// Turns the result of the rename (an error number, 0 for success) into the
// save's outcome; a failed rename takes the temporary file away first.
Result<void> rename_config_into_place(int rename_error, const fs::path& temp,
                                      const fs::path& target) {
    if (rename_error == 0)
        return {};
    (void)::unlink(temp.c_str());
    return os_error(rename_error).context("renaming config into place at {}", shown(target));
}

// Flushes the folder holding a renamed file, so the rename itself survives
// a crash. Best effort.
void sync_folder(const fs::path& folder) {
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid())
        (void)::fsync(fd.get());
}

// The process id that `name` gives after `prefix` (decimal, no sign, no
// leading zero, within the range of process ids), or 0.
pid_t pid_after(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix))
        return 0;
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 10 || digits.front() == '0')
        return 0;
    long long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    if (value > std::numeric_limits<pid_t>::max())
        return 0;
    return static_cast<pid_t>(value);
}

bool process_is_gone(pid_t pid) {
    // EPERM: it runs, under another user.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes what saves of `target` by processes that no longer run left
// behind: "<name>.toml.tmp.<pid>" beside the target, when it is a regular
// file (not a link, which is never followed) owned by the effective user.
// Best effort: every failure leaves the file where it is.
void remove_stale_temp_files(const fs::path& target) {
    const std::string prefix = fs::path(target).replace_extension("toml.tmp.").filename().native();
    const fs::path folder = target.parent_path();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr)
        return;
    const int fd = ::dirfd(dir);
    const uid_t me = ::geteuid();
    const pid_t self = ::getpid();
    while (const struct dirent* entry = ::readdir(dir)) {
        const pid_t pid = pid_after(entry->d_name, prefix);
        if (pid <= 0 || pid == self || !process_is_gone(pid))
            continue;
        struct stat st {};
        if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == me)
            (void)::unlinkat(fd, entry->d_name, 0);
    }
    (void)::closedir(dir);
}

// Writes, flushes and privatises the freshly created temporary file.
Result<void> fill_temp_file(Fd& fd, const fs::path& temp, std::string_view text) {
    if (const int error = write_all(fd.get(), text); error != 0)
        return os_error(error).context("writing config temp file {}", shown(temp));
    if (::fsync(fd.get()) != 0)
        return os_error(errno).context("fsync config temp file {}", shown(temp));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return os_error(errno);
    if (::fchmod(fd.get(), 0600) != 0)
        return os_error(errno);
    if (const int error = fd.close(); error != 0)
        return os_error(error).context("writing config temp file {}", shown(temp));
    return {};
}

}  // namespace

namespace config_store {

StoreContext system_context() {
    StoreContext context;
    context.config_dir = [](std::string_view app) { return folders::config_dir(app); };
    context.data_dir = [](std::string_view app) { return folders::data_dir(app); };
    context.euid = ::geteuid();
    context.machine_wide_file = kMachineWideFile;
    return context;
}

bool app_dirs_exist(const StoreContext& context, std::string_view name) {
    const auto config = context.config_dir(name);
    if (config && metadata_readable(*config))
        return true;
    const auto data = context.data_dir(name);
    return data && metadata_readable(*data);
}

bool compute_legacy_agent_dirs(const StoreContext& context) {
    if (app_dirs_exist(context, kAppName))
        return false;
    return app_dirs_exist(context, kLegacyAppName);
}

Result<fs::path> agent_config_path(const StoreContext& context, bool legacy) {
    const auto folder = context.config_dir(legacy ? kLegacyAppName : kAppName);
    if (!folder)
        return Error("could not resolve a platform config directory");
    fs::path per_user = *folder / kFileName;
    if (context.euid != 0)
        return per_user;
    if (metadata_readable(context.machine_wide_file))
        return context.machine_wide_file;
    if (metadata_readable(per_user))
        return per_user;
    return context.machine_wide_file;
}

}  // namespace config_store

bool LegacyAgentDirs::get() const {
    // A trivially destructible static: computed once under the language's
    // initialisation guard, never torn down.
    static const bool legacy =
        config_store::compute_legacy_agent_dirs(config_store::system_context());
    return legacy;
}

bool app_dirs_exist(std::string_view name) {
    return config_store::app_dirs_exist(config_store::system_context(), name);
}

Result<fs::path> agent_config_path() {
    return config_store::agent_config_path(config_store::system_context(), LEGACY_AGENT_DIRS.get());
}

Result<AgentConfig> load_agent_config(const fs::path& path) {
    VELTARO_TRY(std::string content,
                read_whole_file(path).context("reading config at {}", shown(path)));
    return parse_config_content(path, content);
}

Result<void> save_agent_config(const fs::path& path, const AgentConfig& config) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return Error(ec.message()).context("creating parent dir {}", shown(parent));
    }

    // Temporary files of saves killed before their rename hold the token too.
    remove_stale_temp_files(path);

    VELTARO_TRY(std::string text, agent_config_to_toml(config).context("serialising config"));

    fs::path temp = path;
    temp.replace_extension(fmt::format("toml.tmp.{}", ::getpid()));

    // A temporary file left by an earlier process with the same id is taken
    // away (unlink never follows a link), so the new one is created afresh:
    // private from its first byte, and never through a planted link.
    (void)::unlink(temp.c_str());
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return os_error(errno).context("creating config temp file {}", shown(temp));

    if (auto filled = fill_temp_file(fd, temp, text); !filled) {
        (void)::unlink(temp.c_str());
        return std::move(filled).error();
    }

    const fs::path previous = fs::path(path).replace_extension("toml.prev");
    if (auto current = read_whole_file(path); current) {
        if (parse_config_content(path, *current))
            (void)backup_previous_config(*current, previous);
    }

    const int rename_error = ::rename(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
    VELTARO_TRY_VOID(rename_config_into_place(rename_error, temp, path));

    sync_folder(parent);
    return {};
}

}  // namespace veltaro
