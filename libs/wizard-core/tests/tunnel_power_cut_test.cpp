// A power cut right after a run said done: the home folder is an ext4 file
// system of the test's own on a loop device, and the disk after the cut is
// a copy of its image taken at once, with no sync in between, mounted in
// its place (its journal replayed). What the run kept is on it whole: each
// file with its content, the link to its client, its configuration.

#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline_fixture.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/testing/client_stand_in.hpp"
#include "veltaro/testing/ext4_image.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveKind;
using testing::client_stand_in;
using testing::client_version;
using testing::describe_file;
using testing::describe_one;
using testing::describe_tree;
using testing::PublishedArtifact;
using testing::read_file;
using testing::RecordingChannel;
using testing::Reply;
using testing::Tree;

// A release of the client stand-in of `version` in `folder` (none: at the
// top of the archive): the client, a README, two folders of one file each,
// and `pages` more files in a third.
std::string release(const std::string& folder, const std::string& version, int pages = 0) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    ArchiveBuilder builder(ArchiveKind::TarGz);
    if (!folder.empty())
        builder.dir(folder);
    builder.file(prefix + "veltaro", client_stand_in(version), 0755)
        .file(prefix + "share/version", version + "\n")
        .file(prefix + "lib/version", version + "\n")
        .file(prefix + "README", "the tunnel client " + version + "\n");
    for (int i = 0; i < pages; ++i)
        builder.file(fmt::format("{}doc/{}", prefix, i),
                     fmt::format("page {} of {}\n", i, version));
    return builder.bytes();
}

// That release as it stands in the install root.
Tree installed(const std::string& folder, const std::string& version, int pages = 0) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    Tree tree{
        {prefix + "veltaro", describe_file(0755, client_stand_in(version))},
        {prefix + "share", "dir"},
        {prefix + "share/version", describe_file(0644, version + "\n")},
        {prefix + "lib", "dir"},
        {prefix + "lib/version", describe_file(0644, version + "\n")},
        {prefix + "README", describe_file(0644, "the tunnel client " + version + "\n")},
    };
    if (!folder.empty())
        tree[folder] = "dir";
    if (pages > 0)
        tree[prefix + "doc"] = "dir";
    for (int i = 0; i < pages; ++i) {
        tree[fmt::format("{}doc/{}", prefix, i)] =
            describe_file(0644, fmt::format("page {} of {}\n", i, version));
    }
    return tree;
}

// `tree` without the run folders (and what is in them).
Tree without_run_folders(Tree tree) {
    std::erase_if(tree,
                  [](const auto& entry) { return entry.first.starts_with(run_folder::kPrefix); });
    return tree;
}

class TunnelPowerCut : public testing::PipelineFixture {
  protected:
    Result<DoneReport> install() {
        orchestrator_tunnel::Timeouts timeouts;
        timeouts.resolve.timeout = std::chrono::seconds(5);
        timeouts.download.timeout = std::chrono::seconds(10);
        timeouts.enroll.timeout = std::chrono::seconds(5);
        return orchestrator_tunnel::install(service().origin() + "/", "enroll.token.sig", "lab-pc",
                                            std::make_shared<RecordingChannel>(),
                                            Role::TunnelClient, timeouts);
    }

    // Installs `bytes` to done, enrolled with the client token `secret`.
    void install_to_done(const std::string& bytes, const std::string& secret) {
        service().publish("linux-x86_64", PublishedArtifact::of(bytes));
        service().set_tunnel_enroll_reply(
            Reply::json(200, R"({"tunnel_client_id":"tc","tenant_id":"t","tunnel_client_token":")" +
                                 secret + R"("})"));
        auto done = install();
        ASSERT_TRUE(done.ok()) << done.error().chain_text();
    }

    std::string config_of(const std::string& secret) const {
        return fmt::format(
            "server_url = \"{}/\"\ntunnel_client_token = \"{}\"\nmachine_name = \"lab-pc\"\n",
            service().origin(), secret);
    }

    // The home folder, made before the fixture starts any server thread.
    testing::Ext4Image home_disk{tmp / "home", 128 << 20};
};

TEST_F(TunnelPowerCut, RightAfterDoneTheDiskHoldsWhatTheRunKeptWhole) {
    // More files than the extraction flushes one by one: it flushes their
    // file system at once.
    constexpr int kMany = 100;
    struct Case {
        const char* name;
        std::optional<std::string> v1_folder;  // none: no release before
        std::string v2_folder;
        int v2_pages;
        Tree want;  // the install root after the cut
    } cases[] = {
        {"an upgrade of a release at the top of the install root", "", "", 0, installed("", "2.0")},
        {"an upgrade, a release folder each", "veltaro-1.0", "veltaro-2.0", 0,
         [] {
             Tree both = installed("veltaro-1.0", "1.0");
             both.merge(installed("veltaro-2.0", "2.0"));
             return both;
         }()},
        {"an upgrade to a release of many files", "", "", kMany, installed("", "2.0", kMany)},
        {"a fresh install", std::nullopt, "", 0, installed("", "2.0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home_disk.reformat();
        fs::remove_all(tmp / "tmp");
        fs::create_directories(tmp / "tmp");
        fresh_service();
        if (c.v1_folder) {
            ASSERT_NO_FATAL_FAILURE(install_to_done(release(*c.v1_folder, "1.0"), "s1"));
            home_disk.sync();
        }
        ASSERT_NO_FATAL_FAILURE(install_to_done(release(c.v2_folder, "2.0", c.v2_pages), "s2"));

        home_disk.cut_power();

        const std::string client_path = c.v2_folder.empty() ? "veltaro" : c.v2_folder + "/veltaro";
        EXPECT_EQ(without_run_folders(describe_tree(install_root())), c.want);
        EXPECT_EQ(describe_one(link()), "link -> " + (install_root() / client_path).string());
        EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
        EXPECT_EQ(read_file(tunnel_config()), config_of("s2"));

        // The next run keeps it: its journal says it was kept.
        service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
        auto refused = install();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(),
                  "enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
        EXPECT_EQ(describe_tree(install_root()), c.want);
        EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
        EXPECT_EQ(read_file(tunnel_config()), config_of("s2"));
        EXPECT_EQ(testing::names_in(link().parent_path(), run_folder::kPrefix),
                  std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace veltaro
