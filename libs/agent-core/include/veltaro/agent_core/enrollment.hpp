#pragma once
// The daemon enrollment: the server-URL rule, the machine fingerprint, the
// request posted to "/api/agent/enroll" and the server's answer, and the
// fresh configuration record built from that answer.
//
// The enrollment token is a secret: it travels only in the request body,
// and is never logged nor put into an error text.
//
// Log events have the target "veltaro_core::enrollment".

#include "veltaro/agent_core/agent_config.hpp"
#include "veltaro/base/error.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/version.hpp"

#include <string>
#include <string_view>

namespace veltaro::enrollment {

// The version of the system, sent as `agent_version`.
inline constexpr std::string_view AGENT_VERSION = version::VERSION;

// The operating system of the enrolling machine.
enum class AgentOs { Linux, Macos, Windows };

// "linux", "macos" or "windows": the form sent to the server.
std::string_view wire_name(AgentOs os);
// "Linux", "Macos" or "Windows": the form shown in log fields.
std::string_view log_name(AgentOs os);

// The system this program is built for: Linux.
AgentOs current_os();

// The enrollment base for a server URL typed by the user: every trailing
// "/" removed, and the scheme "http://" (in any letter case, so "HTTP://"
// too) upgraded to "https://" unless the host is loopback ("localhost" in
// any letter case, a dotted-decimal 127.x.y.z without leading zeros, or
// ::1, bracketed or bare, with or without a port); a loopback URL keeps
// its scheme as typed. An authority holding "@" is never loopback. An
// upgrade logs WARN "upgrading http:// to https:// — enrollment tokens
// must travel over TLS" with the field `original` (the slash-trimmed
// text). Other texts, those with another scheme or none, only lose their
// trailing slashes. Never fails.
std::string normalize_server_url(std::string_view url);

// The machine's host name: the bytes up to the first NUL of a 256-byte
// buffer (all 256 when there is none), invalid UTF-8 replaced by U+FFFD.
// Fails with the system's error.
Result<std::string> hostname();

// The 64 lower-case hexadecimal digits of the SHA-256 of the host name
// (nothing when it can't be read), "linux", "x86_64" and `path_text` (the
// configuration file's path, invalid UTF-8 replaced by U+FFFD), with no
// separators. Different paths give different fingerprints on one machine.
// Never fails.
std::string machine_fingerprint(std::string_view path_text);

// The body of the enrollment request. It refers to the caller's texts.
struct EnrollRequest {
    std::string_view enrollment_token;
    std::string_view machine_id;
    std::string_view machine_name;
    AgentOs os = AgentOs::Linux;
    std::string_view agent_version = AGENT_VERSION;
};

// The compact JSON object {"enrollment_token", "machine_id",
// "machine_name", "os", "agent_version"}, keys in that order.
std::string to_json(const EnrollRequest& request);

// The server's answer.
struct EnrollResponse {
    std::string agent_id;
    std::string tenant_id;
    std::string agent_token;
    bool ephemeral = false;

    friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

// Reads one JSON EnrollResponse (only white space after it): an object
// whose keys match exactly, unknown keys skipped, or the array [agent_id,
// tenant_id, agent_token, ephemeral?]. Fails with the record reader's
// message ("missing field `agent_token` at line 1 column 30", "duplicate
// field `agent_id` ...", "trailing characters ...").
Result<EnrollResponse> parse_enroll_response(std::string_view body);

// Record-layer hook for EnrollResponse.
Result<void> read_value(const record_reader::View& v, EnrollResponse& out);

// Posts the enrollment to `server_url` (already normalised) followed by
// "/api/agent/enroll", after logging INFO "posting enrollment" with the
// fields `url` and `os`. No User-Agent, no overall time limit, a 30 s limit
// on connecting, no redirects followed. Fails with "POST /api/agent/enroll"
// in front of the client's error when no response arrives (a URL that is
// no absolute http or https URL sends nothing), with "enrollment rejected
// (status {}): {}" (e.g. "401 Unauthorized" and the body text: decoded, the
// enrollment token redacted, cut to an excerpt of kExcerptChars characters
// and "…") for a status outside 200-299, the body text being "answer is
// larger than 1 MiB" when the body goes past http::kMaxAnswerBytes; with
// "enroll answer is larger than 1 MiB" for such a 2xx answer; or with
// "parsing enroll response" in front of the cause (the enrollment token
// redacted in it) when a 2xx body can't be read or parsed. The transfer
// ends at the first byte past the cap. Blocks until the server answers.
Result<EnrollResponse> enroll(std::string_view server_url, std::string_view enrollment_token,
                              std::string_view machine_id, std::string_view machine_name);

// The configuration of a freshly enrolled machine: every default of the
// key table, with `server_url` = `base`, the three identities and
// `ephemeral` from `response`, `machine_id`, `machine_name`,
// `config_schema_version` = AGENT_CONFIG_SCHEMA_VERSION and
// `virtual_desktop_apps` = default_virtual_desktop_apps().
agent_config::AgentConfig fresh_agent_config(std::string_view base, const EnrollResponse& response,
                                             std::string_view machine_id,
                                             std::string_view machine_name);

// What the daemon install pipeline calls: normalises `server_url` once,
// enrolls against that base, and answers fresh_agent_config() of the
// answer. Fails as enroll().
Result<agent_config::AgentConfig> enroll_agent_config(std::string_view server_url,
                                                      std::string_view enrollment_token,
                                                      std::string_view machine_id,
                                                      std::string_view machine_name);

}  // namespace veltaro::enrollment
