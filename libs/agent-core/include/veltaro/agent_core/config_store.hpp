#pragma once
// Where the daemon's configuration file lives, reading it, and replacing it
// atomically.
//
// Location: "config.toml" in the per-user configuration folder of the
// application name ("veltaro", or the older "veltaro-agent" when only that
// one's folders exist; see LEGACY_AGENT_DIRS). As root (effective user id
// 0) the machine-wide "/etc/veltaro/config.toml" is used, unless it is
// missing and the per-user file exists.
//
// Saving writes a private temporary file beside the target, flushes it,
// keeps a ".prev" copy of the old file when that still loads, and renames
// the new file into place, so that a crash leaves either the old or the new
// file, never a partial one. The saved file and its copy hold the agent
// token and are never readable by anyone but their owner (mode 0600, from
// their creation on).

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/error.hpp"

#include <filesystem>

namespace veltaro::config_store {

// The process-wide choice of the older application name "veltaro-agent":
// false when a per-user configuration or data folder of "veltaro" exists,
// else true when one of "veltaro-agent" does. Computed on first use (the
// first users of concurrent threads wait for the one computation) and kept
// for the life of the process; folders made or removed later change
// nothing.
class LegacyAgentDirs {
  public:
    bool get() const;
    explicit operator bool() const { return get(); }
};
inline constexpr LegacyAgentDirs LEGACY_AGENT_DIRS{};

// True when the per-user configuration folder or the per-user data folder
// of `name` exists (its metadata can be read, links followed, whatever kind
// of file it is). False without a home folder.
bool app_dirs_exist(std::string_view name);

// The path of the configuration file, which need not exist. Fails with
// "could not resolve a platform config directory" when there is no home
// folder, also as root.
Result<std::filesystem::path> agent_config_path();

// Reads and parses the file at `path`, a file of at most
// file_io::kMaxLocalFileBytes. Fails with "reading config at {}" (the
// system's reason, or "{path} is larger than 1 MiB", below it), with
// "config at {} is {} bytes of NUL (truncated by an unclean shutdown)" for
// a non-empty file of NUL bytes only, or with "parsing config at {}" in
// front of the TOML reader's error (an empty file fails there: the required
// keys are missing).
Result<agent_config::AgentConfig> load_agent_config(const std::filesystem::path& path);

// Replaces the file at `path` with the TOML text of `config`, in this order:
// creates the parent folders ("creating parent dir {}"); removes the
// temporary files "<name>.toml.tmp.<pid>" that saves of processes no longer
// running left beside the target (regular files of the effective user only,
// never a link or what it points to; failures ignored); renders the text
// ("serialising config"); creates the temporary file "<name>.toml.tmp.<pid>"
// beside the target, with mode 0600 and without following a link, after
// removing a stale file of that name ("creating config temp file {}");
// writes and flushes it ("writing config temp file {}", "fsync config temp
// file {}"); sets its mode to 0600 (the system's error alone); copies the
// current file to "<name>.toml.prev" (mode 0600) only when it still loads
// (also within the cap of `load_agent_config`), ignoring every failure of
// the copy; renames the temporary file onto the target ("renaming config
// into place at {}"); flushes the folder, ignoring failures. The target is
// untouched until the rename, and the temporary file is removed again
// whenever the save fails after creating it.
Result<void> save_agent_config(const std::filesystem::path& path,
                               const agent_config::AgentConfig& config);

}  // namespace veltaro::config_store
