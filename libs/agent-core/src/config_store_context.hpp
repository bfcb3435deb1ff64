#pragma once
// What the configuration file's location depends on, gathered so that the
// location rules can be exercised for any user and any machine-wide file.

#include "veltaro/base/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace veltaro::config_store {

struct StoreContext {
    // The per-user configuration and data folders of an application name;
    // nothing when there is no home folder.
    std::function<std::optional<std::filesystem::path>(std::string_view app)> config_dir;
    std::function<std::optional<std::filesystem::path>(std::string_view app)> data_dir;
    // The effective user id.
    uid_t euid = 0;
    // The file used when running as root.
    std::filesystem::path machine_wide_file;
};

// The folders from the environment (folders::config_dir / data_dir), the
// process's effective user id and "/etc/veltaro/config.toml".
StoreContext system_context();

// `app_dirs_exist` over `context`.
bool app_dirs_exist(const StoreContext& context, std::string_view name);

// The value LEGACY_AGENT_DIRS takes when computed over `context`.
bool compute_legacy_agent_dirs(const StoreContext& context);

// `agent_config_path` over `context`, with the application name chosen by
// `legacy`.
Result<std::filesystem::path> agent_config_path(const StoreContext& context, bool legacy);

}  // namespace veltaro::config_store
