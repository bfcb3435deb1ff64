#pragma once
// The client's release archive the end-to-end tests have the stand-in
// service serve: a tar.gz of one top folder "veltaro-tunnel" holding the
// client program (which prints "veltaro 0.4.48") and `padding` bytes that
// don't compress ("share.bin"), so the download is long enough for a bar.

#include <cstddef>
#include <string>

namespace veltaro::e2e {

inline constexpr const char* kReleaseClient = "#!/bin/sh\necho veltaro 0.4.48\n";

// `seed` picks the padding's bytes.
std::string client_release(std::size_t padding, unsigned seed = 7);

}  // namespace veltaro::e2e
