// The one phase a window's close and the run share: every transition from
// every phase, and a close racing the run's steps, where exactly one of the
// two goes on.

#include "veltaro/wizard_core/install_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "fake_shell.hpp"
#include "phase_names.hpp"

namespace veltaro::install_run {
namespace {

using testing::action_name;
using testing::phase_name;

class InstallPhase : public ::testing::Test {
  protected:
    void SetUp() override { reset(Phase::Idle); }
    void TearDown() override {
        reset(Phase::Idle);
        set_run_over_listener({});
    }
    static void reset(Phase phase) {
        PHASE.store(phase);
        CANCEL_REQUESTED.store(false);
    }
};

void no_emit(Channel&, progress::ProgressEvent) {}

const std::string closed_first = "the window was closed before the install changed anything";
const std::string closed_before_request = "the window was closed before the request was sent";

// Takes the step `name`; what it answers.
std::string take_step(std::string_view name) {
    if (name == "begin_changes") {
        auto r = begin_changes();
        return r ? std::string("ok") : r.error().text();
    }
    if (name == "begin_enrollment") {
        auto r = begin_enrollment();
        return r ? std::string("ok") : r.error().text();
    }
    if (name == "close_window")
        return action_name(close_window());
    // The frame's end.
    testing::RecordingChannel channel;
    std::atomic<int> told{0};
    set_run_over_listener([&told] { ++told; });
    auto r = framed_run(FrameKind::Tunnel, "test", channel, no_emit,
                        [] { return Result<DoneReport>(DoneReport{}); });
    set_run_over_listener({});
    return std::string(r ? "ok" : "failed") + ", told " + std::to_string(told.load());
}

// What one step does from each phase: what it answers, the phase after it,
// and whether it asked the run to stop.
TEST_F(InstallPhase, EveryStepFromEveryPhase) {
    struct Row {
        Phase from;
        const char* step;
        std::string answer;
        Phase to;
        bool cancelled;
    } rows[] = {
        {Phase::Idle, "begin_changes", "ok", Phase::Changing, false},
        {Phase::Changing, "begin_changes", "ok", Phase::Changing, false},
        {Phase::Enrolling, "begin_changes", "ok", Phase::Enrolling, false},
        {Phase::Closing, "begin_changes", closed_first, Phase::Closing, false},

        {Phase::Idle, "begin_enrollment", "ok", Phase::Enrolling, false},
        {Phase::Changing, "begin_enrollment", "ok", Phase::Enrolling, false},
        {Phase::Enrolling, "begin_enrollment", "ok", Phase::Enrolling, false},
        {Phase::Closing, "begin_enrollment", closed_before_request, Phase::Closing, false},

        {Phase::Idle, "close_window", "end now", Phase::Closing, false},
        {Phase::Changing, "close_window", "cancel and wait", Phase::Closing, true},
        {Phase::Enrolling, "close_window", "wait for the run", Phase::Closing, false},
        {Phase::Closing, "close_window", "end now", Phase::Closing, false},

        {Phase::Idle, "the frame's end", "ok, told 1", Phase::Idle, false},
        {Phase::Changing, "the frame's end", "ok, told 1", Phase::Idle, false},
        {Phase::Enrolling, "the frame's end", "ok, told 1", Phase::Idle, false},
        {Phase::Closing, "the frame's end", "ok, told 1", Phase::Closing, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.step) + " from " + phase_name(row.from));
        reset(row.from);
        EXPECT_EQ(take_step(row.step), row.answer);
        EXPECT_STREQ(phase_name(PHASE.load()), phase_name(row.to));
        // The frame clears CANCEL_REQUESTED as it starts.
        EXPECT_EQ(CANCEL_REQUESTED.load(), row.cancelled);
    }
}

// A close racing the run's step into the enrollment: either the close
// waits for the run, or the run sends nothing. Never both go on.
TEST_F(InstallPhase, ACloseAndTheEnrollmentNeverBothGoOn) {
    for (int round = 0; round < 2000; ++round) {
        reset(Phase::Changing);
        std::atomic<bool> go{false};
        CloseAction action = CloseAction::EndNow;
        std::thread window([&] {
            while (!go.load()) {
            }
            action = close_window();
        });
        go.store(true);
        const bool request_goes_out = begin_enrollment().ok();
        window.join();
        ASSERT_EQ(action == CloseAction::EndNow, false) << "round " << round;
        if (request_goes_out) {
            ASSERT_EQ(action, CloseAction::WaitForTheRun) << "round " << round;
        } else {
            ASSERT_EQ(action, CloseAction::CancelAndWait) << "round " << round;
        }
    }
}

// The seam's step and what another thread does to its end while it is held.
std::atomic<PhaseStep> g_held{PhaseStep::BeginChanges};
std::atomic<bool> g_armed{false};
std::string_view g_meanwhile;
std::string g_meanwhile_answer;

void take_meanwhile(PhaseStep step) {
    if (step != g_held.load() || !g_armed.exchange(false))
        return;
    std::thread([] { g_meanwhile_answer = take_step(g_meanwhile); }).join();
}

// Each step that changes the phase, held between its read of the phase and
// its change while another thread takes another step to its end: the held
// step sees that change, so the two never both go on (a request sent while
// the close cancels, a close that ends the program while the run changes
// the install root, a closing phase put back to idle).
TEST_F(InstallPhase, AStepHeldBetweenItsReadAndItsChangeSeesWhatAnotherStepDidMeanwhile) {
    struct Row {
        Phase from;
        PhaseStep held;
        const char* held_step;
        const char* meanwhile;
        std::string held_answer;
        std::string meanwhile_answer;
        bool cancelled;
    } rows[] = {
        {Phase::Changing, PhaseStep::BeginEnrollment, "begin_enrollment", "close_window",
         closed_before_request, "cancel and wait", true},
        {Phase::Changing, PhaseStep::CloseWindow, "close_window", "begin_enrollment",
         "wait for the run", "ok", false},
        {Phase::Idle, PhaseStep::BeginChanges, "begin_changes", "close_window", closed_first,
         "end now", false},
        {Phase::Idle, PhaseStep::CloseWindow, "close_window", "begin_changes", "cancel and wait",
         "ok", true},
        {Phase::Changing, PhaseStep::RunOver, "the frame's end", "close_window", "ok, told 1",
         "cancel and wait", true},
        {Phase::Enrolling, PhaseStep::RunOver, "the frame's end", "close_window", "ok, told 1",
         "wait for the run", false},
    };
    set_phase_seam(take_meanwhile);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.held_step) + " from " + phase_name(row.from) + ", " +
                     row.meanwhile + " meanwhile");
        reset(row.from);
        g_held = row.held;
        g_meanwhile = row.meanwhile;
        g_meanwhile_answer = "<not taken>";
        g_armed = true;
        EXPECT_EQ(take_step(row.held_step), row.held_answer);
        EXPECT_EQ(g_meanwhile_answer, row.meanwhile_answer);
        // Both end with the window closing.
        EXPECT_STREQ(phase_name(PHASE.load()), phase_name(Phase::Closing));
        EXPECT_EQ(CANCEL_REQUESTED.load(), row.cancelled);
    }
    set_phase_seam(nullptr);
}

}  // namespace
}  // namespace veltaro::install_run
