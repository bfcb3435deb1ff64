#pragma once
// The HTTP settings of the enrollment request, and the request itself with
// those settings replaceable, so that the limits can be checked without
// waiting on them.

#include "veltaro/agent_core/enrollment.hpp"
#include "veltaro/base/http.hpp"

#include <chrono>

namespace veltaro::enrollment {

// Longest wait for the connection to the server to be established.
inline constexpr std::chrono::seconds kConnectTimeout{30};

// No User-Agent, no limit on the whole request, kConnectTimeout, and no
// redirects: the request carries the enrollment token, which must not be
// resent to wherever a redirect points.
http::Options enroll_http_options();

// enroll() with `options` in place of enroll_http_options().
Result<EnrollResponse> enroll_with(const http::Options& options, std::string_view server_url,
                                   std::string_view enrollment_token, std::string_view machine_id,
                                   std::string_view machine_name);

}  // namespace veltaro::enrollment
