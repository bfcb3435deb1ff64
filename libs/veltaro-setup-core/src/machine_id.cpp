/*
 * Hashes the device name, the HOSTNAME variable ("unknown" when unset) and fixed platform words
 * into a SHA-256 hex identifier.
 */
#include "veltaro/setup_core/machine_id.hpp"

#include "veltaro/base/env.hpp"
#include "veltaro/base/sha256.hpp"

namespace veltaro::machine_id {

std::string compute_machine_id(std::string_view device_name) {
    const std::string host = env::text("HOSTNAME").value_or("unknown");
    std::string input;
    input.reserve(device_name.size() + host.size() + 16);
    input.append(device_name);
    // NUL separators keep "ab" + "c" apart from "a" + "bc".
    input.push_back('\0');
    input.append(host);
    input.push_back('\0');
    input.append("linux");
    input.push_back('\0');
    input.append("x86_64");
    return sha256::hex(input);
}

}  // namespace veltaro::machine_id
