/*
 * Answers the service endpoints on top of a StandInServer, whose routes the constructor and
 * setters register. Installer health, downloads and enrollment answers are all routes, and
 * registering one again replaces it. The two enrollment handlers share a ServiceState with the
 * setters through a shared_ptr, and a mutex guards it because handlers run on the server's threads
 * while the test changes the accepted token or the identity. state_ is declared before server_, so
 * it exists when the constructor registers handlers that capture it.
 */
#include "veltaro/testing/service_stand_in.hpp"

#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/json_write.hpp"
#include "veltaro/base/sha256.hpp"

#include <fmt/core.h>

#include <mutex>
#include <vector>

namespace veltaro::testing {

std::string sha256_digest_of(std::string_view bytes) {
    return "sha256:" + sha256::hex(bytes);
}

PublishedArtifact PublishedArtifact::of(std::string bytes) {
    PublishedArtifact artifact;
    // The digest is taken before the bytes are moved into the artifact; swapping these two lines
    // would hash an emptied string.
    artifact.digest = sha256_digest_of(bytes);
    artifact.bytes = std::move(bytes);
    return artifact;
}

std::string PublishedArtifact::health_json() const {
    return json_write::compact(json_write::object({
        {"tag", tag},
        {"target", target},
        {"filename", filename},
        {"size", size.value_or(bytes.size())},
        {"digest", json_write::nullable(digest)},
        {"uri", uri},
    }));
}

namespace detail {
struct ServiceState {
    std::mutex mutex;
    std::optional<std::string> accepted_token;
    EnrolledIdentity identity;
};
}  // namespace detail

namespace {

// The enrollment token of a request body holding a JSON object whose
// `keys` are each given once as strings, or the refusal to answer.
struct Checked {
    std::optional<std::string> token;
    std::optional<Reply> refusal;
};

// Each key must appear exactly once as a string, but other keys are allowed. Members are counted
// by hand to catch a key given twice. keys must include "enrollment_token", because the token is
// read without a check at the end.
Checked check_request(const RecordedRequest& request, const std::vector<std::string>& keys) {
    auto parsed = json_reader::parse(request.body);
    if (!parsed || !parsed->is_object()) {
        return {std::nullopt, Reply::text(400, "malformed enrollment request: not a JSON object")};
    }
    for (const std::string& key : keys) {
        int seen = 0;
        for (const auto& member : parsed->as_object()) {
            if (member.key == key)
                ++seen;
        }
        const json_reader::Value* value = parsed->find(key);
        if (seen != 1 || value == nullptr || !value->is_string()) {
            return {std::nullopt,
                    Reply::text(400, fmt::format("malformed enrollment request: {} must be "
                                                 "given once as a string",
                                                 key))};
        }
    }
    return {parsed->find("enrollment_token")->as_string(), std::nullopt};
}

// The default answer of an enrollment endpoint whose request holds `keys`
// and whose answer names the principal and its token with `id_key` and
// `token_key`.
StandInServer::Handler enrollment(std::shared_ptr<detail::ServiceState> state,
                                  std::vector<std::string> keys, std::string id_key,
                                  std::string token_key) {
    return [state = std::move(state), keys = std::move(keys), id_key = std::move(id_key),
            token_key = std::move(token_key)](const RecordedRequest& request) {
        Checked checked = check_request(request, keys);
        // A malformed body gets 400 before the token is looked at, and without taking the lock.
        if (checked.refusal)
            return std::move(*checked.refusal);
        std::lock_guard lock(state->mutex);
        // An empty token is always refused; otherwise any token passes until accept_token sets
        // one.
        if (checked.token->empty() ||
            (state->accepted_token && *state->accepted_token != *checked.token)) {
            return Reply::text(401, "enrollment token rejected");
        }
        // The identity is read under the lock, so a concurrent set_identity is seen either whole
        // or not at all.
        return Reply::json(200, json_write::compact(json_write::object({
                                    {id_key, state->identity.principal_id},
                                    {"tenant_id", state->identity.tenant_id},
                                    {token_key, state->identity.token},
                                })));
    };
}

}  // namespace

ServiceStandIn::ServiceStandIn(int port)
    : state_(std::make_shared<detail::ServiceState>()), server_(port) {
    // Registers the default enrollment handlers; set_tunnel_enroll_reply and
    // set_agent_enroll_reply replace these routes, and the default cannot be registered again.
    server_.on(
        "POST", std::string(kTunnelEnrollPath),
        enrollment(state_,
                   {"enrollment_token", "machine_name", "machine_id", "os", "client_version"},
                   "tunnel_client_id", "tunnel_client_token"));
    server_.on("POST", std::string(kAgentEnrollPath),
               enrollment(state_,
                          {"enrollment_token", "machine_id", "machine_name", "os", "agent_version"},
                          "agent_id", "agent_token"));
}

ServiceStandIn::~ServiceStandIn() = default;

std::string ServiceStandIn::origin() const {
    return server_.url();
}

std::string ServiceStandIn::tunnel_installer_base() const {
    return origin() + std::string(kTunnelInstallerSuffix);
}

std::string ServiceStandIn::daemon_installer_base() const {
    return origin() + std::string(kDaemonInstallerSuffix);
}

void ServiceStandIn::publish(std::string_view name, const PublishedArtifact& artifact) {
    // A single call serves the health answer under both installer bases and the bytes at the
    // artifact's uri.
    set_health_reply(name, Reply::json(200, artifact.health_json()));
    set_download_reply(artifact.uri, Reply::text(200, artifact.bytes, "application/octet-stream"));
}

void ServiceStandIn::set_health_reply(std::string_view name, Reply reply) {
    for (std::string_view suffix : {kTunnelInstallerSuffix, kDaemonInstallerSuffix}) {
        // Each base gets its own copy of reply, because reply is used again for the second base.
        server_.on("GET", fmt::format("{}/{}/health", suffix, name), reply);
    }
}

void ServiceStandIn::set_download_reply(std::string_view uri, Reply reply) {
    // Routes match the path alone, so the query is removed: "/d/a.tar.gz?x=1" is registered as
    // "/d/a.tar.gz".
    server_.on("GET", std::string(uri.substr(0, uri.find('?'))), std::move(reply));
}

void ServiceStandIn::accept_token(std::string token) {
    std::lock_guard lock(state_->mutex);
    state_->accepted_token = std::move(token);
}

void ServiceStandIn::set_identity(EnrolledIdentity identity) {
    std::lock_guard lock(state_->mutex);
    state_->identity = std::move(identity);
}

void ServiceStandIn::set_tunnel_enroll_reply(Reply reply) {
    server_.on("POST", std::string(kTunnelEnrollPath), std::move(reply));
}

void ServiceStandIn::set_agent_enroll_reply(Reply reply) {
    server_.on("POST", std::string(kAgentEnrollPath), std::move(reply));
}

}  // namespace veltaro::testing
