// Extractions deeper than the process can hold descriptors for: what a
// failed run unpacked, and what a killed run left, is removed all the same.

#include "extract_sandbox.hpp"
#include "veltaro/setup_core/extract.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/testing/deep_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

namespace veltaro::extract {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;
using veltaro::testing::ArchiveBuilder;
using veltaro::testing::ArchiveKind;
using veltaro::testing::DescriptorLimit;

constexpr int kDepth = 400;
constexpr rlim_t kDescriptors = 64;

std::vector<std::string> names_in(const fs::path& dest) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dest))
        names.push_back(entry.path().filename());
    return names;
}

// A release `kDepth` folders deep, followed by data that doesn't compress,
// cut near its end: the whole depth is unpacked before the stream breaks.
std::string deep_cut_release() {
    ArchiveBuilder builder(ArchiveKind::TarGz);
    std::string path = "veltaro";
    for (int level = 1; level <= kDepth; ++level) {
        path += "/d";
        if (level % 100 == 0)
            builder.file(path + "/f", "level " + std::to_string(level));
    }
    builder.symlink(path + "/l", "../../../../outside/victim");
    std::string noise(256 << 10, '\0');
    std::mt19937 random(7);
    for (char& c : noise)
        c = static_cast<char>(random());
    const std::string whole = builder.file("veltaro/z", noise).bytes();
    return whole.substr(0, whole.size() * 9 / 10);
}

TEST(PendingExtraction, ACutArchiveDeeperThanTheDescriptorLimitLeavesNoPrivateFolder) {
    Sandbox box;
    const fs::path archive = box.archive("r.tar.gz", deep_cut_release());
    const auto outside = box.outside_dest();
    {
        DescriptorLimit limit(kDescriptors);
        auto pending = PendingExtraction::start(archive, box.dest());
        ASSERT_FALSE(pending.ok());
    }
    EXPECT_EQ(names_in(box.dest()), std::vector<std::string>{});
    EXPECT_EQ(box.outside_dest(), outside);
}

TEST(PendingExtraction, TheNextRunRemovesADeepFolderAKilledRunLeft) {
    Sandbox box;
    // A killed run's folder as it made it: mode 0700, what it unpacked in
    // "new".
    const fs::path left = box.dest() / ".veltaro-setup-Left0ver";
    veltaro::testing::make_folder_chain(left / "new", kDepth, box.outside());
    ASSERT_EQ(::chmod(left.c_str(), 0700), 0);
    const fs::path archive =
        box.archive("r.zip", ArchiveBuilder(ArchiveKind::Zip).file("veltaro", "v").bytes());
    const auto outside = box.outside_dest();
    {
        // The next run recovers first, then extracts.
        DescriptorLimit limit(kDescriptors);
        run_folder::recover_abandoned(box.dest());
        auto pending = PendingExtraction::start(archive, box.dest());
        ASSERT_TRUE(pending.ok()) << pending.error().chain_text();
        pending->keep();
    }
    EXPECT_EQ(names_in(box.dest()), std::vector<std::string>{"veltaro"});
    EXPECT_EQ(box.outside_dest(), outside);
}

}  // namespace
}  // namespace veltaro::extract
