/*
 * Tests the cmd_install shell command end to end against a fake service and fake shell. It covers
 * how arguments are decoded and refused, how the handler returns while the run goes on in the
 * background, the single install slot, a thread that cannot start, how failures are reported, and
 * the cross-process install lock, which is exercised with a spawned peer process. The
 * InstallCommand fixture publishes a release and registers a recording channel, and the channel's
 * reference is spliced into each install's onEvent argument. InstallLock adds a download gate and
 * the default lock path. Tests share install_run's global slot and flags and the process-wide
 * replay log, so each one waits for the slot to come free before it installs again.
 */
#include "veltaro/wizard_core/install_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "install_peer.hpp"
#include "pipeline_fixture.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using testing::Gate;
using testing::Peer;
using testing::PublishedArtifact;
using testing::RecordingChannel;
using testing::Reply;

// Holds what every install test here needs: a published release, a recording channel registered
// with the fake shell, and helpers that build arguments and wait on the process-wide install slot.
class InstallCommand : public testing::PipelineFixture {
  protected:
    // The base SetUp must run first so that the service and shell exist. The channel is registered
    // last because its reference is what tunnel_args splices into onEvent.
    void SetUp() override {
        PipelineFixture::SetUp();
        // The artifact is kept so that tests can hold its download by URI and serve the same bytes
        // back.
        artifact = PublishedArtifact::of(testing::release_archive("veltaro-1.0", "1.0"));
        service().publish("linux-x86_64", artifact);
        channel_ref = shell.add_channel(channel);
    }

    // The arguments of a tunnel-client install, `extra` members added.
    std::string tunnel_args(std::string_view extra = "") const {
        // The channel reference goes in unquoted as the onEvent value, and `extra` must start with
        // a comma. With `,"advanced":null` the text ends `"onEvent":<ref>,"advanced":null}`. The
        // server is the fake service's origin, so every request of the run reaches it.
        return R"({"role":"tunnel-client","server":")" + service().origin() +
               R"(","token":"a.b.c","deviceName":"lab-pc","onEvent":)" + channel_ref +
               std::string(extra) + "}";
    }

    // Polls up to 2000 times at 5 ms, about ten seconds, so that a slot given back a moment after
    // the answer does not fail the next step. The ASSERT only leaves this helper; the calling test
    // carries on.
    static void wait_for_free_slot() {
        for (int i = 0; i < 2000 && install_run::slot_taken(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(install_run::slot_taken());
    }

    // Set in SetUp. Tests that hold the download reply with its URI and bytes.
    PublishedArtifact artifact;
    // Shared with the shell, which sends run events to it, while the test reads what arrived.
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
    // The reference add_channel returned for `channel`, used raw as the onEvent value.
    std::string channel_ref;
};

// Each case is wrong at a different key. The message names the first bad key in the order role,
// server, deviceName, advanced, onEvent, even where a later key is also bad. No refused call may
// touch the replay log, the channel, the server or the shared flags.
TEST_F(InstallCommand, ArgumentsAreDecodedInOrderBeforeAnythingRuns) {
    // A previous run's events stay in the replay log through every refusal.
    progress::record(progress::replay_log(), progress::ProgressEvent::Started{});
    progress::record(progress::replay_log(), progress::ProgressEvent::Error{"install", "earlier"});
    const auto before = testing::replay_texts();
    // Set beforehand so that each refusal can be checked to leave the cancel flag as it found it
    // instead of resetting it.
    install_run::CANCEL_REQUESTED.exchange(true);

    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {R"({"server":5})",
         "invalid args `role` for command `cmd_install`: command cmd_install missing required "
         "key role"},
        {R"({"role":"Tunnel-Client","server":5})",
         "invalid args `role` for command `cmd_install`: unknown variant `Tunnel-Client`, "
         "expected one of `daemon-system`, `daemon-user`, `daemon-machine`, `tunnel-client`"},
        {R"({"role":"tunnel-client","server":null})",
         "invalid args `server` for command `cmd_install`: invalid type: null, expected a string"},
        {R"({"role":"tunnel-client","server":"s","token":"t"})",
         "invalid args `deviceName` for command `cmd_install`: command cmd_install missing "
         "required key deviceName"},
        {tunnel_args(R"(,"advanced":"x")"),
         "invalid args `advanced` for command `cmd_install`: invalid type: string \"x\", "
         "expected struct AdvancedOptions"},
        {tunnel_args(R"(,"advanced":[1])"),
         "invalid args `advanced` for command `cmd_install`: invalid type: integer `1`, expected "
         "a boolean"},
        {R"({"role":"tunnel-client","server":"s","token":"t","deviceName":"d","onEvent":"x"})",
         "invalid args `onEvent` for command `cmd_install`: invalid type: string \"x\", "
         "expected a channel reference"},
        {R"({"role":"tunnel-client","server":"s","token":"t","deviceName":"d"})",
         "invalid args `onEvent` for command `cmd_install`: command cmd_install missing required "
         "key onEvent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // `handled` means the shell dispatched the name to a handler. The answer itself arrives
        // through the invocation's sink, which wait reads.
        auto invocation = shell.call("cmd_install", c.args);
        ASSERT_TRUE(invocation.handled);
        auto answer = invocation.wait();
        ASSERT_TRUE(answer);
        // A refusal is a rejected answer whose text is exactly the decoder's message.
        EXPECT_EQ(*answer, (PageAnswer{false, c.message}));
        wait_for_free_slot();
        EXPECT_EQ(testing::replay_texts(), before);
        EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load());
        // A refusal leaves CANCEL_REQUESTED as it was, here still true.
        EXPECT_TRUE(install_run::CANCEL_REQUESTED.load());
    }
    // Checked after all cases: no refused call sent an event or asked the server anything.
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_TRUE(service().server().requests().empty());

    // A bytes payload instead of JSON fails at the first key, role, with a message of its own.
    auto bytes = shell.call_with_bytes("cmd_install");
    EXPECT_EQ(bytes.wait(),
              (PageAnswer{false,
                          "invalid args `role` for command `cmd_install`: command cmd_install "
                          "expected a value for key role but the IPC call used a bytes payload"}));
}

