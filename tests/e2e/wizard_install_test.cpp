// The wizard page's install and done steps against a scripted command
// table: the checklist from replayed and live events, the download bar and
// its throttle, the error panel and Retry, cancel and the force-kill
// confirmation, the SystemContext panel, and the done step for each kind of
// report. Each test starts one program at the token step and runs several
// installs in it.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/page.hpp"
#include "support/wizard.hpp"
#include "veltaro/testing/temp_dir.hpp"

namespace veltaro::e2e {
namespace {

// Drives the wizard page in a Wizard harness whose native commands answer from a JSON table built
// here, then checks the page's DOM and the log of commands it called. script() merges each test's
// own answers with boot answers that land the page on the token step. Where a command gets a list
// of answers, successive calls take them in turn, so the order of clicks in a test must match the
// order of that list. record_boards and record_paints inject page-side recorders into
// window.boards and window.paints, which boards() and the throttle check read back later. Gate
// files in a TempDir hold a scripted answer until the test creates them, so the test can inspect
// the page mid-run.
const char* const kServer = "https://srv.example";
// Shown quoted in the install summary and passed unchanged as the install's deviceName.
const char* const kDevice = "Desk 1";
// As typed, blanks included: the install gets it exactly so.
const char* const kToken = " tok.en.x ";

using Row = std::pair<std::string, std::string>;  // class, text

// Checklist rows as the page lists them, each [class, text].
Json rows_of(const std::vector<Row>& rows) {
    // Builds the nested-array shape that checklist() results and recorded board rows are compared
    // against: each pair becomes a two-element JSON array, in the given order.
    Json out = Json::array();
    for (const auto& [row_class, text] : rows)
        out.push_back(Json::array({row_class, text}));
    return out;
}

// Saved state the page boots into: schema version 1 at the token step. The role given here is what
// reaches cmd_install's role argument and picks the done step's wording.
Json token_state(const char* role) {
    return {{"schemaVersion", 1},
            {"step", "token"},
            {"role", role},
            {"serverUrl", kServer},
            {"deviceName", kDevice}};
}

// The page's boot answers: resumes at the token step with `load` (one
// answer or a list), the token checks pass; `more` adds the test's own.
std::string script(Json load, Json more) {
    // Boot answers are assigned after `more` is filled, so they overwrite any same-named key a
    // test puts in it. A test cannot replace cmd_load_state, cmd_validate_token or
    // cmd_detect_install this way.
    more["cmd_load_state"] = std::move(load);
    more["cmd_validate_token"] = resolve(kValidToken);
    // Detection answers a supported machine with no agent version of either kind and no tunnel
    // installed.
    more["cmd_detect_install"] = resolve(
        {{"agent",
          {{"supported", true},
           {"kind", "clean"},
           {"peruserVersion", nullptr},
           {"permachineVersion", nullptr},
           {"ambiguous", false}}},
         {"tunnel", {{"installed", false}, {"machineName", nullptr}, {"configPath", nullptr}}}});
    // The merged table is serialized and wrapped by with_page_answers; the result is what a Wizard
    // takes as its commands.
    return with_page_answers(more.dump());
}

void enter_token(Wizard& wizard) {
    // The token is pasted with its surrounding blanks. Waiting for Continue to enable means the
    // validation answer has landed before a test clicks it. An ASSERT in this void helper only
    // returns from the helper, so the calling test goes on after a failure here.
    paste(wizard, "#token-input", kToken);
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('token-continue').disabled"));
}

// Checklist rows with their marks, each [class, text, mark].
using MarkedRow = std::array<std::string, 3>;

// Same shape as rows_of with the mark as a third element, matching what checklist_marks returns in
// these tests.
Json marked(const std::vector<MarkedRow>& rows) {
    Json out = Json::array();
    for (const auto& row : rows)
        out.push_back(Json::array({row[0], row[1], row[2]}));
    return out;
}

// A row's class alone does not fix its mark: the tests expect running rows marked done once the
// run has passed them, and marked failed where the run stopped.
const char* const kDone = "✓";
const char* const kFailed = "✗";
const char* const kRunning = "⏳";
const char* const kWarned = "⚠";

// From now on every decision of the download bar's throttle is kept on the
// page's own clock: the instant the page read its clock for a
// DownloadProgress event, and the label it then painted (null when it
// painted none).
void record_paints(Wizard& wizard) {
    // The wrapped performance.now records a throttle decision only when the stack contains
    // handleProgress. The label's textContent setter fills in the newest entry only when called
    // from paintProgress. Other clock reads and label writes are not recorded, and the recording
    // depends on those two names appearing in stack traces. An entry keeps the last value painted
    // before the next decision. Installing this twice on one page would wrap the clock twice and
    // push each decision twice, so it is called once per page.
    wizard.page().execute(R"js(
        window.paints = [];
        const clock = performance.now.bind(performance);
        performance.now = () => {
          const at = clock();
          if (String(new Error().stack).includes("handleProgress"))
            window.paints.push({ at, label: null });
          return at;
        };
        const label = document.getElementById("progress-label");
        const text = Object.getOwnPropertyDescriptor(Node.prototype, "textContent");
        Object.defineProperty(label, "textContent", {
          configurable: true,
          get() { return text.get.call(this); },
          set(value) {
            text.set.call(this, value);
            const last = window.paints[window.paints.length - 1];
            if (last !== undefined && String(new Error().stack).includes("paintProgress"))
              last.label = String(value);
          },
        });)js");
}

// From now on every change of the install step is kept as a board: the
// rows, whether the download bar shows, its label and fill, and the
// SystemContext panel's texts (null while hidden).
void record_boards(Wizard& wizard) {
    // kShownText is prepended so the snapshot can call shownText. The observer watches the whole
    // install step, so every DOM change there, including hidden flips, pushes a full snapshot.
    // Boards therefore hold many intermediate states per event, which is why tests search them
    // with has_board instead of indexing. Observer callbacks run as microtasks, so several changes
    // made in one task can collapse into one board.
    wizard.page().execute(std::string(kShownText) + R"js(
        window.boards = [];
        const snap = () => ({
          rows: Array.from(document.querySelectorAll("#install-checklist > li"))
                  .map((li) => [li.className, shownText(li)]),
          progress: !document.getElementById("install-progress").hidden,
          label: document.getElementById("progress-label").textContent,
          fill: document.getElementById("progress-fill").style.width,
          systemContext: document.getElementById("install-systemcontext-error").hidden ? null :
            ["stage", "message", "hint"].map((part) =>
              document.getElementById("systemcontext-error-" + part).textContent),
        });
        new MutationObserver(() => window.boards.push(snap())).observe(
          document.getElementById("step-install"),
          { subtree: true, childList: true, characterData: true, attributes: true });)js");
}

Json boards(Wizard& wizard) {
    // Returns the whole list recorded so far. It keeps growing until a test empties window.boards,
    // and a page reload loses it.
    return wizard.page().execute("return window.boards;");
}

// Matches on rows alone and ignores the bar, label, fill and panel fields; an empty list gives
// false.
bool has_board(const Json& all, const Json& rows) {
    for (const auto& board : all) {
        if (board["rows"] == rows)
            return true;
    }
    return false;
}

// Filters the harness call log by command name from index `from` on. A test can then count only
// the calls made after a point it recorded with calls().size().
std::vector<Json> calls_of(const std::vector<Json>& calls, const std::string& command,
                           std::size_t from = 0) {
    std::vector<Json> out;
    for (std::size_t i = from; i < calls.size(); ++i) {
        if (calls[i]["command"] == command)
            out.push_back(calls[i]);
    }
    return out;
}

// Names of every call from index `from` on, in call order; get<std::string> throws if a logged
// command is not a string.
std::vector<std::string> commands_of(const std::vector<Json>& calls, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < calls.size(); ++i)
        out.push_back(calls[i]["command"].get<std::string>());
    return out;
}

// Waits for the install error panel to become visible instead of checking it once. Tests call it
// right after releasing a gate file, when the rejection has not yet been handled.
bool error_panel_shown(Wizard& wizard) {
    return wait_for(wizard, "!document.getElementById('install-error').hidden");
}

// Run 1's rejection and the message of the Error in its replay log, so the panel and the replayed
// checklist row show the same text.
const char* const kMismatch =
    "SHA256 mismatch for /tmp/veltaro-setup/v9/veltaro.tar.gz — staged file deleted; please retry";

// Three installs on one page. Run 1 holds on a gate mid-download, run 2 is rejected at once, and
// run 3 streams a progress burst and ends cancelled. The replay and install commands each get
// three answers, one per run, in that order.
TEST(Install, TheChecklistShowsReplayedThenLiveRowsAndTheDownload) {
    // A Started inside a replay clears nothing; only the run's own does.
    Json stale = {event("Started"), event("PreflightStarted"),
                  event("Error", {{"step", "install"}, {"message", "previous run failed"}}),
                  event("Started")};
    // Run 1 holds in the download; the native log of the whole run (the
    // download checked, then the Error) comes with the next run's replay.
    Json run = {
        event("Started"),
        event("PreflightStarted"),
        event("PreflightOk", {{"existing", "nothing installed"}}),
        event("PreflightWarning", {{"message", "first"}}),
        event("AssetResolving", {{"artifact", "linux-x86_64"}}),
        event("PreflightWarning", {{"message", "second"}}),
        event("AssetResolved", {{"tag", "v9"}, {"sizeBytes", 12345678}, {"digest", nullptr}}),
        event("DownloadStarted", {{"totalBytes", 10000000}}),
        event("DownloadProgress", {{"receivedBytes", 2500000}}),
    };
    // DownloadProgress events are left out of the replay log, so replaying it never updates the
    // bar. The Verified and Error entries added below extend it past what run 1 streamed live.
    Json logged = Json::array();  // what the native replay log keeps of it
    for (const auto& e : run) {
        if (e["type"] != "DownloadProgress")
            logged.push_back(e);
    }
    // A false sha256Match after a null digest is what the page turns into the "Download not
    // verified" warning row seen in run 2.
    logged.push_back(event("DownloadVerified", {{"sha256Match", false}}));
    logged.push_back(event("Error", {{"step", "install"}, {"message", kMismatch}}));
    // Run 1's answer waits for this file before rejecting; the test creates it only after checking
    // the downloading state.
    testing::TempDir gates;
    const auto downloaded = gates / "downloaded";
    // totalBytes 0 comes first, so the three events after it have no known size. A sized download
    // of 5,000,000 bytes follows, with 40 events 75,000 bytes apart ending at 3,000,000, which
    // would read 3.0 MB of 5.0 MB (60%).
    Json burst = {event("Started"), event("DownloadStarted", {{"totalBytes", 0}})};
    for (int i = 1; i <= 3; ++i)
        burst.push_back(event("DownloadProgress", {{"receivedBytes", i * 100}}));
    burst.push_back(event("DownloadStarted", {{"totalBytes", 5000000}}));
    for (int i = 1; i <= 40; ++i)
        burst.push_back(event("DownloadProgress", {{"receivedBytes", i * 75000}}));
    // Run 2's rejection text. The panel's message shows it while the title still names the
    // replayed Error's step.
    const char* invalid = "invalid args `role` for command `cmd_install`: unknown variant `x`";
    // List order is run order: replay answers are stale, logged, then empty; install answers are
    // gated download, immediate rejection, then burst.
    Json more = {
        {"cmd_install_progress_replay", {resolve(stale), resolve(logged), resolve(Json::array())}},
        {"cmd_install",
         {{{"events", run},
           {"eventDelayMs", 30},
           {"awaitFile", downloaded.string()},
           {"reject", kMismatch}},
          {{"reject", invalid}},
          {{"events", burst},
           {"eventDelayMs", 20},
           {"reject", "download installer: download cancelled"}}}},
    };
    Wizard wizard(
        {.commands = script(resolve(token_state("tunnel-client")), more), .color_scheme = 2u});
    wizard.wait_booted();
    enter_token(wizard);
    // Both recorders go in after boot and before the first click, so boot changes are left out and
    // every board and throttle decision of runs 1 and 3 is captured.
    record_boards(wizard);
    record_paints(wizard);

    // Run 1. A double click starts one run.
    std::size_t before = wizard.calls().size();
    // Both clicks run in one script, within one task, so a second run would start before the first
    // reaches any await. The save and install counts checked in run 2's part show that only one
    // run started.
    wizard.page().execute(R"js(
        const button = document.getElementById("token-continue");
        button.click();
        button.click();)js");
    // 2,500,000 of 10,000,000 bytes is 25%. Seeing this label means run 1 has streamed its last
    // event and now waits on its gate.
    ASSERT_TRUE(wait_for(
        wizard,
        "document.getElementById('progress-label').textContent === '2.5 MB of 10.0 MB (25%)'"));
    // The page saves the install step, fetches the replay and only then starts the install.
    EXPECT_EQ(
        commands_of(wizard.calls(), before),
        (std::vector<std::string>{"cmd_save_state", "cmd_install_progress_replay", "cmd_install"}));
    EXPECT_EQ(wizard.calls()[before]["args"]["state"]["step"], "install");
    // at(0) throws if no cmd_install was logged, so the test fails instead of reading past the
    // end.
    Json args = calls_of(wizard.calls(), "cmd_install", before).at(0)["args"];
    Json keys = Json::array();
    // Keys are compared as an ordered list, so the argument keys must come back in the order the
    // page built them.
    for (const auto& [key, value] : args.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (Json{"role", "server", "token", "deviceName", "advanced", "onEvent"}));
    EXPECT_EQ(args["role"], "tunnel-client");
    EXPECT_EQ(args["server"], kServer);
    EXPECT_EQ(args["token"], kToken);
    EXPECT_EQ(args["deviceName"], kDevice);
    EXPECT_TRUE(args["advanced"].is_null());
    // onEvent carries the channel the page streams events through; only its marker key is checked.
    EXPECT_TRUE(args["onEvent"].contains("__veltaroChannel__"));
    EXPECT_EQ(text_of(wizard, "#install-summary"),
              "Installing the tunnel client from https://srv.example as “Desk 1”.");
    EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"install"});

    // The stale rows exist only until run 1's own Started clears them, so they can be found only
    // among the recorded boards.
    Json seen = boards(wizard);
    EXPECT_TRUE(has_board(seen, rows_of({{"running", "Install started"},
                                         {"running", "Pre-flight checks"},
                                         {"error", "Error at install: previous run failed"}})))
        << "the replayed rows were never on the board";
    // The run's own Started cleared them; one row per type, in first-seen
    // place; the bar shows while downloading.
    std::vector<Row> download_rows = {
        {"running", "Install started"},
        {"running", "Pre-flight checks"},
        {"ok", "Pre-flight: detected nothing installed"},
        {"warning", "Pre-flight warning: second"},
        {"running", "Resolving download URL (linux-x86_64)"},
        {"ok", "Resolved tag v9 (12.3 MB)"},
        {"running", "Downloading"},
    };
    // The "first" warning was replaced by "second": each event type keeps one row, updated in its
    // place. 12,345,678 bytes shows as 12.3 MB.
    EXPECT_EQ(checklist(wizard), rows_of(download_rows));
    // Each row's mark comes from its class, but a stage the run has gone
    // past is marked done.
    const std::vector<MarkedRow> before_the_download = {
        {"running", "Install started", kDone},
        {"running", "Pre-flight checks", kDone},
        {"ok", "Pre-flight: detected nothing installed", kDone},
        {"warning", "Pre-flight warning: second", kWarned},
        {"running", "Resolving download URL (linux-x86_64)", kDone},
        {"ok", "Resolved tag v9 (12.3 MB)", kDone},
    };
    // The running download is the only stage not yet passed, so it alone keeps the running mark.
    std::vector<MarkedRow> downloading = before_the_download;
    downloading.push_back({"running", "Downloading", kRunning});
    EXPECT_EQ(checklist_marks(wizard), marked(downloading));
    EXPECT_TRUE(displayed(wizard, "#install-progress"));
    // The fill width carries the same percentage as the label: 2,500,000 of 10,000,000 gives 25%.
    EXPECT_EQ(wizard.page().execute("return document.getElementById('progress-fill').style.width;"),
              "25%");
    EXPECT_TRUE(displayed(wizard, "#install-cancel"));
    EXPECT_FALSE(displayed(wizard, "#install-error"));
    screenshots(wizard, "install-downloading");
    // Creating the gate file releases run 1's scripted answer, which then rejects with kMismatch.
    std::ofstream(downloaded) << "go";
    ASSERT_TRUE(error_panel_shown(wizard));
    // The panel, Retry and "← Back to start" are in sight, the bar is gone
    // and the stage the run stopped in is marked failed.
    Json panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    EXPECT_FALSE(displayed(wizard, "#install-progress")) << "the bar stays at 25% of a failed run";
    EXPECT_EQ(checklist_marks(wizard).back(), (Json{"running", "Downloading", kFailed}));
    // The title names the step of the last Error handled: here the replayed one.
    EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed at: install");
    EXPECT_EQ(text_of(wizard, "#install-error-message"), kMismatch);
    EXPECT_FALSE(displayed(wizard, "#install-cancel"));
    // Retry must be enabled here, since run 2 is started from it.
    EXPECT_FALSE(look(wizard, "#install-retry")["disabled"].get<bool>());

    // Run 2: rejected before its run starts, so no Started arrives: the
    // replayed rows of run 1 stay above the error panel, the download's
    // check among them (no digest was announced: a warning), and the
    // replayed Error names the step.
    before = wizard.calls().size();
    wizard.page().execute(R"js(
        const button = document.getElementById("install-retry");
        button.click();
        button.click();)js");
    // eventually polls the call log. Waiting for the one install call first keeps the counts below
    // from being read before the run began.
    ASSERT_TRUE(
        eventually([&] { return calls_of(wizard.calls(), "cmd_install", before).size() == 1; }));
    // Waiting on the message prefix means the replay has painted and run 2's rejection has been
    // handled before the rows are compared.
    ASSERT_TRUE(wait_for(
        wizard,
        "document.getElementById('install-error-message').textContent.startsWith('invalid args')"));
    const Json rows = rows_of({
        {"running", "Install started"},
        {"running", "Pre-flight checks"},
        {"ok", "Pre-flight: detected nothing installed"},
        {"warning", "Pre-flight warning: second"},
        {"running", "Resolving download URL (linux-x86_64)"},
        {"ok", "Resolved tag v9 (12.3 MB)"},
        {"running", "Downloading"},
        {"warning", "Download not verified (the server gave no SHA256 digest)"},
        {"error", std::string("Error at install: ") + kMismatch},
    });
    EXPECT_EQ(checklist(wizard), rows);
    EXPECT_FALSE(displayed(wizard, "#install-progress"))
        << "the bar goes once the download is checked";
    EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed at: install");
    // Run 2's rejection replaces the message but not the title, since the rejection names no step.
    EXPECT_EQ(text_of(wizard, "#install-error-message"), invalid);
    panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    // A second run would have saved the install step at its click.
    fence(wizard);
    // Counting from `before` covers only run 2's pair of clicks: exactly one save and one install.
    EXPECT_EQ(calls_of(wizard.calls(), "cmd_save_state", before).size(), 1u)
        << "a double click started two runs";
    EXPECT_EQ(calls_of(wizard.calls(), "cmd_install", before).size(), 1u)
        << "a double click started two runs";
    // The run stopped in its download: the warning keeps its mark, the
    // stage is marked failed.
    std::vector<MarkedRow> stopped = before_the_download;
    // Rows follow first-seen order: the failed download stage, then the replayed verification
    // warning and Error after it.
    stopped.push_back({"running", "Downloading", kFailed});
    stopped.push_back(
        {"warning", "Download not verified (the server gave no SHA256 digest)", kWarned});
    stopped.push_back({"error", std::string("Error at install: ") + kMismatch, kFailed});
    EXPECT_EQ(checklist_marks(wizard), marked(stopped));
    screenshots(wizard, "install-failed");

    // Run 3: a burst of progress. The throttle lets an event through once
    // 100 ms have passed on the page's clock since the last one it let
    // through, and paints it when the size is known; without a size the
    // bar and its label stay as they were. Checked where it is decided, on
    // the page's clock, for every event of runs 1 and 3.
    wizard.page().execute("window.boards.length = 0;");
    // Boards are emptied first so the bar check below sees only run 3. Paints are not reset, so
    // index 0 of the decisions stays run 1's single event.
    click(wizard, "#install-retry");
    ASSERT_TRUE(wait_for(
        wizard,
        "document.getElementById('install-error-message').textContent.startsWith('download')"));
    // 44 decisions: run 1's one DownloadProgress, run 3's three unsized ones and its forty sized
    // ones. The replay logs hold no DownloadProgress, so replays add none.
    Json decisions = wizard.page().execute("return window.paints;");
    ASSERT_EQ(decisions.size(), 1u + 3u + 40u) << decisions.dump();
    // Starting from 0 means the first event passes as soon as the page clock has reached 100 ms.
    double last = 0;  // where the page's throttle starts
    for (std::size_t i = 0; i < decisions.size(); ++i) {
        const double at = decisions[i]["at"].get<double>();
        // Example with 20 ms between events: after a pass at 1000.0, events at 1020 and 1080 are
        // held, and one at 1100 passes and becomes the new reference.
        const bool through = at - last >= 100.0;
        if (through)
            last = at;
        // Index 0 is run 1's sized event, indices 1 to 3 are run 3's events under totalBytes 0,
        // and index 4 on are under 5,000,000.
        const bool sized = i == 0 || i > 3;  // run 3's first three come before its size
        const Json& label = decisions[i]["label"];
        // A label is painted exactly when the event passes and its size is known; a held or
        // unsized event leaves the entry's label null.
        EXPECT_EQ(!label.is_null(), through && sized) << i << ": " << decisions.dump();
        if (i > 0 && !label.is_null()) {
            // Every label painted in run 3 uses the 5.0 MB total, showing that the second
            // DownloadStarted replaced the zero size.
            EXPECT_NE(label.get<std::string>().find(" MB of 5.0 MB ("), std::string::npos) << label;
        }
    }
    EXPECT_EQ(decisions[0]["label"], "2.5 MB of 10.0 MB (25%)");
    // Run 3's own Started cleared the earlier rows, leaving two: its start done and its download
    // failed after the cancellation rejection.
    EXPECT_EQ(checklist_marks(wizard),
              marked({{"running", "Install started", kDone}, {"running", "Downloading", kFailed}}));
    bool bar_shown = false;
    // Any board with the bar shown is enough, since the bar is hidden again by the end of the run.
    for (const auto& board : boards(wizard))
        bar_shown = bar_shown || board["progress"].get<bool>();
    EXPECT_TRUE(bar_shown) << "the bar did not show while downloading";
    EXPECT_FALSE(displayed(wizard, "#install-progress")) << "the cancelled run's bar stayed";
}

