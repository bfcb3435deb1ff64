#pragma once
// The per-user folders and the temporary folder.
//
// Home: `HOME` when set and not empty, else the home folder that the user
// database records for the real user id, when that is not empty; with
// neither there is no home folder.
//
// Per-user configuration folder of an application name: `XDG_CONFIG_HOME`
// joined with the name when the variable holds an absolute path, else the
// home folder joined with ".config" and the name. The data folder follows
// the same rule with `XDG_DATA_HOME` and ".local/share". Without a home
// folder there is no per-user folder at all, even when the variable is set.
//
// Temporary folder: `TMPDIR` when set and not empty, else "/tmp". An empty
// value counts as unset: taken as it stands it would be the current folder.
//
// Every call reads the environment and the user database afresh.

#include <filesystem>
#include <optional>
#include <string_view>

namespace veltaro::folders {

// The home folder, or nullopt when there is none.
std::optional<std::filesystem::path> home_dir();

// The home folder that the user database records for the real user id, or
// nullopt when there is no entry or its home field is empty.
std::optional<std::filesystem::path> user_db_home_dir();

// The per-user configuration folder of `app`, or nullopt without a home folder.
std::optional<std::filesystem::path> config_dir(std::string_view app);

// The per-user data folder of `app`, or nullopt without a home folder.
std::optional<std::filesystem::path> data_dir(std::string_view app);

// The temporary folder: `TMPDIR` as it stands when it is not empty (a
// relative value stays relative), or "/tmp" when it is unset or empty.
std::filesystem::path temp_dir();

}  // namespace veltaro::folders
