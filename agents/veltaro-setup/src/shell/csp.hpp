#pragma once
// The content security policy of the wizard's page documents.
//
// Four directives in this order, each the directive name and its sources
// separated by single blanks, joined by "; " without a trailing separator:
//
//   default-src 'self'
//   script-src 'self' 'unsafe-inline' {script hashes…}
//   style-src 'self' 'unsafe-inline'
//   connect-src 'self' ipc: {kChannelHttpsOrigin}
//
// The page may load everything only from its own origin and connect only to
// it and to the command channel.

#include <span>
#include <string>
#include <string_view>

namespace veltaro::shell {

// The HTTPS origin listed for the command channel. This shell never serves
// the channel over HTTPS (calls travel through the web view's script
// message handler), so the origin is one that can never resolve: the policy
// keeps its form without opening a road to any host.
inline constexpr std::string_view kChannelHttpsOrigin = "https://ipc.veltaro.invalid";

// The policy without any script hash.
std::string base_security_policy();

// The policy sent with a page document: the base policy with `script_hashes`
// (hash sources such as "'sha256-…'") appended to the sources of script-src,
// in the order given.
std::string document_security_policy(std::span<const std::string_view> script_hashes);

}  // namespace veltaro::shell