// Absent, null, an object with overlayEnabled, and an array of two booleans are all accepted as
// `advanced`, so each install must run to success.
TEST_F(InstallCommand, TheTunnelRoleRunsWhateverValidAdvancedValueItGets) {
    for (const char* advanced :
         {"", R"(,"advanced":null)", R"(,"advanced":{"overlayEnabled":true})",
          R"(,"advanced":[true,false])"}) {
        SCOPED_TRACE(advanced);
        auto invocation = shell.call("cmd_install", tunnel_args(advanced));
        auto answer = invocation.wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->payload;
        // A successful answer's payload is JSON that begins with the tunnel_client principal kind.
        EXPECT_TRUE(answer->payload.starts_with(R"({"principalKind":"tunnel_client")"));
        // Each iteration's install holds the one slot, so the next iteration waits until it is
        // free.
        wait_for_free_slot();
    }
}

// A run blocked on its download must not block the handler, other commands, or the refusal of a
// second install, and that refusal changes nothing. Once unblocked, the run answers and the slot
// accepts a new install.
TEST_F(InstallCommand, TheHandlerReturnsAtOnceAndASecondInstallIsRefused) {
    auto gate = std::make_shared<Gate>();
    // The gate holds back the download reply, so the run stays in flight until the test opens it.
    service().set_download_reply(artifact.uri,
                                 Reply::text(200, artifact.bytes, "application/x").held_by(gate));
    const auto started = std::chrono::steady_clock::now();
    auto first = shell.call("cmd_install", tunnel_args());
    // The call returns in under a second although the run is held: the handler starts the run and
    // returns.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(first.handled);
    // Two requests seen by the server show the run is under way. The ten-second bound makes a
    // stuck run fail instead of hang.
    ASSERT_TRUE(service().server().wait_for_requests(2, std::chrono::seconds(10)));
    EXPECT_TRUE(install_run::INSTALL_IN_FLIGHT.load());

    // Meanwhile other commands answer, and a second install is refused at once.
    EXPECT_EQ(shell.call("cmd_default_server_url").wait()->payload,
              "\"https://app.veltaro.example\"");
    const auto messages_before = channel->messages().size();
    const auto replay_before = testing::replay_texts();
    auto second_channel = std::make_shared<RecordingChannel>();
    const std::string second_ref = shell.add_channel(second_channel);
    // Valid arguments and a channel of its own change nothing: the occupied slot decides.
    auto second = shell.call("cmd_install",
                             R"({"role":"tunnel-client","server":"s","token":"t","deviceName":"d",)"
                             R"("onEvent":)" +
                                 second_ref + "}");
    // Read without waiting, because the refusal is already in the sink when call returns.
    EXPECT_EQ(second.sink->answers(),
              (std::vector<PageAnswer>{{false, "an install is already running"}}));
    // Nothing went to the second channel, and the replay log is untouched.
    EXPECT_TRUE(second_channel->messages().empty());
    EXPECT_EQ(testing::replay_texts(), replay_before);
    EXPECT_TRUE(install_run::INSTALL_IN_FLIGHT.load());
    // The held first install has not answered yet.
    EXPECT_TRUE(first.sink->answers().empty());

    gate->open();
    auto answer = first.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    // The first run's events reached its own channel after the refusal.
    EXPECT_GT(channel->messages().size(), messages_before);
    wait_for_free_slot();
    // Once the slot is given back, a new install is accepted and succeeds.
    EXPECT_TRUE(shell.call("cmd_install", tunnel_args()).wait()->ok);
}

