/*
 * Enrolls this machine as a tunnel client. It builds a JSON request from the enrollment token,
 * device name, a machine id computed with that name, and the client version, then posts it to the
 * server's enroll path. It reads three required text fields from the answer. Each failure phase of
 * the HTTP call gets its own message, and error text that may echo the server's reply is handed
 * the token for redaction. The returned enrollment carries the server and device name exactly as
 * the caller passed them.
 */
#include "veltaro/setup_core/tunnel_enroll.hpp"

#include "veltaro/base/env.hpp"
#include "veltaro/base/http.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/record_reader.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/base/status_text.hpp"
#include "veltaro/setup_core/machine_id.hpp"

namespace veltaro::tunnel_enroll {

// Found by the record reader through argument-dependent lookup.
Result<void> read_value(const record_reader::View& v, TunnelEnrollResponse& out) {
    // All three fields are required, so an answer missing any of them fails the read.
    return record_reader::read_struct(
        v, "TunnelEnrollResponse",
        {
            record_reader::required("tunnel_client_id", out.tunnel_client_id),
            record_reader::required("tenant_id", out.tenant_id),
            record_reader::required("tunnel_client_token", out.tunnel_client_token),
        });
}

Result<TunnelEnrollResponse> tunnel_enroll_response_from_json(std::string_view body) {
    return record_reader::read_json_text<TunnelEnrollResponse>(body);
}

// The "os" field is always "linux", and the machine id is derived from the same device name that
// is sent as machine_name.
std::string tunnel_enroll_request_json(std::string_view token, std::string_view device_name,
                                       std::string_view client_version) {
    return json_write::compact(json_write::object({
        {"enrollment_token", std::string(token)},
        {"machine_name", std::string(device_name)},
        {"machine_id", machine_id::compute_machine_id(device_name)},
        {"os", "linux"},
        {"client_version", std::string(client_version)},
    }));
}

Result<TunnelEnrollment> enroll(std::string_view server, std::string_view token,
                                std::string_view device_name, std::string_view client_version,
                                std::string_view user_agent, const EnrollOptions& options) {
    std::string base = env::text("VELTARO_TUNNEL_ENROLL_BASE_URL").value_or(std::string(server));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const std::string url = base + "/api/tunnel-client/enroll";
    const std::string body = tunnel_enroll_request_json(token, device_name, client_version);

    http::Options http_options;
    http_options.user_agent = std::string(user_agent);
    http_options.timeout = options.timeout;
    http_options.follow_redirects = false;  // the body carries the token

    auto answer = http::post_json(url, body, http_options);
    if (!answer) {
        const http::Failure& failure = answer.failure();
        switch (failure.phase) {
            case http::Phase::Setup:
                return failure.error().context("building the HTTP client");
            case http::Phase::Request:
                return failure.error().context("POST {}", url);
            case http::Phase::Status:
                // A reply body, when present, is quoted through quoted_answer, which is handed the
                // token just as redact is below. With no body, the message ends after the colon.
                return make_error("enrollment failed (HTTP {}): {}", failure.cause,
                                  failure.body ? response_text::quoted_answer(
                                                     *failure.body, failure.content_type, token)
                                               : "");
            case http::Phase::Body:
                return failure.error()
                    .context("reading the enrollment answer")
                    .context("parsing tunnel-client enroll response");
            // Past the size cap, a status outside 2xx is still told as an enrollment failure with
            // that status's text. A 2xx answer that is too large gets only the cause.
            case http::Phase::TooLarge:
                if (failure.status < 200 || failure.status > 299) {
                    return make_error("enrollment failed (HTTP {}): {}",
                                      status_text::status_text(failure.status), failure.cause);
                }
                return make_error("tunnel-client enroll {}", failure.cause);
        }
        // Reached only when the phase holds a value that none of the cases names.
        return failure.error().context("POST {}", url);
    }

    // Parsing errors are wrapped with the same context as a Body failure above, so both read as a
    // failure to parse the enroll response.
    auto parsed = tunnel_enroll_response_from_json(answer.value().body);
    if (!parsed) {
        // The reader's messages may quote what the server sent.
        return response_text::redact(parsed.error(), token)
            .context("parsing tunnel-client enroll response");
    }
    TunnelEnrollResponse response = std::move(parsed).value();
    return TunnelEnrollment{std::move(response.tunnel_client_id), std::move(response.tenant_id),
                            std::move(response.tunnel_client_token), std::string(server),
                            std::string(device_name)};
}

}  // namespace veltaro::tunnel_enroll
