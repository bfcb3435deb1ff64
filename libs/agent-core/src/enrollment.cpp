/*
 * Enrolls this machine with a server and turns the server's answer into a fresh agent
 * configuration. `enroll_agent_config` normalises the server URL, upgrading plain http to https
 * unless the host is loopback, then `enroll_with` posts the JSON built by `to_json` to the enroll
 * path. `read_value` reads the reply, and `fresh_agent_config` copies it into an `AgentConfig`.
 * Failure text built from what the server sent goes through `response_text` with the enrollment
 * token, so a server that echoes the token doesn't get it shown.
 */
#include "veltaro/agent_core/enrollment.hpp"

#include "enrollment_http.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/base/sha256.hpp"
#include "veltaro/base/status_text.hpp"
#include "veltaro/base/utf8.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace veltaro::enrollment {

namespace {

constexpr std::string_view kTarget = "veltaro_core::enrollment";
constexpr std::string_view kEnrollPath = "/api/agent/enroll";
constexpr std::string_view kHttpScheme = "http://";

constexpr std::string_view kOsName = "linux";
#if defined(__x86_64__)
// The architecture is fixed at compile time; any other processor stops the build at the #error
// below.
constexpr std::string_view kArchName = "x86_64";
#else
#error "the machine fingerprint names the processor architecture of the build"
#endif

// The host of an "http://" authority: the bracketed text of "[...]", else
// the text before a single ":" (the port dropped), else all of it.
std::string_view authority_host(std::string_view authority) {
    // Examples: "[::1]:8080" gives "::1", "localhost:8080" gives "localhost", and "fe80::1" has
    // two colons, so it is returned whole.
    if (authority.starts_with('[')) {
        const std::string_view inner = authority.substr(1);
        return inner.substr(0, inner.find(']'));
    }
    const std::size_t last = authority.rfind(':');
    // A colon counts as a port separator only when it is the only one, so an unbracketed IPv6
    // address is never cut.
    if (last != std::string_view::npos &&
        authority.substr(0, last).find(':') == std::string_view::npos) {
        return authority.substr(0, last);
    }
    return authority;
}

bool is_loopback_host(std::string_view host) {
    // "LocalHost" matches as well, because the name is compared in lower case.
    if (utf8::ascii_lower(host) == "localhost")
        return true;
    if (host.find('\0') != std::string_view::npos)
        return false;
    const std::string text(host);
    // inet_pton takes exactly four dotted decimal numbers from 0 to 255 and
    // refuses leading zeros, and the standard IPv6 text forms.
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

}  // namespace

std::string_view wire_name(AgentOs os) {
    switch (os) {
        case AgentOs::Linux:
            return "linux";
        case AgentOs::Macos:
            return "macos";
        case AgentOs::Windows:
            return "windows";
    }
    // Reached only for a value outside the enumeration, which then falls back to the Linux name.
    return "linux";
}

std::string_view log_name(AgentOs os) {
    switch (os) {
        case AgentOs::Linux:
            return "Linux";
        case AgentOs::Macos:
            return "Macos";
        case AgentOs::Windows:
            return "Windows";
    }
    return "Linux";
}

AgentOs current_os() {
    // The build accepts only Linux on x86_64, so the OS is constant.
    return AgentOs::Linux;
}

std::string normalize_server_url(std::string_view url) {
    while (url.ends_with('/'))
        url.remove_suffix(1);

    // The scheme is matched without regard to letter case, so "HTTP://"
    // is upgraded as well.
    if (url.size() < kHttpScheme.size() ||
        utf8::ascii_lower(url.substr(0, kHttpScheme.size())) != kHttpScheme) {
        return std::string(url);
    }
    const std::string_view rest = url.substr(kHttpScheme.size());
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // User information before the host ("localhost@evil.example") could
    // make another host look like a loopback one: never loopback.
    if (authority.find('@') == std::string_view::npos &&
        is_loopback_host(authority_host(authority))) {
        return std::string(url);
    }
    log::warn(kTarget, "upgrading http:// to https:// — enrollment tokens must travel over TLS",
              {{"original", url}});
    return fmt::format("https://{}", rest);
}

Result<std::string> hostname() {
    char buffer[256];
    if (::gethostname(buffer, sizeof buffer) != 0)
        return Error(std::error_code(errno, std::generic_category()).message());
    // gethostname need not NUL-terminate a truncated name, so the length is searched within the
    // buffer rather than taken from strlen.
    const void* nul = std::memchr(buffer, '\0', sizeof buffer);
    const std::size_t length =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                       : sizeof buffer;
    return utf8::lossy(std::string_view(buffer, length));
}

std::string machine_fingerprint(std::string_view path_text) {
    // If the host name can't be read, the fingerprint is still computed over an empty name.
    std::string input = hostname().value_or(std::string());
    // The parts are joined with no separator before hashing.
    input += kOsName;
    input += kArchName;
    input += utf8::lossy(path_text);
    return sha256::hex(input);
}

std::string to_json(const EnrollRequest& request) {
    return json_write::compact(json_write::object({
        {"enrollment_token", std::string(request.enrollment_token)},
        {"machine_id", std::string(request.machine_id)},
        {"machine_name", std::string(request.machine_name)},
        {"os", std::string(wire_name(request.os))},
        {"agent_version", std::string(request.agent_version)},
    }));
}

Result<void> read_value(const record_reader::View& v, EnrollResponse& out) {
    // agent_id, tenant_id and agent_token must be present; an absent ephemeral takes its default.
    return record_reader::read_struct(v, "EnrollResponse",
                                      {
                                          record_reader::required("agent_id", out.agent_id),
                                          record_reader::required("tenant_id", out.tenant_id),
                                          record_reader::required("agent_token", out.agent_token),
                                          record_reader::defaulted("ephemeral", out.ephemeral),
                                      });
}

Result<EnrollResponse> parse_enroll_response(std::string_view body) {
    return record_reader::read_json_text<EnrollResponse>(body);
}

http::Options enroll_http_options() {
    http::Options options;
    options.connect_timeout = kConnectTimeout;
    // With redirects off, the body carrying the enrollment token is sent only to the URL given.
    options.follow_redirects = false;
    return options;
}

Result<EnrollResponse> enroll_with(const http::Options& options, std::string_view server_url,
                                   std::string_view enrollment_token, std::string_view machine_id,
                                   std::string_view machine_name) {
    // `server_url` is expected already normalised with no trailing slash; `enroll_agent_config`
    // does that, but direct callers of `enroll` or `enroll_with` must do it themselves.
    const std::string url = fmt::format("{}{}", server_url, kEnrollPath);
    const AgentOs os = current_os();
    log::info(kTarget, "posting enrollment", {{"url", url}, {"os", log_name(os)}});

    EnrollRequest request;
    request.enrollment_token = enrollment_token;
    request.machine_id = machine_id;
    request.machine_name = machine_name;
    request.os = os;
    const std::string body = to_json(request);
    const http::Outcome<http::Response> reply = http::post_json(url, body, options);
    if (!reply) {
        const http::Failure& failure = reply.failure();
        switch (failure.phase) {
            case http::Phase::Status:
                // The body is the server's explanation, shown to the user;
                // a server that quotes the token back doesn't get it shown.
                return make_error(
                    "enrollment rejected (status {}): {}", status_text::status_text(failure.status),
                    failure.body ? response_text::quoted_answer(*failure.body, failure.content_type,
                                                                enrollment_token)
                                 : std::string());
            case http::Phase::Body:
                return failure.error().context("parsing enroll response");
            case http::Phase::TooLarge:
                // An oversized reply with a non-2xx status is reported as a rejection; with a 2xx
                // status it is reported as an oversized successful answer.
                if (failure.status < 200 || failure.status > 299) {
                    return make_error("enrollment rejected (status {}): {}",
                                      status_text::status_text(failure.status), failure.cause);
                }
                return make_error("enroll {}", failure.cause);
            case http::Phase::Setup:
            case http::Phase::Request:
                // Setup and request failures carry no server text, so they get only the generic
                // context below.
                break;
        }
        return failure.error().context("POST /api/agent/enroll");
    }
    auto parsed = parse_enroll_response(reply.value().body);
    // A successful status whose body doesn't hold the three required fields still fails here.
    if (!parsed) {
        // The reader's messages may quote what the server sent.
        return response_text::redact(parsed.error(), enrollment_token)
            .context("parsing enroll response");
    }
    return parsed;
}

Result<EnrollResponse> enroll(std::string_view server_url, std::string_view enrollment_token,
                              std::string_view machine_id, std::string_view machine_name) {
    return enroll_with(enroll_http_options(), server_url, enrollment_token, machine_id,
                       machine_name);
}

agent_config::AgentConfig fresh_agent_config(std::string_view base, const EnrollResponse& response,
                                             std::string_view machine_id,
                                             std::string_view machine_name) {
    agent_config::AgentConfig config;
    // The stored URL is the normalised one, so the saved configuration names the same https server
    // the token was sent to.
    config.server_url = std::string(base);
    config.agent_token = response.agent_token;
    config.agent_id = response.agent_id;
    config.tenant_id = response.tenant_id;
    config.ephemeral = response.ephemeral;
    config.machine_id = std::string(machine_id);
    config.machine_name = std::string(machine_name);
    config.config_schema_version = std::string(agent_config::AGENT_CONFIG_SCHEMA_VERSION);
    // A fresh configuration starts from the default virtual desktop app list and the current
    // schema version.
    config.virtual_desktop_apps = virtual_desktop_apps::default_virtual_desktop_apps();
    return config;
}

Result<agent_config::AgentConfig> enroll_agent_config(std::string_view server_url,
                                                      std::string_view enrollment_token,
                                                      std::string_view machine_id,
                                                      std::string_view machine_name) {
    // The URL is normalised once here, so the request and the saved configuration use the same
    // base.
    const std::string base = normalize_server_url(server_url);
    VELTARO_TRY(EnrollResponse response, enroll(base, enrollment_token, machine_id, machine_name));
    return fresh_agent_config(base, response, machine_id, machine_name);
}

}  // namespace veltaro::enrollment