// When the run's thread cannot be started, the caller gets one rejection that names the cause, and
// the slot is given back so a later install can still start.
TEST_F(InstallCommand, AnInstallThatCannotStartSaysWhyAndGivesTheSlotBack) {
    const auto replay_before = testing::replay_texts();
    std::size_t starts = 0;
    // The stub replaces the thread starter for the whole process, counts its calls and fails every
    // one. The previous starter is returned so that it can be put back.
    auto previous = install_run::set_thread_starter([&](std::function<void()>) -> Result<void> {
        ++starts;
        return Error("Resource temporarily unavailable");
    });
    auto refused = shell.call("cmd_install", tunnel_args());
    ASSERT_TRUE(refused.handled);
    // Exactly one start was tried, so the failure is not retried.
    EXPECT_EQ(starts, 1u);
    // One answer, the start's own: never "ended without an answer".
    EXPECT_EQ(refused.sink->answers(),
              (std::vector<PageAnswer>{
                  {false, "cannot start the install: Resource temporarily unavailable"}}));
    // Nothing of the run happened: the slot and in-flight flag are clear, no event was sent or
    // logged, and the server saw no request.
    EXPECT_FALSE(install_run::slot_taken());
    EXPECT_FALSE(install_run::INSTALL_IN_FLIGHT.load());
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_EQ(testing::replay_texts(), replay_before);
    EXPECT_TRUE(service().server().requests().empty());

    // Once threads can be had again, the next install is accepted and runs.
    install_run::set_thread_starter(std::move(previous));
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    // The refused call got no second answer when the later run ended.
    EXPECT_EQ(refused.sink->answers().size(), 1u);
}

// The run's failure text reaches three places unchanged: the rejected answer, the last Error event
// in both the replay log and the channel, and the replay command's output.
TEST_F(InstallCommand, AFailedRunEmitsErrorThenRejectsWithTheSameText) {
    // A 401 from enrollment makes the run fail partway through.
    service().set_tunnel_enroll_reply(Reply::text(401, "enrollment token rejected"));
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    ASSERT_TRUE(answer);
    // The text holds the step, the HTTP status and the body the service sent.
    const std::string text =
        "enrollment: enrollment failed (HTTP 401 Unauthorized): enrollment token rejected";
    EXPECT_EQ(*answer, (PageAnswer{false, text}));
    const auto replay = testing::replay_texts();
    ASSERT_FALSE(replay.empty());
    // The Error event names the step `install`, not enrollment, and carries the whole text.
    EXPECT_EQ(replay.back(),
              R"({"type":"Error","data":{"step":"install","message":")" + text + "\"}}");
    // The channel's last event matches the log's last one, in the same serialized form.
    EXPECT_EQ(channel->recorded_kinds().back(), replay.back());
    // The replay command returns the log as a JSON array, so the last element is followed by `]`.
    auto replayed = shell.call("cmd_install_progress_replay").wait();
    ASSERT_TRUE(replayed);
    EXPECT_TRUE(replayed->payload.ends_with(replay.back() + "]"));
}

