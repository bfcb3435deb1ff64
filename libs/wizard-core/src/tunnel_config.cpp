#include "veltaro/wizard_core/tunnel_config.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/http.hpp"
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
    return key.size() + std::string_view(" = ").size() +
           toml_emit::max_basic_string_bytes(value_bytes) + 1;
}

Result<void> make_parent(const fs::path& target) {
    const fs::path parent = target.parent_path();
    if (parent.empty())
        return {};
    return file_io::make_dirs(parent).context("creating tunnel config dir {}",
                                              utf8::display(parent));
}

Result<void> write_into(file_io::PrivateTempFile& temp, std::string_view text,
                        const fs::path& target) {
    VELTARO_TRY_VOID(temp.write(text));
    return temp.commit(target);
}

Result<void> write_through_temp(const fs::path& target, std::string_view text) {
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(tunnel_config_temp_path(target)));
    return write_into(temp, text, target);
}

// Removes what a run that ended without its configuration (killed while
// its enrollment was out) left beside `target`: regular files of this user
// named as another process's temporary file, "{target}.tmp.{pid}". Only one
// install runs at a time per user, so no other process is writing one. A
// reservation is megabytes of zeros; nothing else would ever remove it.
// Best effort: what can't be read or removed stays.
void remove_stale_temps(const fs::path& target) {
    const std::string prefix = target.filename().string() + ".tmp.";
    const fs::path own = tunnel_config_temp_path(target);
    std::error_code ec;
    for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const fs::path& entry = it->path();
        const std::string name = entry.filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size() || entry == own)
            continue;
        if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        struct stat st {};
        if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(entry.c_str());
    }
}

// The temporary file beside `target`, holding room for `bytes`.
Result<file_io::PrivateTempFile> temp_with_room(const fs::path& target, std::uint64_t bytes) {
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(tunnel_config_temp_path(target)));
    VELTARO_TRY_VOID(temp.reserve(bytes));
    return temp;
}

}  // namespace

Result<void> read_value(const record_reader::View& v, TunnelCliConfig& out) {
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
    document.add(std::string(kServerUrl), config.server_url);
    document.add(std::string(kClientToken), config.tunnel_client_token);
    document.add(std::string(kMachineName), config.machine_name);
    return toml_emit::emit(document);
}

Result<fs::path> tunnel_config_path() {
    const auto folder = folders::config_dir(kAppName);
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
    temp += fmt::format(".tmp.{}", ::getpid());
    return temp;
}

Result<fs::path> save_tunnel_config(const TunnelCliConfig& config,
                                    const std::optional<fs::path>& path) {
    fs::path target;
    if (path) {
        target = *path;
    } else {
        VELTARO_TRY(fs::path located, tunnel_config_path());
        target = std::move(located);
    }

    VELTARO_TRY_VOID(make_parent(target));
    VELTARO_TRY(std::string text,
                tunnel_cli_config_to_toml(config).context("serialising tunnel config"));
    VELTARO_TRY_VOID(write_through_temp(target, text)
                         .context("writing tunnel config {}", utf8::display(target)));
    return target;
}

std::uint64_t largest_config_bytes(std::size_t server_url_bytes, std::size_t machine_name_bytes) {
    return largest_line_bytes(kServerUrl, server_url_bytes) +
           largest_line_bytes(kClientToken, http::kMaxAnswerBytes) +
           largest_line_bytes(kMachineName, machine_name_bytes);
}

Result<ConfigReservation> ConfigReservation::reserve(fs::path target, std::uint64_t bytes) {
    VELTARO_TRY_VOID(make_parent(target));
    remove_stale_temps(target);
    VELTARO_TRY(
        file_io::PrivateTempFile temp,
        temp_with_room(target, bytes)
            .context("reserving {} bytes for tunnel config {}", bytes, utf8::display(target)));
    return ConfigReservation(std::move(target), std::move(temp));
}

Result<fs::path> ConfigReservation::save(const TunnelCliConfig& config) {
    VELTARO_TRY(std::string text,
                tunnel_cli_config_to_toml(config).context("serialising tunnel config"));
    VELTARO_TRY_VOID(write_into(temp_, text, target_)
                         .context("writing tunnel config {}", utf8::display(target_)));
    return target_;
}

}  // namespace veltaro::tunnel_config