// One page, three installs. The first streams MsiSpawned and stays gated while force-kill is tried
// twice. The second follows a gated replay and is cancelled twice through cmd_cancel_in_progress.
// The third resolves with a report and reaches the done step. Force-kill and cancel each reject on
// their first call and resolve on their second.
TEST(Install, CancelForceKillAndTheSystemContextPanel) {
    testing::TempDir gates;
    const auto first = gates / "first";
    const auto second = gates / "second";
    const auto replayed_gate = gates / "replayed";
    // Replay answers are empty for run 1, a gated Started plus a SystemContextError with stage
    // unknown and a null hint for run 2, and empty for run 3.
    Json more = {
        {"cmd_install_progress_replay",
         {resolve(Json::array()),
          {{"awaitFile", replayed_gate.string()},
           {"resolve",
            {event("Started"),
             event("SystemContextError",
                   {{"stage", "unknown"}, {"message", "u"}, {"hint", nullptr}})}}},
          resolve(Json::array())}},
        {"cmd_install",
         {{{"events",
            {event("Started"), event("PreflightStarted"), event("MsiSpawned", {{"pid", 4242}}),
             event("SystemContextError",
                   {{"stage", "service_restart"}, {"message", "m"}, {"hint", "h"}})}},
           {"eventDelayMs", 30},
           {"awaitFile", first.string()},
           {"reject", "install cancelled by operator"}},
          {{"events",
            {event("Started"),
             event("SystemContextError", {{"stage", "weird"}, {"message", "w"}, {"hint", ""}}),
             event("Error", {{"step", "install"}, {"message", "install cancelled by operator"}})}},
           {"eventDelayMs", 30},
           {"awaitFile", second.string()},
           {"reject", "install cancelled by operator"}},
          resolve({{"principalKind", "tunnel_client"},
                   {"principalId", "tc-9"},
                   {"tenantId", "t-9"},
                   {"tag", "v9"}})}},
        {"cmd_force_kill_msi", {{{"reject", "not applicable on this platform"}}, resolve(nullptr)}},
        {"cmd_cancel_in_progress", {{{"reject", "cancel broke"}}, resolve(nullptr)}},
        {"cmd_exit_wizard", resolve(nullptr)},
    };
    Wizard wizard(
        {.commands = script(resolve(token_state("tunnel-client")), more), .color_scheme = 2u});
    wizard.wait_booted();
    // Timers and the snackbar cover are recorded before the first message, so the later
    // snackbar_delay and snackbar_cover checks cover the whole test.
    record_timers(wizard);
    watch_snackbar_cover(wizard);
    enter_token(wizard);

    // After MsiSpawned, Cancel only opens the force-kill confirmation.
    click(wizard, "#token-continue");
    // The panel opening means the fourth event arrived, so MsiSpawned has been handled and Cancel
    // has changed its label.
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('install-systemcontext-error').hidden"));
    EXPECT_EQ(text_of(wizard, "#install-cancel"), "Force-kill installer");
    EXPECT_EQ(checklist(wizard), rows_of({{"running", "Install started"},
                                          {"running", "Pre-flight checks"},
                                          {"running", "Running MSI installer (PID 4242)"},
                                          {"error", "Restarting service failed: m — h"}}));
    // The service_restart stage shows a full sentence in the panel, while its checklist row uses a
    // shorter form joining message and hint with a dash.
    EXPECT_EQ(text_of(wizard, "#systemcontext-error-stage"), "Restarting the service failed");
    EXPECT_EQ(text_of(wizard, "#systemcontext-error-message"), "m");
    EXPECT_EQ(text_of(wizard, "#systemcontext-error-hint"), "h");
    click(wizard, "#install-cancel");
    EXPECT_TRUE(displayed(wizard, "#force-kill-confirm"));
    click(wizard, "#force-kill-back");
    EXPECT_FALSE(displayed(wizard, "#force-kill-confirm"));
    // Opening and closing the confirmation calls nothing native.
    EXPECT_TRUE(calls_of(wizard.calls(), "cmd_cancel_in_progress").empty());

    struct Kill {
        const char* snackbar;
    };
    // Pass order matches cmd_force_kill_msi's answers: first its rejection, shown after a
    // "Force-kill failed:" prefix, then its success message.
    for (const Kill kill : {Kill{"Force-kill failed: not applicable on this platform"},
                            Kill{"msiexec terminated. The install may be partial."}}) {
        click(wizard, "#install-cancel");
        click(wizard, "#force-kill-confirm-btn");
        EXPECT_FALSE(displayed(wizard, "#force-kill-confirm"));
        ASSERT_TRUE(
            wait_for(wizard, std::string("document.getElementById('snackbar').textContent === '") +
                                 kill.snackbar + "'"));
        EXPECT_EQ(snackbar_delay(wizard, kill.snackbar), 4000);
    }
    // Even after a failed force-kill, Cancel keeps opening the confirmation instead of calling
    // cmd_cancel_in_progress.
    EXPECT_EQ(calls_of(wizard.calls(), "cmd_force_kill_msi").size(), 2u);
    EXPECT_TRUE(calls_of(wizard.calls(), "cmd_cancel_in_progress").empty());
    // Opens the confirmation again and leaves it up for the screenshot and while run 1 is
    // released; Retry below must hide it.
    click(wizard, "#install-cancel");
    screenshots(wizard, "install-force-kill", "#install-cancel");

    // Run 1 sent no Error event, so its rejection alone fills the panel and the title names no
    // step.
    std::ofstream(first) << "go";
    ASSERT_TRUE(error_panel_shown(wizard));
    EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed")
        << "no Error event named a step";
    EXPECT_EQ(text_of(wizard, "#install-error-message"), "install cancelled by operator");

    // Retry starts with the panel and the confirmation hidden and a plain
    // Cancel; the replay's SystemContextError opens the panel again.
    record_boards(wizard);
    // Boards are recorded from here, so the short-lived replayed state that run 2's own Started
    // later overwrites can still be found.
    click(wizard, "#install-retry");
    ASSERT_TRUE(wait_for(wizard, "document.getElementById('install-error').hidden"));
    EXPECT_FALSE(displayed(wizard, "#install-systemcontext-error"));
    EXPECT_FALSE(displayed(wizard, "#force-kill-confirm"));
    EXPECT_EQ(text_of(wizard, "#install-cancel"), "Cancel");
    // The checklist is empty because the replay is still held on its gate.
    EXPECT_EQ(checklist(wizard), Json::array());
    // Releasing the replay gate lets the replayed Started and SystemContextError paint, then run 2
    // starts and streams its own events.
    std::ofstream(replayed_gate) << "go";
    // Two error rows mean run 2's Error has arrived, after its own Started cleared the replayed
    // rows.
    ASSERT_TRUE(wait_for(
        wizard, "document.querySelectorAll('#install-checklist > li.error').length === 2"));
    bool replayed = false;
    for (const auto& board : boards(wizard)) {
        // Stage unknown gives the generic "SystemContext step failed" text, and a null hint shows
        // as an empty string.
        if (board["rows"] == rows_of({{"running", "Install started"},
                                      {"error", "SystemContext step failed: u"}}) &&
            board["systemContext"] == Json{"SystemContext step failed", "u", ""})
            replayed = true;
    }
    EXPECT_TRUE(replayed) << boards(wizard).dump();
    // An unlisted stage such as weird is named in parentheses, and an empty hint adds nothing
    // after the message.
    EXPECT_EQ(checklist(wizard),
              rows_of({{"running", "Install started"},
                       {"error", "SystemContext (weird) failed: w"},
                       {"error", "Error at install: install cancelled by operator"}}));
    EXPECT_EQ(text_of(wizard, "#systemcontext-error-stage"), "SystemContext (weird) failed");

    // Before MsiSpawned, Cancel asks the native side to stop.
    for (const char* message : {"Cancel failed: cancel broke",
                                "Cancellation requested — bailing at the next checkpoint."}) {
        // Run 2 sent no MsiSpawned, so each click calls cmd_cancel_in_progress directly. Its first
        // answer rejects and its second resolves, in the same order as the two messages.
        click(wizard, "#install-cancel");
        ASSERT_TRUE(wait_for(
            wizard,
            std::string("document.getElementById('snackbar').textContent === '") + message + "'"));
        EXPECT_EQ(snackbar_delay(wizard, message), 4000);
    }
    EXPECT_EQ(calls_of(wizard.calls(), "cmd_cancel_in_progress").size(), 2u);
    std::ofstream(second) << "go";
    ASSERT_TRUE(error_panel_shown(wizard));
    // Run 2's Error named the install step, so this time the title carries it.
    EXPECT_EQ(text_of(wizard, "#install-error-title"), "Install failed at: install");
    EXPECT_EQ(text_of(wizard, "#install-error-message"), "install cancelled by operator");
    Json panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    screenshots(wizard, "install-systemcontext");

    // A message over the failed run (here a long one, an unexpected error)
    // takes a lane of its own: the panel stays in sight above it, and no
    // title or button lies under it. The same held for every message
    // shown so far.
    wizard.page().execute("setTimeout(() => { throw new Error('late'); }, 0);");
    // A throw from a timer reaches the page's uncaught-error handling, which must show it as a
    // snackbar containing "late".
    ASSERT_TRUE(wait_for(wizard,
                         "!document.getElementById('snackbar').hidden && "
                         "document.getElementById('snackbar').textContent.includes('late')"));
    panel = placement(wizard, "#install-error");
    EXPECT_TRUE(panel["inView"]) << panel.dump();
    Json bar = placement(wizard, "#snackbar");
    // The snackbar's top must be at or below the bottom of the panel's view rect, so the two never
    // overlap vertically.
    EXPECT_GE(bar["rect"]["top"].get<double>(), panel["view"]["bottom"].get<double>())
        << bar.dump() << " " << panel.dump();
    Json cover = snackbar_cover(wizard);
    // A positive count shows the cover watcher really looked, so the empty covered list below is
    // meaningful.
    EXPECT_GT(cover["looks"].get<int>(), 0);
    EXPECT_EQ(cover["covered"], Json::array()) << cover.dump();
    screenshots(wizard, "install-failed-message");

    // Back to start keeps the token and its check.
    click(wizard, "#install-back-to-welcome");
    // Walking through welcome and server brings the page back to the token step with its earlier
    // input.
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-welcome').hidden"));
    click(wizard, "#welcome-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-server').hidden"));
    click(wizard, "#server-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-token').hidden"));
    // The pasted token, blanks included, is still in the field.
    EXPECT_EQ(look(wizard, "#token-input")["value"], kToken);
    EXPECT_TRUE(displayed(wizard, "#token-info"));
    EXPECT_FALSE(look(wizard, "#token-continue")["disabled"].get<bool>());

    // The third install answer resolves with a report, which takes the page to the done step.
    click(wizard, "#token-continue");
    ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-done').hidden"));
    EXPECT_EQ(text_of(wizard, "#done-principal-id"), "tc-9");
    click(wizard, "#done-finish");
    EXPECT_TRUE(
        eventually([&] { return calls_of(wizard.calls(), "cmd_exit_wizard").size() == 1; }));
    // Checked again after the done step, so messages from the whole test are counted.
    cover = snackbar_cover(wizard);
    EXPECT_EQ(cover["covered"], Json::array()) << cover.dump();
}

