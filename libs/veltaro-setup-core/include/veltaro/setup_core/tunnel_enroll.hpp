#pragma once
// The tunnel-client enrollment: one POST that trades the one-time
// enrollment token, the device name and the machine identifier for the
// tunnel client's identity and its long-lived client token.
//
// Neither token is ever logged or put into an error text.

#include "veltaro/base/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace veltaro::tunnel_enroll {

// The server's answer on success.
struct TunnelEnrollResponse {
    std::string tunnel_client_id;
    std::string tenant_id;
    std::string tunnel_client_token;  // a secret
};

// What the enrollment hands to the configuration write.
struct TunnelEnrollment {
    std::string tunnel_client_id;
    std::string tenant_id;
    std::string tunnel_client_token;  // a secret
    // The server argument exactly as given: neither the environment override
    // nor the trimmed base.
    std::string server_url;
    std::string machine_name;
};

// Reads `body` as a TunnelEnrollResponse: a JSON object (exact keys, unknown
// keys skipped, each of the three required once) or an array of exactly
// three strings. Only white space may follow. Fails with the record
// reader's message.
Result<TunnelEnrollResponse> tunnel_enroll_response_from_json(std::string_view body);

// The request body: compact JSON with the keys "enrollment_token",
// "machine_name", "machine_id" (compute_machine_id of the device name),
// "os" ("linux") and "client_version", in this order. Holds the token.
std::string tunnel_enroll_request_json(std::string_view token, std::string_view device_name,
                                       std::string_view client_version);

// The time limit of the enrollment: connecting, sending, receiving the answer.
inline constexpr std::chrono::milliseconds kEnrollTimeout = std::chrono::seconds(30);

struct EnrollOptions {
    std::chrono::milliseconds timeout = kEnrollTimeout;
};

// The base is `VELTARO_TUNNEL_ENROLL_BASE_URL` when it is set and valid
// UTF-8 (even when empty), else `server`; every trailing "/" is removed and
// "/api/tunnel-client/enroll" appended. POSTs tunnel_enroll_request_json()
// there once with `user_agent`, never following a redirect.
//
// Fails with, as the outermost message:
//  - "building the HTTP client" when the client can't be set up;
//  - "POST {url}" when no response head arrives (bad or empty base,
//    refused connection, TLS failure, time-out before the head);
//  - "enrollment failed (HTTP {status}): {text}" for a status outside
//    200-299, the text being the answer's body decoded by the charset of
//    its Content-Type (UTF-8 by default, undecodable sequences replaced,
//    empty when unreadable), with every occurrence of the enrollment token
//    replaced by "[redacted]", cut to an excerpt of kExcerptChars
//    characters and "…"; a refusal whose body goes past
//    http::kMaxAnswerBytes reads "enrollment failed (HTTP {status}): answer
//    is larger than 1 MiB";
//  - "tunnel-client enroll answer is larger than 1 MiB" for a 2xx answer
//    whose body goes past http::kMaxAnswerBytes (the transfer ends there);
//  - "parsing tunnel-client enroll response" when a 2xx body can't be read
//    or is not a TunnelEnrollResponse (the enrollment token redacted in the
//    reader's messages beneath).
Result<TunnelEnrollment> enroll(std::string_view server, std::string_view token,
                                std::string_view device_name, std::string_view client_version,
                                std::string_view user_agent, const EnrollOptions& options = {});

}  // namespace veltaro::tunnel_enroll
