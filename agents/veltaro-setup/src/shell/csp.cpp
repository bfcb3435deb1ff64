/*
 * Builds the content security policy string; both public functions use one builder and differ only
 * in the script hashes they pass.
 */
#include "shell/csp.hpp"

namespace veltaro::shell {

namespace {

std::string policy(std::span<const std::string_view> script_hashes) {
    std::string script_src = "script-src 'self' 'unsafe-inline'";
    // Each hash follows a single blank: one hash H gives "script-src 'self' 'unsafe-inline' H".
    for (std::string_view hash : script_hashes) {
        script_src += ' ';
        script_src += hash;
    }
    return "default-src 'self'; " + script_src + "; style-src 'self' 'unsafe-inline'; " +
           "connect-src 'self' ipc: " + std::string(kChannelHttpsOrigin);
}

}  // namespace

std::string base_security_policy() {
    return policy({});
}

std::string document_security_policy(std::span<const std::string_view> script_hashes) {
    return policy(script_hashes);
}

}  // namespace veltaro::shell