// Sends to the page's channel fail, as when the page is gone. The run still completes and logs
// Done as its last event.
TEST_F(InstallCommand, AGonePageDoesNotStopTheRun) {
    channel->fail_sends(true);
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    EXPECT_EQ(RecordingChannel::type_of(testing::replay_texts().back()), "Done");
}

// A reader thread polls the replay log while a run appends to it. Every snapshot must be a prefix
// of the final log, so during a run events are only appended, never reordered or removed.
TEST_F(InstallCommand, ReplaySnapshotsDuringARunArePrefixesOfTheFinalLog) {
    std::atomic<bool> done{false};
    // Written only by the reader thread, and read here only after join, so no lock is needed.
    std::vector<std::vector<std::string>> snapshots;
    std::thread reader([&] {
        while (!done.load()) {
            snapshots.push_back(testing::replay_texts());
            std::this_thread::yield();
        }
    });
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    // The flag is set before join so that the reader's loop ends; join then makes its snapshots
    // visible here.
    done = true;
    reader.join();
    ASSERT_TRUE(answer && answer->ok);
    const auto final_log = testing::replay_texts();
    ASSERT_FALSE(snapshots.empty());
    for (const auto& snapshot : snapshots) {
        // A snapshot longer than the final log cannot be a prefix. This is checked first so that
        // std::equal never reads past the end of final_log.
        ASSERT_LE(snapshot.size(), final_log.size());
        EXPECT_TRUE(std::equal(snapshot.begin(), snapshot.end(), final_log.begin()));
    }
}

// One install per user: the slot is held across processes by the install
// lock, so two wizards of one home never install at once, whatever their
// temporary folders. The other wizard is a real second process
// (install_peer.cpp) that says on a pipe when it holds the lock.
class InstallLock : public InstallCommand {
  protected:
    // The download waits until `gate` opens.
    void hold_downloads(const std::shared_ptr<Gate>& gate) {
        // This process's run and a peer's both hit the same fake server, so the gate holds
        // whichever run downloads.
        service().set_download_reply(
            artifact.uri, Reply::text(200, artifact.bytes, "application/x").held_by(gate));
    }

    // The default lock path under the fixture's home, used while XDG_DATA_HOME is unset.
    fs::path lock_file() const {
        return home() / ".local" / "share" / "veltaro-setup" / "install.lock";
    }
};

TEST_F(InstallLock, TheLockIsBesideTheStateFile) {
    EXPECT_EQ(install_run::install_lock_path().value(), lock_file());
    // Setting XDG_DATA_HOME moves the lock into that folder's veltaro-setup directory.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    EXPECT_EQ(install_run::install_lock_path().value(),
              tmp / "data" / "veltaro-setup" / "install.lock");
}

// In each case the peer holds the lock. Whether it shares this process's TMPDIR or has its own,
// this install is refused, and it runs once the peer's install ends.
TEST_F(InstallLock, AnotherWizardInstallingRefusesThisOneWhateverTheTemporaryFolders) {
    const struct {
        const char* name;
        std::optional<fs::path> peer_tmpdir;
    } cases[] = {
        {"one TMPDIR", std::nullopt},
        {"a TMPDIR each", tmp / "peer-tmp"},
    };
    // Made once before the loop, for the case where the peer has a TMPDIR of its own.
    fs::create_directories(tmp / "peer-tmp");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        hold_downloads(gate);
        // The server's request count grows across cases, so each case measures from its own start.
        const auto requests_before = service().server().requests().size();
        Peer peer(service().origin(), c.peer_tmpdir);
        // The peer says `running` only once it holds the lock, so the refusal below cannot race
        // the peer's start.
        ASSERT_EQ(peer.next_line(), "running");
        // Two new requests show the peer's run is under way; with its download held, it keeps the
        // lock.
        ASSERT_TRUE(
            service().server().wait_for_requests(requests_before + 2, std::chrono::seconds(30)));

        // Refused at once, as by a second call of one process: no event, no
        // request, and the slot is free again.
        const auto replay_before = testing::replay_texts();
        const auto messages_before = channel->messages().size();
        auto refused = shell.call("cmd_install", tunnel_args());
        EXPECT_EQ(refused.sink->answers(),
                  (std::vector<PageAnswer>{{false, "an install is already running"}}));
        EXPECT_FALSE(install_run::slot_taken());
        EXPECT_EQ(channel->messages().size(), messages_before);
        EXPECT_EQ(testing::replay_texts(), replay_before);
        EXPECT_EQ(service().server().requests().size(), requests_before + 2);

        // The peer's install ends and gives the lock back with its slot,
        // while the peer still runs: this one's install goes through.
        gate->open();
        // The peer has answered but keeps running until its input is closed.
        ASSERT_EQ(peer.next_line(), "answer ok");
        auto answer = shell.call("cmd_install", tunnel_args()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->payload;
        wait_for_free_slot();
        // Closing its input ends the peer; 0 is its expected exit code.
        EXPECT_EQ(peer.finish(), 0);
    }
}

