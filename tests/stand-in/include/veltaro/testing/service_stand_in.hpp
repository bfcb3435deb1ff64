#pragma once
// The service's server as the wizard sees it, on top of the loopback
// stand-in server: what the system sends to each endpoint and what it
// relies on in the answers.
//
//  - GET {installer base}/{artifact}/health?version=...: 200 with the
//    artifact's ArtifactHealth JSON; `uri` names the artifact relative to
//    the origin, `digest` is its SHA-256 ("sha256:" + hex) or null.
//  - GET {origin}{uri}: 200 with the artifact's bytes, in order.
//  - POST {origin}/api/tunnel-client/enroll with a TunnelEnrollRequest (a
//    JSON object of the five string keys): 200 with a TunnelEnrollResponse;
//    a malformed request gets 400 and a token other than the accepted one
//    401, each with a plain-text body that the user sees.
//  - POST {origin}/api/agent/enroll with an EnrollRequest: 200 with an
//    EnrollResponse; the same refusals.
//
// Installer bases are the origin followed by "/api/tunnel/installer"
// (tunnel client) or "/api/agent/installer" (daemon). Each default answer
// can be replaced by any Reply (a refusal, a stall, a cut body).
//
//   ServiceStandIn service;
//   service.publish("linux-x86_64", PublishedArtifact::of("archive bytes"));
//   auto health = asset_resolver::resolve(service.tunnel_installer_base(),
//                                         "linux-x86_64", "latest", ua);

#include "veltaro/testing/stand_in_server.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltaro::testing {

namespace detail {
struct ServiceState;
}

inline constexpr std::string_view kTunnelInstallerSuffix = "/api/tunnel/installer";
inline constexpr std::string_view kDaemonInstallerSuffix = "/api/agent/installer";
inline constexpr std::string_view kTunnelEnrollPath = "/api/tunnel-client/enroll";
inline constexpr std::string_view kAgentEnrollPath = "/api/agent/enroll";

// "sha256:" followed by the lower-case hex SHA-256 of `bytes`.
std::string sha256_digest_of(std::string_view bytes);

// One artifact as the installer endpoint publishes it.
struct PublishedArtifact {
    std::string tag = "v0.4.48";
    std::string target = "linux-x86_64";
    std::string filename = "veltaro-tunnel-linux-x86_64.tar.gz";
    std::string uri = "/downloads/v0.4.48/veltaro-tunnel-linux-x86_64.tar.gz";
    std::string bytes;
    std::optional<std::string> digest;  // written as null when absent
    std::optional<std::uint64_t> size;  // announced size; default bytes.size()

    // An artifact holding `bytes`, announced with their digest.
    static PublishedArtifact of(std::string bytes);

    // The ArtifactHealth JSON the endpoint answers for it.
    std::string health_json() const;
};

// The identity a successful enrollment hands out.
struct EnrolledIdentity {
    std::string principal_id = "tc-0001";
    std::string tenant_id = "tenant-0001";
    std::string token = "client-token-0001";  // tunnel_client_token / agent_token
};

class ServiceStandIn {
  public:
    // Listens on 127.0.0.1:`port` (0: an ephemeral port); throws
    // std::runtime_error when it cannot.
    explicit ServiceStandIn(int port = 0);
    ~ServiceStandIn();
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // "http://127.0.0.1:{port}", without a trailing "/".
    std::string origin() const;
    std::string tunnel_installer_base() const;
    std::string daemon_installer_base() const;

    // Serves `artifact` as `name` ("linux-x86_64", "peruser", "permachine")
    // under both installer bases, and its bytes at its uri.
    void publish(std::string_view name, const PublishedArtifact& artifact);
    // Replaces the health answer of `name` under both bases.
    void set_health_reply(std::string_view name, Reply reply);
    // Replaces what is served at `uri` (a path on the origin).
    void set_download_reply(std::string_view uri, Reply reply);

    // Only this enrollment token is accepted; unset: any non-empty token.
    void accept_token(std::string token);
    // What the enrollments hand out (defaults above).
    void set_identity(EnrolledIdentity identity);
    // Replaces the answer of the tunnel-client enrollment.
    void set_tunnel_enroll_reply(Reply reply);
    // Replaces the answer of the daemon enrollment.
    void set_agent_enroll_reply(Reply reply);

    // The underlying server: recorded requests, waits, extra routes.
    StandInServer& server() { return server_; }

  private:
    std::shared_ptr<detail::ServiceState> state_;
    StandInServer server_;
};

}  // namespace veltaro::testing