// The expected done step for one install. Role and report go to the scripted page, and every other
// string must match the text of the element it names exactly. A null optional string means both
// its label and its value must be hidden.
struct DoneCase {
    const char* name;
    const char* role;  // the page's role
    // Null means no report: that install resolves with null.
    Json report;
    const char* lead;
    const char* principal_label;
    const char* principal;
    const char* tenant;
    const char* role_label;
    const char* tag;
    const char* mode;    // nullptr: the Mode pair hidden
    const char* binary;  // nullptr: hidden
    const char* config;  // nullptr: hidden
    // Whether the PATH note must be visible.
    bool path_note;
    // Whether the SystemContext note must be visible.
    bool systemcontext_note;
    // Screenshot name, taken with Finish highlighted; null skips it.
    const char* screenshot = nullptr;
    Json events = Json::array();  // sent on the channel before the report
    Json marks = Json::array();   // the checklist they leave, with its marks
};

// Six installs on one page, one per case, each after a reload except the first. The load and
// install answer lists are built in case order, so each boot takes its case's state and each
// install its case's answer.
TEST(Done, TheReportShowsAsItsKindSays) {
    // The sparse report gives cliIncluded as a string and desktopInstalled as a number, and its
    // lead has neither extra sentence, so only true booleans add them. Its empty binaryPath hides
    // the binary pair. The kind-less report gets its ID label from the page's role and shows its
    // raw role string as given. 2,000,000 bytes reads as 2.0 MB.
    const DoneCase cases[] = {
        {"a tunnel client",
         "tunnel-client",
         {{"principalKind", "tunnel_client"},
          {"principalId", "tc-0001"},
          {"tenantId", "tenant-1"},
          {"tag", "v1.2.3"},
          {"role", "tunnel-client"},
          {"flavour", nullptr},
          {"binaryPath", "/home/u/.local/bin/veltaro"},
          {"configPath", "/home/u/.config/veltaro-tunnel/config.toml"},
          {"pathUpdated", true},
          {"shortcutCreated", false},
          {"cliIncluded", nullptr},
          {"desktopInstalled", nullptr}},
         "The tunnel client is installed, enrolled, and on PATH.",
         "Tunnel client ID",
         "tc-0001",
         "tenant-1",
         "Tunnel client",
         "v1.2.3",
         nullptr,
         "/home/u/.local/bin/veltaro",
         "/home/u/.config/veltaro-tunnel/config.toml",
         true,
         false,
         "done",
         // A finished run settles every stage; the unverified download
         // keeps its warning.
         {event("Started"), event("PreflightStarted"),
          event("PreflightOk", {{"existing", "nothing installed"}}),
          event("AssetResolved", {{"tag", "v1.2.3"}, {"sizeBytes", 2000000}, {"digest", nullptr}}),
          event("DownloadStarted", {{"totalBytes", 2000000}}),
          event("DownloadVerified", {{"sha256Match", false}}), event("ExtractStarted"),
          event("ExtractDone", {{"tunnelBinary", "/home/u/.local/opt/veltaro"}}), event("Done")},
         marked({
             {"running", "Install started", kDone},
             {"running", "Pre-flight checks", kDone},
             {"ok", "Pre-flight: detected nothing installed", kDone},
             {"ok", "Resolved tag v1.2.3 (2.0 MB)", kDone},
             {"running", "Downloading", kDone},
             {"warning", "Download not verified (the server gave no SHA256 digest)", kWarned},
             {"running", "Extracting archive", kDone},
             {"ok", "Extracted. Binary at /home/u/.local/opt/veltaro", kDone},
             {"ok", "Done", kDone},
         })},
        {"a daemon in SystemContext mode",
         "daemon-system",
         {{"principalKind", "agent"},
          {"principalId", "ag-7"},
          {"tenantId", "tenant-2"},
          {"tag", "v2.0.0"},
          {"role", "daemon-system"},
          {"flavour", "permachine-system-context"},
          {"binaryPath", nullptr},
          {"configPath", "/etc/veltaro/config.toml"},
          {"pathUpdated", nullptr},
          {"shortcutCreated", nullptr},
          {"cliIncluded", true},
          {"desktopInstalled", true}},
         "The Veltaro daemon is installed and enrolled. The veltaro CLI came with it (managed by "
         "the daemon's "
         "updater). The veltaro-desktop app is installed alongside it.",
         "Agent ID",
         "ag-7",
         "tenant-2",
         "Background service (pre-logon)",
         "v2.0.0",
         "perMachine + SystemContext",
         nullptr,
         "/etc/veltaro/config.toml",
         false,
         true,
         "done-daemon"},
        {"no report on a tunnel client run", "tunnel-client", nullptr,
         "The tunnel client is installed, enrolled, and on PATH.", "Tunnel client ID",
         "(unknown — install report missing)", "(unknown)", "Tunnel client", "(unknown)", nullptr,
         nullptr, nullptr, false, false},
        {"no report on a daemon run", "daemon-user", nullptr,
         "The Veltaro daemon is installed and enrolled.", "Agent ID",
         "(unknown — install report missing)", "(unknown)", "This user only", "(unknown)",
         "perUser", nullptr, nullptr, false, false},
        {"a sparse daemon report",
         "daemon-machine",
         {{"principalKind", "agent"},
          {"principalId", "ag-8"},
          {"tenantId", "tenant-3"},
          {"tag", "v3"},
          {"flavour", nullptr},
          {"binaryPath", ""},
          {"pathUpdated", false},
          {"cliIncluded", "true"},
          {"desktopInstalled", 1}},
         "The Veltaro daemon is installed and enrolled.",
         "Agent ID",
         "ag-8",
         "tenant-3",
         "Attended service",
         "v3",
         "perMachine",
         nullptr,
         nullptr,
         false,
         false},
        {"a report without its kind on a tunnel client run",
         "tunnel-client",
         {{"principalId", "tc-2"},
          {"tenantId", "tenant-4"},
          {"tag", "v4"},
          {"role", "mystery-role"}},
         "The tunnel client is installed, enrolled, and on PATH.",
         "Tunnel client ID",
         "tc-2",
         "tenant-4",
         "mystery-role",
         "v4",
         nullptr,
         nullptr,
         nullptr,
         false,
         false},
    };
    Json load = Json::array();
    Json installs = Json::array();
    for (const auto& c : cases) {
        load.push_back(resolve(token_state(c.role)));
        // Only the first case streams events; the rest resolve with their report directly.
        Json answer = resolve(c.report);
        if (!c.events.empty())
            answer["events"] = c.events;
        installs.push_back(answer);
    }
    Json more = {{"cmd_install_progress_replay", resolve(Json::array())},
                 {"cmd_install", installs},
                 {"cmd_exit_wizard", resolve(nullptr)}};
    Wizard wizard({.commands = script(load, more), .color_scheme = 2u});
    wizard.wait_booted();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        // A reload boots the page again, taking the next cmd_load_state answer and resuming at the
        // token step with that case's role.
        if (i > 0)
            wizard.reload_page();
        enter_token(wizard);
        // Only the SystemContext daemon case sets advanced options: overlay on, auto-grant off,
        // and routes typed with surrounding blanks.
        const bool daemon_settings = std::string(c.role) == "daemon-system";
        if (daemon_settings) {
            wizard.page().execute(R"js(
                document.getElementById("adv-overlay").checked = true;
                document.getElementById("adv-auto-grant").checked = false;
                document.getElementById("adv-overlay-routes").value = " 10.0.0.0/8, 192.168.1.0/24 ";)js");
        }
        std::size_t before = wizard.calls().size();
        click(wizard, "#token-continue");
        ASSERT_TRUE(wait_for(wizard, "!document.getElementById('step-done').hidden"));
        EXPECT_EQ(shown_steps(wizard), std::vector<std::string>{"done"});
        // Five indicator items: the four earlier steps marked done and the done step active.
        EXPECT_EQ(wizard.page().execute(R"js(
            return Array.from(document.querySelectorAll(".step-indicator li")).map((li) => li.className);)js"),
                  (Json{"done", "done", "done", "done", "active"}));
        EXPECT_EQ(text_of(wizard, "#done-lead"), c.lead);
        EXPECT_EQ(text_of(wizard, "#done-principal-label"), c.principal_label);
        EXPECT_EQ(text_of(wizard, "#done-principal-id"), c.principal);
        EXPECT_EQ(text_of(wizard, "#done-tenant-id"), c.tenant);
        EXPECT_EQ(text_of(wizard, "#done-role"), c.role_label);
        EXPECT_EQ(text_of(wizard, "#done-tag"), c.tag);
        struct Pair {
            const char* label;
            const char* value;
            const char* expected;
        };
        for (const Pair& pair : {Pair{"#done-flavour-label", "#done-flavour", c.mode},
                                 Pair{"#done-binary-label", "#done-binary-path", c.binary},
                                 Pair{"#done-config-label", "#done-config-path", c.config}}) {
            EXPECT_EQ(displayed(wizard, pair.label), pair.expected != nullptr) << pair.label;
            EXPECT_EQ(displayed(wizard, pair.value), pair.expected != nullptr) << pair.value;
            if (pair.expected) {
                EXPECT_EQ(text_of(wizard, pair.value), pair.expected);
            }
        }
        EXPECT_EQ(displayed(wizard, "#done-path-note"), c.path_note);
        EXPECT_EQ(displayed(wizard, "#done-systemcontext-note"), c.systemcontext_note);
        EXPECT_TRUE(displayed(wizard, "#done-finish"));
        // Finish has the focus: a screen reader says the done text with it.
        EXPECT_EQ(wizard.page().execute("return document.activeElement.id;"), "done-finish");
        if (!c.marks.empty()) {
            EXPECT_EQ(checklist_marks(wizard), c.marks);
        }

        // The token is dropped, and the done step saved after it is shown.
        EXPECT_EQ(look(wizard, "#token-input")["value"], "");
        // Waits for the fourth call, the save of the done step made after it is shown, before
        // comparing the whole list.
        ASSERT_TRUE(eventually([&] { return commands_of(wizard.calls(), before).size() == 4; }));
        EXPECT_EQ(commands_of(wizard.calls(), before),
                  (std::vector<std::string>{"cmd_save_state", "cmd_install_progress_replay",
                                            "cmd_install", "cmd_save_state"}));
        EXPECT_EQ(wizard.calls().back()["args"]["state"]["step"], "done");
        // Every save in the whole log, from all cases so far, must lack the token's inner text
        // "tok.en", blanks aside.
        for (const auto& save : calls_of(wizard.calls(), "cmd_save_state"))
            EXPECT_EQ(save.dump().find("tok.en"), std::string::npos) << save.dump();

        Json advanced = calls_of(wizard.calls(), "cmd_install", before).at(0)["args"]["advanced"];
        if (daemon_settings) {
            // Routes arrive with the outer blanks trimmed. advertiseLocalSubnets is true and
            // advertiseRoutes empty although this test never set them.
            EXPECT_EQ(advanced, (Json{{"overlayEnabled", true},
                                      {"advertiseLocalSubnets", true},
                                      {"autoGrantSession", false},
                                      {"overlayAdvertisedRoutes", "10.0.0.0/8, 192.168.1.0/24"},
                                      {"advertiseRoutes", ""}}));
            EXPECT_EQ(text_of(wizard, "#install-summary"),
                      "Installing the daemon (perMachine + SystemContext) from https://srv.example "
                      "as “Desk 1”.");
        } else if (std::string(c.role) == "tunnel-client") {
            EXPECT_TRUE(advanced.is_null());
        }
        if (c.screenshot)
            screenshots(wizard, c.screenshot, "#done-finish");
    }
    // Finish is clicked once, after the last case, and must call cmd_exit_wizard exactly once.
    click(wizard, "#done-finish");
    EXPECT_TRUE(
        eventually([&] { return calls_of(wizard.calls(), "cmd_exit_wizard").size() == 1; }));
}

}  // namespace
}  // namespace veltaro::e2e