// Two wizards that would write one install root, one command link, one
// configuration or one staging area never install at once, whatever their
// data folders (and so their install locks): the run locks every folder it
// writes before it downloads anything. The other wizard is a real second
// process with a temporary folder of its own but where the case shares
// the staging area, so each folder's lock has a case where it alone keeps
// the two apart.
TEST_F(InstallLock, WizardsThatWouldWriteTheSameFilesNeverInstallAtOnce) {
    const std::string other_home = (tmp / "home-b").string();
    const std::string other_data = (tmp / "data-b").string();
    const std::string shared_root = (tmp / "shared-root").string();
    const std::string shared_config = (tmp / "shared-config").string();
    const fs::path own_tmpdir = tmp / "peer-tmp";
    const struct {
        const char* name;
        testing::PeerEnv peer;
        // Variables for this process; none by default.
        testing::PeerEnv here = {};
        // When true, the peer keeps this process's TMPDIR, sharing the staging area, instead of
        // getting its own.
        bool one_tmpdir = false;
    } cases[] = {
        {"the install root alone: two HOMEs whose install-root variable names one root",
         {{"HOME", other_home}, {"VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", shared_root}},
         {{"VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", shared_root}}},
        {"the link's folder alone: one HOME, every other folder its own",
         {{"XDG_DATA_HOME", other_data},
          {"XDG_CONFIG_HOME", (tmp / "config-b").string()},
          {"VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", (tmp / "root-b").string()}}},
        {"the configuration folder alone: two HOMEs, one XDG_CONFIG_HOME",
         {{"HOME", other_home}, {"XDG_CONFIG_HOME", shared_config}},
         {{"XDG_CONFIG_HOME", shared_config}}},
        {"the staging area alone: two HOMEs, one TMPDIR", {{"HOME", other_home}}, {}, true},
        {"XDG_DATA_HOME differs", {{"XDG_DATA_HOME", other_data}}},
        {"XDG_CONFIG_HOME differs on one HOME",
         {{"XDG_DATA_HOME", other_data}, {"XDG_CONFIG_HOME", (tmp / "config-b").string()}}},
    };
    // Made once, for every case where the peer has a temporary folder of its own.
    fs::create_directories(own_tmpdir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case afresh: no record of an earlier case's folders, whose
        // locks the next run would take too.
        fs::remove_all(other_home);
        fs::remove_all(other_data);
        fs::remove(lock_file().parent_path() / "install.folders");
        // Both variables are set or cleared in every case, with nullopt when the case names none,
        // so no earlier case's value carries over.
        for (const char* name : {"VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", "XDG_CONFIG_HOME"})
            env.set(name, c.here.contains(name) ? c.here.at(name) : std::nullopt);
        auto gate = std::make_shared<Gate>();
        hold_downloads(gate);
        const auto requests_before = service().server().requests().size();
        // No TMPDIR override when the case shares the staging area; otherwise the peer gets its
        // own folder.
        Peer peer(service().origin(), c.one_tmpdir ? std::nullopt : std::optional(own_tmpdir),
                  c.peer);
        ASSERT_EQ(peer.next_line(), "running");
        ASSERT_TRUE(
            service().server().wait_for_requests(requests_before + 2, std::chrono::seconds(30)));

        // Refused before it asks the server anything.
        auto refused = shell.call("cmd_install", tunnel_args()).wait();
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, (PageAnswer{false, "an install is already running"}));
        wait_for_free_slot();
        // The peer's two requests are still the only new ones.
        EXPECT_EQ(service().server().requests().size(), requests_before + 2);

        gate->open();
        ASSERT_EQ(peer.next_line(), "answer ok");
        auto answer = shell.call("cmd_install", tunnel_args()).wait();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->ok) << answer->payload;
        wait_for_free_slot();
        EXPECT_EQ(peer.finish(), 0);
    }
}

