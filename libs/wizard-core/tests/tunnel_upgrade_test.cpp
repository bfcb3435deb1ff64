// An install over an installed client: a run that fails at any step leaves
// the client as it was, runnable through its link, and nothing of its own
// behind; a run that succeeds replaces the client even while it runs. The
// client is a real program, the disks are real (one of them a small tmpfs
// of the test's own).

#include "veltaro/wizard_core/orchestrator_tunnel.hpp"

#include <gtest/gtest.h>

#include "veltaro/base/hex.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install_peer.hpp"
#include "pipeline_fixture.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/testing/client_stand_in.hpp"
#include "veltaro/testing/planted_run_folder.hpp"
#include "veltaro/testing/small_disk.hpp"
#include "veltaro/testing/tree_snapshot.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::ArchiveKind;
using testing::client_stand_in;
using testing::client_version;
using testing::describe_one;
using testing::describe_tree;
using testing::PublishedArtifact;
using testing::RecordingChannel;
using testing::Reply;
using testing::RunningClient;
using testing::Tree;

// A release of the client stand-in of `version`: in `folder` (none: at the
// top of the archive), with a README, the client padded by `padding` bytes
// that don't compress.
std::string client_release(const std::string& folder, const std::string& version,
                           std::size_t padding = 0) {
    const std::string prefix = folder.empty() ? "" : folder + "/";
    ArchiveBuilder builder(ArchiveKind::TarGz);
    if (!folder.empty())
        builder.dir(folder);
    return builder.file(prefix + "veltaro", client_stand_in(version, padding), 0755)
        .file(prefix + "README", "the tunnel client " + version + "\n")
        .bytes();
}

class TunnelUpgrade : public testing::PipelineFixture {
  protected:
    Result<DoneReport> install() {
        orchestrator_tunnel::Timeouts timeouts;
        timeouts.resolve.timeout = std::chrono::seconds(5);
        timeouts.download.timeout = std::chrono::seconds(10);
        timeouts.enroll.timeout = std::chrono::seconds(5);
        channel = std::make_shared<RecordingChannel>();
        if (hook)
            channel->on_message(hook);
        return orchestrator_tunnel::install(service().origin() + "/", "enroll.token.sig", "lab-pc",
                                            channel, Role::TunnelClient, timeouts);
    }

    void publish(const std::string& bytes) {
        service().publish("linux-x86_64", PublishedArtifact::of(bytes));
    }

    // Starts each case afresh: no home, no staging files, a new service,
    // the install root at its default place unless `root` is given.
    void fresh_case(const std::optional<fs::path>& root = {}) {
        fs::remove_all(home());
        fs::remove_all(tmp / "tmp");
        fs::create_directories(tmp / "tmp");
        if (root)
            fs::remove_all(*root);
        fresh_service();
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT",
                root ? std::optional<std::string>(root->string()) : std::nullopt);
        install_run::CANCEL_REQUESTED.exchange(false);
        hook = nullptr;
    }

    // No run folder is left in the install root or in the link's folder.
    void expect_no_run_folders() {
        EXPECT_EQ(testing::names_in(install_root(), run_folder::kPrefix),
                  std::vector<std::string>{});
        EXPECT_EQ(testing::names_in(link().parent_path(), run_folder::kPrefix),
                  std::vector<std::string>{});
    }

    fs::path root_of(const std::optional<fs::path>& root) const {
        return root ? *root : install_root();
    }

    // Made before the fixture starts any server thread.
    testing::SmallDisk disk{16 << 20};
    std::shared_ptr<RecordingChannel> channel;
    // Sees each message of the next run's channel.
    std::function<void(const std::string&)> hook;
};

// Everything the failed run must leave as it found it.
struct Installed {
    Tree root;
    std::string link;         // the link's description
    std::string version;      // what the linked client says
    std::string config = "";  // config.toml's description, where the case looks
};

