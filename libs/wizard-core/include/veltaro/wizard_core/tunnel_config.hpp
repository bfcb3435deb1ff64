#pragma once
// The tunnel client's configuration file: "config.toml" in the folder
// "veltaro-tunnel" of the per-user configuration folder. The tunnel client
// reads it; the wizard writes it whole after an enrollment (never merging
// with what was there) and reads it to tell whether a tunnel client is
// already configured.
//
// The file is a TOML document of three string keys in this order, no
// headers, no comments:
//
//     server_url = "https://app.veltaro.example"
//     tunnel_client_token = "..."
//     machine_name = "lab-pc"
//
// It holds the client token, a secret the server issues once: it is
// replaced atomically through a private temporary file beside it, so a
// crash or a full disk leaves the previous file whole, and it is never
// readable by anyone but its owner (mode 0600 from its first byte). The
// enrollment that issues the token is sent only once that temporary file
// holds room for the largest file its answer can make (`ConfigReservation`,
// written by `save_tunnel_config`, the file's one writer), so the token is
// never spent on a file that a full disk can't take.

#include "veltaro/base/error.hpp"
#include "veltaro/base/file_io.hpp"
#include "veltaro/base/record_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::tunnel_config {

struct TunnelCliConfig {
    std::string server_url;
    std::string tunnel_client_token;  // a secret
    std::string machine_name;
    friend bool operator==(const TunnelCliConfig&, const TunnelCliConfig&) = default;
};

// Reads the record from a TOML table (or array) with the record layer:
// keys matched exactly, other keys skipped whatever their value, each key a
// TOML string; a missing `server_url`, then a missing
// `tunnel_client_token`, fails with "missing field `{}`"; a missing
// `machine_name` reads as "".
Result<void> read_value(const record_reader::View& v, TunnelCliConfig& out);

// Parses `text` as TOML and reads the record from it.
Result<TunnelCliConfig> tunnel_cli_config_from_toml(std::string_view text);

// The file's text. Fails when a text is not valid UTF-8.
Result<std::string> tunnel_cli_config_to_toml(const TunnelCliConfig& config);

// The file's path: the per-user configuration folder ($XDG_CONFIG_HOME
// when absolute, else ".config" in the home folder), "veltaro-tunnel",
// "config.toml". Creates nothing. Without a home folder (HOME empty or
// unset and none in the user database) it fails with "no platform config
// dir available for veltaro-tunnel", also when XDG_CONFIG_HOME is set.
Result<std::filesystem::path> tunnel_config_path();

// Reads the file at `path`: a regular file (links followed) of at most
// file_io::kMaxLocalFileBytes, read whole as UTF-8 TOML. Fails with the
// system's reason, "not a regular file", "{path} is larger than 1 MiB"
// (file_io::read_local_file), or the TOML or record reader's message.
Result<TunnelCliConfig> load_tunnel_config(const std::filesystem::path& path);

// The temporary file that becomes the file (`ConfigReservation`): the same
// name followed by ".tmp." and the process id.
std::filesystem::path tunnel_config_temp_path(const std::filesystem::path& path);

// The longest file an enrollment can make for a server URL of
// `server_url_bytes` and a machine name of `machine_name_bytes`: each of the
// three strings at the emitter's worst escaping
// (toml_emit::max_basic_string_bytes), the client token being no longer
// than the whole enrollment answer (http::kMaxAnswerBytes; a JSON string
// never decodes to more bytes than its text).
std::uint64_t largest_config_bytes(std::size_t server_url_bytes, std::size_t machine_name_bytes);

// Removes the temporary files that runs killed meanwhile left beside the
// file "config.toml" in `folder` (sweep::remove_abandoned:
// "config.toml.tmp.{digits}", regular files of this user that nobody holds,
// never through a link). Nothing fails: what can't be removed stays, with a
// WARN line.
void remove_abandoned_reservations(const std::filesystem::path& folder);

// Room for the file on the disk, taken before its content is known: the
// private temporary file beside the target (`tunnel_config_temp_path`), with
// room reserved in it. Written by `save_tunnel_config`, the file's one
// writer. Dropped unsaved, it removes the temporary file and leaves the
// target as it was.
class ConfigReservation {
  public:
    // Makes the target's folder with its missing ancestors ("creating
    // tunnel config dir {}"), removes the temporary files that killed runs
    // left beside the target ("{target}.tmp.{digits}", as
    // `remove_abandoned_reservations` does), creates the temporary file,
    // which holds itself, and reserves room for `bytes` in it ("reserving
    // {bytes} bytes for tunnel config {path}", with the system's reason
    // beneath it: "No space left on device" when the disk has less room).
    static Result<ConfigReservation> reserve(std::filesystem::path target, std::uint64_t bytes);

    const std::filesystem::path& target() const { return target_; }
    // The temporary file's device and inode: the target's once it is saved.
    Result<file_io::FileId> file_id() const;

  private:
    friend Result<std::filesystem::path> save_tunnel_config(ConfigReservation& reserved,
                                                            const TunnelCliConfig& config);
    ConfigReservation(std::filesystem::path target, file_io::PrivateTempFile temp)
        : target_(std::move(target)), temp_(std::move(temp)) {}

    std::filesystem::path target_;
    file_io::PrivateTempFile temp_;
};

// Writes `config` into the room `reserved` took, cuts the file to its text,
// flushes it to the disk, renames it onto the reservation's target and
// flushes the folder, then answers the target. Fails with "serialising
// tunnel config" or "writing tunnel config {path}", leaving the target as
// it was. The file ends with mode 0600 whatever the umask and whatever the
// mode of the file it replaces. One save per reservation.
Result<std::filesystem::path> save_tunnel_config(ConfigReservation& reserved,
                                                 const TunnelCliConfig& config);

}  // namespace veltaro::tunnel_config