// Two wizards whose install roots nest (one inside the other, above it, or
// the same folder by another name) never install at once, whichever starts
// first: a run never replaces an entry that holds another live run's
// install root. The other wizard is a real second process of another HOME,
// with a temporary folder of its own, and its install root the default.
TEST_F(InstallLock, WizardsWhoseInstallRootsNestNeverInstallAtOnce) {
    // The default install root of the peer's HOME. It is made now so that the link below points at
    // an existing folder.
    const fs::path other_home = tmp / "home-b";
    const fs::path other_root = other_home / ".local" / "opt" / "veltaro-tunnel";
    fs::create_directories(other_root);
    fs::create_directories(tmp / "peer-tmp");
    // A second name for the peer's root, for the layout where both roots are one folder.
    fs::create_directory_symlink(other_root, tmp / "link-to-b");
    const struct {
        const char* name;
        fs::path root_here;
    } layouts[] = {
        {"inside the other's root", other_root / "inner"},
        {"above it (its release of one top folder named as that root)", other_root.parent_path()},
        {"the same root through a link", tmp / "link-to-b"},
    };
    for (const auto& l : layouts) {
        // Both start orders are run, since each run must refuse the other.
        for (const bool peer_first : {true, false}) {
            SCOPED_TRACE(std::string(l.name) + (peer_first ? ", the other first" : ", this first"));
            // No record of an earlier case's folders, whose locks the run
            // would take too.
            fs::remove(lock_file().parent_path() / "install.folders");
            // The peer's own folder record lives under its HOME's data folder, so it is cleared
            // too.
            fs::remove_all(other_home / ".local" / "share");
            // This process's install root takes the layout's path.
            env.set("VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", l.root_here.string());
            auto gate = std::make_shared<Gate>();
            hold_downloads(gate);
            const auto requests_before = service().server().requests().size();
            // The peer gets the other HOME and no root variable, so its root is the default
            // other_root.
            const testing::PeerEnv vars = {{"HOME", other_home.string()},
                                           {"VELTARO_TUNNEL_WIZARD_INSTALL_ROOT", std::nullopt}};
            if (peer_first) {
                Peer peer(service().origin(), tmp / "peer-tmp", vars);
                ASSERT_EQ(peer.next_line(), "running");
                ASSERT_TRUE(service().server().wait_for_requests(requests_before + 2,
                                                                 std::chrono::seconds(30)));
                // Refused here while the peer's run is held.
                auto refused = shell.call("cmd_install", tunnel_args()).wait();
                ASSERT_TRUE(refused);
                EXPECT_EQ(*refused, (PageAnswer{false, "an install is already running"}));
                wait_for_free_slot();
                EXPECT_EQ(service().server().requests().size(), requests_before + 2);
                gate->open();
                ASSERT_EQ(peer.next_line(), "answer ok");
                EXPECT_EQ(peer.finish(), 0);
            } else {
                // This process starts first, and its run is left in flight, held by the gate.
                auto first = shell.call("cmd_install", tunnel_args());
                ASSERT_TRUE(service().server().wait_for_requests(requests_before + 2,
                                                                 std::chrono::seconds(30)));
                {
                    // Its run starts and ends at once: the Error event, then
                    // the answer.
                    Peer peer(service().origin(), tmp / "peer-tmp", vars);
                    EXPECT_EQ(peer.next_line(), "running");
                    EXPECT_EQ(peer.next_line(), "answer error an install is already running");
                    EXPECT_EQ(peer.finish(), 0);
                }
                // The peer's refused run asked the server nothing.
                EXPECT_EQ(service().server().requests().size(), requests_before + 2);
                gate->open();
                auto answer = first.wait();
                ASSERT_TRUE(answer);
                EXPECT_TRUE(answer->ok) << answer->payload;
                wait_for_free_slot();
            }
        }
    }
}

