/*
 * Reads, serialises and saves the tunnel client's TOML config of server URL, client token and
 * machine name. Saving takes two steps. First, ConfigReservation::reserve creates the parent
 * folder, sweeps abandoned temporaries and reserves room in a private temporary file sized by
 * largest_config_bytes. Later, save_tunnel_config writes the text into that same file and commits
 * it onto the target. The temporary file is named from the target and the process id, which is the
 * form the sweep matches.
 */
#include "veltaro/wizard_core/tunnel_config.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/http.hpp"
#include "veltaro/base/sweep.hpp"
#include "veltaro/base/toml_emit.hpp"
#include "veltaro/base/toml_reader.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <sys/stat.h>
#include <unistd.h>

namespace veltaro::tunnel_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppName = "veltaro-tunnel";
constexpr std::string_view kFileName = "config.toml";

// The file's three keys, in the order they are written.
constexpr std::string_view kServerUrl = "server_url";
constexpr std::string_view kClientToken = "tunnel_client_token";
constexpr std::string_view kMachineName = "machine_name";

// The longest line of the emitter's form for `key` (a bare key) with a
// string of `value_bytes`: key, " = ", the string, "\n".
constexpr std::uint64_t largest_line_bytes(std::string_view key, std::uint64_t value_bytes) {
    // E.g. for machine_name with a 12-byte value the bound is 12 for the key, 3 for " = ", the
    // emitter's bound for a 12-byte string, and 1 for the newline.
    return key.size() + std::string_view(" = ").size() +
           toml_emit::max_basic_string_bytes(value_bytes) + 1;
}

Result<void> make_parent(const fs::path& target) {
    const fs::path parent = target.parent_path();
    // A bare file name has no parent, so nothing is created.
    if (parent.empty())
        return {};
    return file_io::make_dirs(parent).context("creating tunnel config dir {}",
                                              utf8::display(parent));
}

// The sweep's form of the temporary files beside `target`:
// "{target}.tmp.{digits}", regular files.
sweep::Form temp_form(const fs::path& target) {
    // Only regular files whose names are the target's name, ".tmp." and a process id are swept.
    return {sweep::Form::Kind::File,
            [prefix = target.filename().string() + ".tmp."](std::string_view name) {
                return sweep::is_prefix_and_process_id(name, prefix);
            }};
}

// The temporary file beside `target`, holding room for `bytes`.
Result<file_io::PrivateTempFile> temp_with_room(const fs::path& target, std::uint64_t bytes) {
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(tunnel_config_temp_path(target)));
    // A failed reservation fails the whole call, so the temporary file is handed back only with
    // its room held.
    VELTARO_TRY_VOID(temp.reserve(bytes));
    return temp;
}

}  // namespace

Result<void> read_value(const record_reader::View& v, TunnelCliConfig& out) {
    // server_url and tunnel_client_token must be present; a missing machine_name takes its
    // default.
    return record_reader::read_struct(
        v, "TunnelCliConfig",
        {
            record_reader::required(kServerUrl, out.server_url),
            record_reader::required(kClientToken, out.tunnel_client_token),
            record_reader::defaulted(kMachineName, out.machine_name),
        });
}

Result<TunnelCliConfig> tunnel_cli_config_from_toml(std::string_view text) {
    VELTARO_TRY(toml::table document, toml_reader::parse(text));
    return record_reader::read_toml<TunnelCliConfig>(document);
}

Result<std::string> tunnel_cli_config_to_toml(const TunnelCliConfig& config) {
    toml_emit::Table document;
    // Keys are added in the same order largest_config_bytes sums them.
    document.add(std::string(kServerUrl), config.server_url);
    document.add(std::string(kClientToken), config.tunnel_client_token);
    document.add(std::string(kMachineName), config.machine_name);
    return toml_emit::emit(document);
}

Result<fs::path> tunnel_config_path() {
    const auto folder = folders::config_dir(kAppName);
    // Without a platform config folder there is no path, only this error.
    if (!folder)
        return Error("no platform config dir available for veltaro-tunnel");
    return *folder / kFileName;
}

Result<TunnelCliConfig> load_tunnel_config(const fs::path& path) {
    VELTARO_TRY(std::string text, file_io::read_local_file(path));
    return tunnel_cli_config_from_toml(text);
}

fs::path tunnel_config_temp_path(const fs::path& path) {
    fs::path temp = path;
    // The pid suffix ties the temporary name to this process and is the form the sweep matches.
    temp += fmt::format(".tmp.{}", ::getpid());
    return temp;
}

std::uint64_t largest_config_bytes(std::size_t server_url_bytes, std::size_t machine_name_bytes) {
    // The token's length isn't known before it arrives, so its line is sized by
    // http::kMaxAnswerBytes rather than a real length.
    return largest_line_bytes(kServerUrl, server_url_bytes) +
           largest_line_bytes(kClientToken, http::kMaxAnswerBytes) +
           largest_line_bytes(kMachineName, machine_name_bytes);
}

void remove_abandoned_reservations(const fs::path& folder) {
    const fs::path target = folder / kFileName;
    sweep::remove_abandoned(folder, temp_form(target));
}

Result<ConfigReservation> ConfigReservation::reserve(fs::path target, std::uint64_t bytes) {
    // The folder is made first because the sweep and the temporary file both live in it.
    VELTARO_TRY_VOID(make_parent(target));
    // A reservation that a killed run left is megabytes of zeros.
    remove_abandoned_reservations(target.parent_path());
    VELTARO_TRY(
        file_io::PrivateTempFile temp,
        temp_with_room(target, bytes)
            .context("reserving {} bytes for tunnel config {}", bytes, utf8::display(target)));
    return ConfigReservation(std::move(target), std::move(temp));
}

Result<fs::path> save_tunnel_config(ConfigReservation& reserved, const TunnelCliConfig& config) {
    VELTARO_TRY(std::string text,
                tunnel_cli_config_to_toml(config).context("serialising tunnel config"));
    // Write and commit are grouped so that one context message covers a failure in either.
    const auto written = [&]() -> Result<void> {
        VELTARO_TRY_VOID(reserved.temp_.write(text));
        return reserved.temp_.commit(reserved.target_);
    };
    VELTARO_TRY_VOID(
        written().context("writing tunnel config {}", utf8::display(reserved.target_)));
    // The result is the reservation's target, the path the config was committed to.
    return reserved.target_;
}

Result<file_io::FileId> ConfigReservation::file_id() const {
    // The id comes from the reservation's temporary file, not from the target path.
    return temp_.id();
}

}  // namespace veltaro::tunnel_config
