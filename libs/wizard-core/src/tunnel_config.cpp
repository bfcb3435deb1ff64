#include "veltaro/wizard_core/tunnel_config.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/folders.hpp"
#include "veltaro/base/toml_emit.hpp"
#include "veltaro/base/toml_reader.hpp"
#include "veltaro/base/utf8.hpp"

#include <fmt/core.h>

#include <unistd.h>

namespace veltaro::tunnel_config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppName = "veltaro-tunnel";
constexpr std::string_view kFileName = "config.toml";

Result<void> write_through_temp(const fs::path& path, std::string_view text) {
    VELTARO_TRY(file_io::PrivateTempFile temp,
                file_io::PrivateTempFile::create(tunnel_config_temp_path(path)));
    VELTARO_TRY_VOID(temp.write(text));
    return temp.commit(path);
}

}  // namespace

Result<void> read_value(const record_reader::View& v, TunnelCliConfig& out) {
    return record_reader::read_struct(
        v, "TunnelCliConfig",
        {
            record_reader::required("server_url", out.server_url),
            record_reader::required("tunnel_client_token", out.tunnel_client_token),
            record_reader::defaulted("machine_name", out.machine_name),
        });
}

Result<TunnelCliConfig> tunnel_cli_config_from_toml(std::string_view text) {
    VELTARO_TRY(toml::table document, toml_reader::parse(text));
    return record_reader::read_toml<TunnelCliConfig>(document);
}

Result<std::string> tunnel_cli_config_to_toml(const TunnelCliConfig& config) {
    toml_emit::Table document;
    document.add("server_url", config.server_url);
    document.add("tunnel_client_token", config.tunnel_client_token);
    document.add("machine_name", config.machine_name);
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

    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        VELTARO_TRY_VOID(file_io::make_dirs(parent).context("creating tunnel config dir {}",
                                                            utf8::display(parent)));
    }

    VELTARO_TRY(std::string text,
                tunnel_cli_config_to_toml(config).context("serialising tunnel config"));

    VELTARO_TRY_VOID(write_through_temp(target, text)
                         .context("writing tunnel config {}", utf8::display(target)));
    return target;
}

}  // namespace veltaro::tunnel_config
