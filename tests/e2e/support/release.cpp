/*
 * Builds the client's release archive in memory, filling the padding from a Mersenne Twister
 * seeded with `seed`, so one seed always gives the same padding bytes.
 */
#include "support/release.hpp"

#include "veltaro/testing/archive_builder.hpp"

#include <random>

namespace veltaro::e2e {

std::string client_release(std::size_t padding, unsigned seed) {
    std::mt19937 random(seed);
    std::string noise(padding, '\0');
    for (auto& c : noise)
        c = static_cast<char>(random());
    return testing::ArchiveBuilder(testing::ArchiveKind::TarGz)
        .dir("veltaro-tunnel")
        .file("veltaro-tunnel/veltaro", kReleaseClient, 0755)
        .file("veltaro-tunnel/share.bin", noise)
        .bytes();
}

}  // namespace veltaro::e2e