TEST_F(TunnelUpgrade, AFailedRunLeavesTheInstalledClientAsItWas) {
    const std::string v1 = client_release("veltaro", "1.0");
    // v2 in `folder`, cut mid-stream and published with the digest of the
    // bytes cut, or whole.
    const auto publish_v2 = [&](const char* folder, std::size_t padding, bool cut) {
        const std::string v2 = client_release(folder, "2.0", padding);
        publish(cut ? v2.substr(0, v2.size() * 6 / 10) : v2);
    };
    const auto refuse_enrollment = [&] {
        service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
    };
    const auto client_unpacked = [](const fs::path& root) {
        return "extract archive: extract → " + (root / "veltaro" / "veltaro").string();
    };
    const auto refused = [](const fs::path&) {
        return std::string("enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
    };
    struct Case {
        const char* name;
        bool installed;  // v1 installed by an earlier run
        std::function<void()> arrange;
        std::function<std::string(const fs::path& root)> text;
        std::optional<fs::path> root = {};
    } cases[] = {
        {"v2 cut mid-stream, published with the digest of the cut bytes", true,
         [&] { publish_v2("veltaro", 512 << 10, true); }, client_unpacked},
        {"the disk fills up while v2 is unpacked", true,
         [&] {
             publish_v2("veltaro", 2 << 20, false);
             disk.fill(256 << 10);
         },
         client_unpacked, disk / "root"},
        {"v2 in a folder of its own, the enrollment refused", true,
         [&] {
             publish_v2("veltaro-2.0", 0, false);
             refuse_enrollment();
         },
         refused},
        {"v2 over v1, the enrollment refused", true,
         [&] {
             publish_v2("veltaro", 0, false);
             refuse_enrollment();
         },
         refused},
        {"v2 over v1, cancelled once linked", true,
         [&] {
             publish_v2("veltaro", 0, false);
             hook = [](const std::string& m) {
                 if (RecordingChannel::type_of(m) == "IntegrationDone")
                     install_run::CANCEL_REQUESTED.exchange(true);
             };
         },
         [](const fs::path&) { return std::string("install cancelled by operator"); }},
        {"v2 over v1, the configuration can't be written", true,
         [&] {
             publish_v2("veltaro", 0, false);
             fs::remove(tunnel_config());
             fs::create_directories(tunnel_config());
         },
         [](const fs::path&) { return std::string("write config: writing tunnel config.toml"); }},
        {"fresh install cut mid-stream", false, [&] { publish_v2("veltaro", 512 << 10, true); },
         client_unpacked},
        {"fresh install, the enrollment refused", false,
         [&] {
             publish_v2("veltaro", 0, false);
             refuse_enrollment();
         },
         refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case(c.root);
        const fs::path root = root_of(c.root);
        if (c.installed) {
            publish(v1);
            auto first = install();
            ASSERT_TRUE(first.ok()) << first.error().chain_text();
        }
        const Installed before{describe_tree(root), describe_one(link()), client_version(link()),
                               describe_one(tunnel_config())};
        if (c.installed) {
            ASSERT_EQ(before.version, "veltaro 1.0\n");
        }

        c.arrange();
        const std::string config_arranged = describe_one(tunnel_config());
        auto report = install();
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(), c.text(root));

        const Installed after{describe_tree(root), describe_one(link()), client_version(link()),
                              describe_one(tunnel_config())};
        EXPECT_EQ(after.root, before.root);
        EXPECT_EQ(after.link, before.link);
        EXPECT_EQ(after.version, before.version);
        // The configuration is as the case left it: the earlier run's, or
        // what the case put in its place; nothing of the run's beside it.
        EXPECT_EQ(after.config, config_arranged);
        EXPECT_EQ(testing::names_in(tunnel_config().parent_path()),
                  fs::exists(fs::symlink_status(tunnel_config()))
                      ? std::vector<std::string>{"config.toml"}
                      : std::vector<std::string>{});
        if (!c.installed) {
            EXPECT_EQ(after.root, Tree{});
            EXPECT_EQ(after.link, "missing");
        }
    }
}

// A run killed (a real SIGKILL of a real wizard process) just before or
// just after any of its moves, or while its enrollment is out, leaves a
// mix of two releases. The next run first puts the release before back whole: refused,
// it leaves that release installed and runnable; let through, it installs
// its own, whole. Nothing of the killed run stays.
TEST_F(TunnelUpgrade, ARunKilledAtAnyMoveIsRecoveredByTheNextRun) {
    // A release with folders beside the client, as a flat archive brings
    // them to the top of the install root.
    const auto release = [](const std::string& folder, const std::string& version) {
        const std::string prefix = folder.empty() ? "" : folder + "/";
        ArchiveBuilder builder(ArchiveKind::TarGz);
        if (!folder.empty())
            builder.dir(folder);
        return builder.file(prefix + "veltaro", client_stand_in(version), 0755)
            .file(prefix + "share/veltaro/notice", "notice " + version + "\n")
            .file(prefix + "lib/libveltaro.so", "library " + version + "\n")
            .file(prefix + "README", "the tunnel client " + version + "\n")
            .bytes();
    };
    const struct {
        const char* name;
        const char* v1_folder;
        const char* v2_folder;
        std::size_t moves;  // the entries', then the link's exchange
    } cases[] = {
        {"flat releases", "", "", 5},
        {"a release folder each", "veltaro-1.0", "veltaro-2.0", 2},
    };
    // Where the peer is held: before or after a move, or (none) while the
    // enrollment request is out.
    struct Stop {
        const char* variable;
        const char* said;
        std::size_t move;
        const char* moment;  // in the trace
    };
    for (const auto& c : cases) {
        std::vector<Stop> stops;
        for (std::size_t k = 1; k <= c.moves; ++k)
            stops.push_back({"VELTARO_PEER_HOLD_AT_MOVE", "held {}", k, "before"});
        for (std::size_t k = 1; k <= c.moves; ++k)
            stops.push_back({"VELTARO_PEER_HOLD_AFTER_MOVE", "held after {}", k, "after"});
        stops.push_back({nullptr, nullptr, 0, nullptr});
        for (const Stop& stop : stops) {
            const bool at_enrollment = stop.variable == nullptr;
            const std::size_t k = stop.move;
            SCOPED_TRACE(fmt::format("{}, killed {}", c.name,
                                     at_enrollment ? std::string("during the enrollment")
                                                   : fmt::format("{} move {}", stop.moment, k)));
            fresh_case();
            publish(release(c.v1_folder, "1.0"));
            ASSERT_TRUE(install().ok());
            const Installed v1{describe_tree(install_root()), describe_one(link()),
                               client_version(link())};
            ASSERT_EQ(v1.version, "veltaro 1.0\n");

            publish(release(c.v2_folder, "2.0"));
            auto request = std::make_shared<testing::Gate>();
            if (at_enrollment)
                service().set_tunnel_enroll_reply(Reply::text(500, "held").held_by(request));
            const auto requests_before = service().server().requests().size();
            {
                testing::PeerEnv vars;
                if (!at_enrollment)
                    vars[stop.variable] = std::to_string(k);
                testing::Peer peer(service().origin() + "/", std::nullopt, vars);
                ASSERT_EQ(peer.next_line(), "running");
                if (at_enrollment) {
                    // The lookup, the download, and the enrollment, held.
                    ASSERT_TRUE(service().server().wait_for_requests(requests_before + 3,
                                                                     std::chrono::seconds(30)));
                } else {
                    ASSERT_EQ(peer.next_line(), fmt::format(fmt::runtime(stop.said), k));
                }
                peer.kill();
            }
            request->open();

            // Refused, the next run leaves the release before whole.
            service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
            auto refused = install();
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().text(),
                      "enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
            const Installed after{describe_tree(install_root()), describe_one(link()),
                                  client_version(link())};
            EXPECT_EQ(after.root, v1.root);
            EXPECT_EQ(after.link, v1.link);
            EXPECT_EQ(after.version, v1.version);

            // Let through, it installs its own release whole.
            service().set_tunnel_enroll_reply(Reply::json(
                200,
                R"({"tunnel_client_id":"tc-2","tenant_id":"t-1","tunnel_client_token":"s2"})"));
            auto upgraded = install();
            ASSERT_TRUE(upgraded.ok()) << upgraded.error().chain_text();
            EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
            const std::string folder = *c.v2_folder ? std::string(c.v2_folder) + "/" : "";
            Tree want{
                {folder + "veltaro", describe_one(install_root() / folder / "veltaro")},
                {folder + "share", "dir"},
                {folder + "share/veltaro", "dir"},
                {folder + "share/veltaro/notice", "file 0644 notice 2.0\n"},
                {folder + "lib", "dir"},
                {folder + "lib/libveltaro.so", "file 0644 library 2.0\n"},
                {folder + "README", "file 0644 the tunnel client 2.0\n"},
            };
            if (!folder.empty()) {
                want[c.v2_folder] = "dir";
                // The release before stays beside it: no run of this one
                // replaced it.
                for (const auto& [path, what] : v1.root)
                    want[path] = what;
            }
            EXPECT_EQ(describe_tree(install_root()), want);
            expect_no_run_folders();
        }
    }
}

// A run killed (a real SIGKILL of a real wizard process) once its
// configuration file is in place, before it kept its link's change or its
// entries': it counts as kept, so the next run keeps it whole, its link
// and entries with its own configuration, and never takes back a part of
// it. Refused, the next run changes nothing of it.
TEST_F(TunnelUpgrade, ARunKilledOnceItsConfigurationIsInPlaceIsKeptWhole) {
    const struct {
        const char* name;
        bool installed;  // v1 installed first
        const char* v1_folder;
        const char* v2_folder;
    } cases[] = {
        {"v2 over v1, a release folder each", true, "veltaro-1.0", "veltaro-2.0"},
        {"v2 over v1 in one folder", true, "veltaro", "veltaro"},
        {"a fresh install", false, "", "veltaro-2.0"},
    };
    for (const auto& c : cases) {
        // The link's run folder is kept first, then the entries'.
        for (const std::size_t keep : {1, 2}) {
            SCOPED_TRACE(fmt::format("{}, killed at keep {}", c.name, keep));
            fresh_case();
            const std::string v1_config = [&] {
                if (!c.installed)
                    return std::string("missing");
                publish(client_release(c.v1_folder, "1.0"));
                auto first = install();
                EXPECT_TRUE(first.ok()) << first.error().chain_text();
                return describe_one(tunnel_config());
            }();
            publish(client_release(c.v2_folder, "2.0"));
            {
                testing::Peer peer(service().origin() + "/", std::nullopt,
                                   {{"VELTARO_PEER_HOLD_AT_KEEP", std::to_string(keep)}});
                ASSERT_EQ(peer.next_line(), "running");
                ASSERT_EQ(peer.next_line(), fmt::format("held at keep {}", keep));
                peer.kill();
            }
            const std::string v2_config = describe_one(tunnel_config());
            ASSERT_NE(v2_config, v1_config);
            ASSERT_NE(v2_config, "missing");

            const fs::path client = install_root() / c.v2_folder / "veltaro";
            const Tree v2_files{
                {c.v2_folder, "dir"},
                {std::string(c.v2_folder) + "/veltaro", describe_one(client)},
                {std::string(c.v2_folder) + "/README", "file 0644 the tunnel client 2.0\n"},
            };
            service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
            auto refused = install();
            ASSERT_FALSE(refused.ok());
            EXPECT_EQ(refused.error().text(),
                      "enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
            EXPECT_EQ(describe_one(link()), "link -> " + client.string());
            EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
            EXPECT_EQ(describe_one(tunnel_config()), v2_config);
            Tree files = describe_tree(install_root());
            if (std::string(c.v1_folder) != c.v2_folder) {
                // The release before stays beside it: the run replaced none of it.
                std::erase_if(files, [&](const auto& entry) {
                    return entry.first.starts_with(c.v1_folder) && *c.v1_folder;
                });
            }
            EXPECT_EQ(files, v2_files);
            expect_no_run_folders();
        }
    }
}

// A run folder of the wizard's exact form and shape, left as a stopped run
// leaves one, whose journal names an entry by a name that is not one plain
// name in its folder: the next run obeys none of it and says so, and the
// user's entry stays where it is, whole; the run itself ends done.
TEST_F(TunnelUpgrade, AJournalLineNamingNoPlainEntryOfItsFolderIsNeverObeyed) {
    struct Case {
        const char* name;
        bool in_link_folder;  // the run folder in the link's folder, else the install root
        // Makes the user's entry; the journal's line about it.
        std::function<std::string()> plant;
        fs::path watched;    // the user's entry, which stays as it was
        fs::path free = {};  // where nothing may appear, if anywhere
    };
    const fs::path opt = home() / ".local" / "opt";
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        testing::write_bytes(file, text);
    };
    const Case cases[] = {
        {"../other-app in the install root's", false,
         [&] {
             write(opt / "other-app" / "bin" / "tool", "the other app");
             write(opt / "other-app" / "settings", "its settings");
             return testing::put_line(opt / "other-app", "../other-app");
         },
         opt / "other-app"},
        {"../share in the link folder's", true,
         [&] {
             write(home() / ".local" / "share" / "photos" / "cat", "a cat");
             return testing::put_line(home() / ".local" / "share", "../share");
         },
         home() / ".local" / "share" / "photos"},
        {"../../../notes.txt in the install root's", false,
         [&] {
             write(home() / "notes.txt", "my notes");
             return testing::put_line(home() / "notes.txt", "../../../notes.txt");
         },
         home() / "notes.txt", opt / "notes.txt"},
        {"retire ../journal in the install root's", false,
         [&] {
             write(home() / "journal", "mine");
             return "retire " + hex::encode("../journal") + "\n";
         },
         home() / "journal", opt / "journal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case();
        publish(client_release("veltaro", "1.0"));
        ASSERT_TRUE(install().ok());
        const std::string line = c.plant();
        const auto describe = [](const fs::path& p) {
            return fs::is_directory(fs::symlink_status(p)) ? describe_tree(p)
                                                           : Tree{{"", describe_one(p)}};
        };
        const Tree before = describe(c.watched);
        const fs::path folder = c.in_link_folder ? link().parent_path() : install_root();
        const fs::path planted =
            testing::plant_run_folder(folder, std::string(testing::kJournalHeader) + line);

        publish(client_release("veltaro", "2.0"));
        log::Capture logs;
        auto report = install();
        ASSERT_TRUE(report.ok()) << report.error().chain_text();
        EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
        EXPECT_EQ(describe(c.watched), before);
        if (!c.free.empty()) {
            EXPECT_EQ(describe_one(c.free), "missing");
        }
        EXPECT_EQ(describe_one(planted), "missing");
        std::vector<std::string> warned;
        for (const auto& e : logs.events()) {
            if (e.level == log::Level::Warn && e.target == "veltaro::run_folder")
                warned.push_back(e.message + " path=" + e.field_text("path").value_or("?") +
                                 " line=" + e.field_text("line").value_or("?"));
        }
        EXPECT_EQ(warned, std::vector<std::string>{
                              "a journal line is not one of ours: it and every line after it "
                              "are passed over path=" +
                              planted.string() + " line=2"});
    }
}

// The next run takes back what a killed run left wherever that run wrote,
// whatever its own install root and configuration folder: every run
// records its folders beside the install lock before it changes anything,
// and the next run recovers those first. A real wizard process, killed
// with SIGKILL just before each of its moves, or while its enrollment is
// out; then a run with another install root.
TEST_F(TunnelUpgrade, ARunKilledAtAnyMoveIsRecoveredByTheNextRunWhateverItsFolders) {
    const auto release = [](const std::string& version) {
        return ArchiveBuilder(ArchiveKind::TarGz)
            .file("veltaro", client_stand_in(version), 0755)
            .file("share/veltaro/notice", "notice " + version + "\n")
            .file("lib/libveltaro.so", "library " + version + "\n")
            .file("README", "the tunnel client " + version + "\n")
            .bytes();
    };
    const fs::path other_root = tmp / "other-root";
    const fs::path other_config = tmp / "other-config";
    constexpr std::size_t kMoves = 5;  // the four entries', then the link's
    for (std::size_t k = 1; k <= kMoves + 1; ++k) {
        const bool at_enrollment = k > kMoves;
        SCOPED_TRACE(at_enrollment ? std::string("killed during the enrollment, the next run "
                                                 "with another configuration folder too")
                                   : fmt::format("killed before move {}", k));
        fresh_case();
        fs::remove_all(other_root);
        env.set("XDG_CONFIG_HOME", std::nullopt);
        publish(release("1.0"));
        ASSERT_TRUE(install().ok());
        const Installed v1{describe_tree(install_root()), describe_one(link()),
                           client_version(link()), describe_one(tunnel_config())};
        ASSERT_EQ(v1.version, "veltaro 1.0\n");

        publish(release("2.0"));
        auto request = std::make_shared<testing::Gate>();
        if (at_enrollment)
            service().set_tunnel_enroll_reply(Reply::text(500, "held").held_by(request));
        const auto requests_before = service().server().requests().size();
        {
            testing::PeerEnv vars;
            if (!at_enrollment)
                vars["VELTARO_PEER_HOLD_AT_MOVE"] = std::to_string(k);
            testing::Peer peer(service().origin() + "/", std::nullopt, vars);
            ASSERT_EQ(peer.next_line(), "running");
            if (at_enrollment) {
                ASSERT_TRUE(service().server().wait_for_requests(requests_before + 3,
                                                                 std::chrono::seconds(30)));
            } else {
                ASSERT_EQ(peer.next_line(), fmt::format("held {}", k));
            }
            peer.kill();
        }
        request->open();

        // The next run has another install root, and another configuration
        // folder.
        env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", other_root.string());
        if (at_enrollment)
            env.set("XDG_CONFIG_HOME", other_config.string());
        service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
        auto refused = install();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().text(),
                  "enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
        const Installed after{describe_tree(install_root()), describe_one(link()),
                              client_version(link()), describe_one(tunnel_config())};
        EXPECT_EQ(after.root, v1.root);
        EXPECT_EQ(after.link, v1.link);
        EXPECT_EQ(after.version, v1.version);
        EXPECT_EQ(after.config, v1.config);
        expect_no_run_folders();
        // The killed run's reservation beside its config.toml is gone too.
        EXPECT_EQ(testing::names_in(tunnel_config().parent_path()),
                  std::vector<std::string>{"config.toml"});

        // Let through, it installs into its own root and links there.
        service().set_tunnel_enroll_reply(Reply::json(
            200, R"({"tunnel_client_id":"tc-2","tenant_id":"t-1","tunnel_client_token":"s2"})"));
        auto upgraded = install();
        ASSERT_TRUE(upgraded.ok()) << upgraded.error().chain_text();
        EXPECT_EQ(fs::read_symlink(link()), other_root / "veltaro");
        EXPECT_EQ(client_version(link()), "veltaro 2.0\n");
        EXPECT_EQ(describe_tree(install_root()), v1.root);
        EXPECT_EQ(describe_one(other_root / "README"), "file 0644 the tunnel client 2.0\n");
    }
}

// The install root may be the link's own folder: the link's step then
// works beside the extraction's run folder, which it never takes for a
// leftover.
TEST_F(TunnelUpgrade, WithTheInstallRootAtTheLinksFolderAFailedRunLeavesItAsItWas) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "v2 over v1, refused" : "a fresh install, refused");
        const fs::path root = home() / ".local" / "bin";
        fresh_case(root);
        if (installed) {
            publish(client_release("veltaro-tunnel", "1.0"));
            auto first = install();
            ASSERT_TRUE(first.ok()) << first.error().chain_text();
            ASSERT_EQ(client_version(link()), "veltaro 1.0\n");
        }
        const Installed before{describe_tree(root), describe_one(link()), client_version(link())};

        publish(client_release("veltaro-tunnel", "2.0"));
        service().set_tunnel_enroll_reply(Reply::text(403, "revoked"));
        auto report = install();
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().text(),
                  "enrollment: enrollment failed (HTTP 403 Forbidden): revoked");
        EXPECT_EQ(describe_tree(root), before.root);
        EXPECT_EQ(client_version(link()), before.version);
        if (!installed) {
            EXPECT_EQ(describe_tree(root), Tree{});
        }
    }
}

