#pragma once
// The content-security hash source of a script, computed by the tests on
// their own: "'sha256-" + Base64(SHA-256(bytes)) + "'".

#include <string>
#include <string_view>

namespace veltaro::testing {

std::string csp_hash_source(std::string_view bytes);

}  // namespace veltaro::testing
