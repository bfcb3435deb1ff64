#include "veltaro/agent_core/config_store.hpp"

#include "config_store_context.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/sweep.hpp"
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

namespace veltaro::config_store {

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

// The record in `content`, the file's bytes as read from `path`.
Result<agent_config::AgentConfig> parse_config_content(const fs::path& path,
                                                       std::string_view content) {
    if (!content.empty() &&
        std::all_of(content.begin(), content.end(), [](char c) { return c == '\0'; })) {
        return make_error("config at {} is {} bytes of NUL (truncated by an unclean shutdown)",
                          shown(path), content.size());
    }
    return agent_config::parse_agent_config_toml(content).context("parsing config at {}",
                                                                  shown(path));
}

// Writes `content`, the bytes of the configuration file being replaced, to
// the previous-copy path. The copy holds the agent token, so it is made
// private before anything is written into it, also when it already exists
// with a wider mode. Best effort: the caller ignores the result.
Result<void> backup_previous_config(std::string_view content, const fs::path& previous) {
    file_io::UniqueFd fd(
        ::open(previous.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid())
        return os_error(errno);
    if (::fchmod(fd.get(), 0600) != 0)
        return os_error(errno);
    VELTARO_TRY_VOID(file_io::write_all(fd.get(), content));
    return fd.close();
}

// Removes what saves of `target` that ended before their rename left
// behind (they hold the token too): "<name>.toml.tmp.<pid>" beside the
// target, by the sweep's one rule (a regular file of this user that nobody
// holds, never through a link).
void remove_stale_temp_files(const fs::path& target) {
    const std::string prefix = fs::path(target).replace_extension("toml.tmp.").filename().native();
    const fs::path folder = target.parent_path();
    sweep::remove_abandoned(folder.empty() ? fs::path(".") : folder,
                            {sweep::Form::Kind::File, [&prefix](std::string_view name) {
                                 return sweep::is_prefix_and_process_id(name, prefix);
                             }});
}

}  // namespace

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

Result<agent_config::AgentConfig> load_agent_config(const fs::path& path) {
    VELTARO_TRY(std::string content,
                file_io::read_local_file(path).context("reading config at {}", shown(path)));
    return parse_config_content(path, content);
}

Result<void> save_agent_config(const fs::path& path, const agent_config::AgentConfig& config) {
    const fs::path parent = path.parent_path();
    if (!parent.empty())
        VELTARO_TRY_VOID(
            file_io::make_dirs(parent).context("creating parent dir {}", shown(parent)));

    // Temporary files of saves killed before their rename hold the token too.
    remove_stale_temp_files(path);

    VELTARO_TRY(std::string text,
                agent_config::agent_config_to_toml(config).context("serialising config"));

    fs::path temp_path = path;
    temp_path.replace_extension(fmt::format("toml.tmp.{}", ::getpid()));

    // A temporary file left by an earlier process with the same id is taken
    // away (unlink never follows a link), so the new one is created afresh:
    // private from its first byte, and never through a planted link. It is
    // removed again on every failure below.
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(temp_path).context("creating config temp file {}",
                                                                    shown(temp_path)));
    VELTARO_TRY_VOID(temp.write(text).context("writing config temp file {}", shown(temp_path)));
    VELTARO_TRY_VOID(temp.sync().context("fsync config temp file {}", shown(temp_path)));

    const fs::path previous = fs::path(path).replace_extension("toml.prev");
    if (auto current = file_io::read_local_file(path); current) {
        if (parse_config_content(path, *current))
            (void)backup_previous_config(*current, previous);
    }

    // The rename also flushes the folder, so the new file survives a crash.
    VELTARO_TRY_VOID(temp.commit(path).context("renaming config into place at {}", shown(path)));
    return {};
}

}  // namespace veltaro::config_store