// A peer of the same HOME, started while this process installs, is refused without ever saying
// `running`. A later peer succeeds once this slot is free, while this process keeps running.
TEST_F(InstallLock, ThisWizardInstallingRefusesAnotherOneUntilItsSlotIsFree) {
    auto gate = std::make_shared<Gate>();
    hold_downloads(gate);
    auto first = shell.call("cmd_install", tunnel_args());
    ASSERT_TRUE(service().server().wait_for_requests(2, std::chrono::seconds(30)));
    {
        Peer peer(service().origin(), std::nullopt);
        // No `running` line, because the peer could not take the lock this process holds.
        EXPECT_EQ(peer.next_line(), "answer error an install is already running");
        EXPECT_EQ(peer.finish(), 0);
    }
    EXPECT_EQ(service().server().requests().size(), 2u);

    gate->open();
    auto answer = first.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    wait_for_free_slot();
    // This process runs on; its lock went with its slot.
    Peer next(service().origin(), std::nullopt);
    EXPECT_EQ(next.next_line(), "running");
    EXPECT_EQ(next.next_line(), "answer ok");
    EXPECT_EQ(next.finish(), 0);
}

// A lock held by a peer that is killed outright comes back, without any cleanup by the peer.
TEST_F(InstallLock, AWizardThatDiesGivesTheLockBack) {
    auto gate = std::make_shared<Gate>();
    hold_downloads(gate);
    {
        Peer peer(service().origin(), std::nullopt);
        ASSERT_EQ(peer.next_line(), "running");
        // Refused while the peer is alive and holds the lock.
        EXPECT_EQ(shell.call("cmd_install", tunnel_args()).sink->answers(),
                  (std::vector<PageAnswer>{{false, "an install is already running"}}));
        // SIGKILL gives the peer no chance to release anything itself.
        peer.kill();
    }
    // Opened only now, because this process's own download comes through the same held reply.
    gate->open();
    // Accepted, because the dead peer's lock no longer stands.
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
}

// Each planted obstacle makes taking the lock fail. The start is refused with the system's reason,
// the slot is given back, and nothing is followed or created through a link.
TEST_F(InstallLock, ALockThatCannotBeTakenRefusesTheStartSayingWhy) {
    const fs::path lock = lock_file();
    const fs::path folder = lock.parent_path();
    const fs::path elsewhere = tmp / "elsewhere";
    const struct {
        const char* name;
        std::function<void()> plant;
        std::string text;
    } cases[] = {
        {"a link planted at the lock file",
         [&] {
             fs::create_directories(folder);
             // A link whose target does not exist; following it would create `elsewhere`.
             fs::create_symlink(elsewhere, lock);
         },
         "cannot start the install: taking the install lock " + lock.string() +
             ": Too many levels of symbolic links"},
        {"a folder at the lock file", [&] { fs::create_directories(lock); },
         "cannot start the install: taking the install lock " + lock.string() + ": Is a directory"},
        {"a file in place of the data folder",
         [&] {
             fs::create_directories(folder.parent_path());
             // Writes an empty file at the lock folder's path, so creating the folder fails.
             tmp.write(fs::relative(folder, tmp.path()).string(), "");
         },
         "cannot start the install: creating the install lock folder " + folder.string() +
             ": Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared first so that one case's obstacle does not meet the next case.
        fs::remove_all(folder);
        c.plant();
        auto refused = shell.call("cmd_install", tunnel_args());
        EXPECT_EQ(refused.sink->answers(), (std::vector<PageAnswer>{{false, c.text}}));
        EXPECT_FALSE(install_run::slot_taken());
        EXPECT_FALSE(fs::exists(elsewhere));  // nothing made through the link
    }
    // No case sent an event or a request.
    EXPECT_TRUE(channel->messages().empty());
    EXPECT_TRUE(service().server().requests().empty());

    // Once the lock can be had, the install runs.
    fs::remove_all(folder);
    auto answer = shell.call("cmd_install", tunnel_args()).wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->payload;
    // symlink_status does not follow links, so this checks that the lock itself is a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
}

}  // namespace
}  // namespace veltaro