TEST_F(TunnelUpgrade, AnUpgradeReplacesARunningClient) {
    struct Case {
        const char* name;
        std::string v1;
        std::string v2;
        const char* folder;  // where the client stands in the install root
        const char* version;
    } cases[] = {
        {"a fixed top folder", client_release("veltaro", "1.0"), client_release("veltaro", "2.0"),
         "veltaro/", "2.0"},
        {"a flat archive", client_release("", "1.0"), client_release("", "2.0"), "", "2.0"},
        {"a reinstall of the same release", client_release("veltaro-1.0", "1.0"),
         client_release("veltaro-1.0", "1.0"), "veltaro-1.0/", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_case();
        publish(c.v1);
        auto first = install();
        ASSERT_TRUE(first.ok()) << first.error().chain_text();

        RunningClient running(link());
        ASSERT_EQ(running.greeting(), "veltaro 1.0 running");
        publish(c.v2);
        auto report = install();
        ASSERT_TRUE(report.ok()) << report.error().chain_text();

        EXPECT_EQ(client_version(link()), fmt::format("veltaro {}\n", c.version));
        EXPECT_EQ(fs::read_symlink(link()), install_root() / (std::string(c.folder) + "veltaro"));
        // Only the new release is left, and the old client ran on undisturbed.
        const std::string folder = c.folder;
        Tree want{{folder + "veltaro", describe_one(install_root() / folder / "veltaro")},
                  {folder + "README", fmt::format("file 0644 the tunnel client {}\n", c.version)}};
        if (!folder.empty())
            want[folder.substr(0, folder.size() - 1)] = "dir";
        EXPECT_EQ(describe_tree(install_root()), want);
        EXPECT_EQ(running.stop(), "exit 0");
    }
}

}  // namespace
}  // namespace veltaro
