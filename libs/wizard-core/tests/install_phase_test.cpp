// The one phase a window's close and the run share: every transition from
// every phase, and a close racing the run's steps, where exactly one of the
// two goes on.

#include "veltaro/wizard_core/install_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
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

// What one step does from each phase: what it answers, the phase after it,
// and whether it asked the run to stop.
TEST_F(InstallPhase, EveryStepFromEveryPhase) {
    const std::string closed_first = "the window was closed before the install changed anything";
    const std::string closed_before_request = "the window was closed before the request was sent";
    struct Step {
        const char* name;
        std::function<std::string()> take;
    } steps[] = {
        {"begin_changes",
         [] {
             auto r = begin_changes();
             return r ? std::string("ok") : r.error().text();
         }},
        {"begin_enrollment",
         [] {
             auto r = begin_enrollment();
             return r ? std::string("ok") : r.error().text();
         }},
        {"close_window", [] { return std::string(action_name(close_window())); }},
        {"the frame's end",
         [] {
             testing::RecordingChannel channel;
             std::atomic<int> told{0};
             set_run_over_listener([&told] { ++told; });
             auto r = framed_run(FrameKind::Tunnel, "test", channel, no_emit,
                                 [] { return Result<DoneReport>(DoneReport{}); });
             set_run_over_listener({});
             return std::string(r ? "ok" : "failed") + ", told " + std::to_string(told.load());
         }},
    };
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
        std::string answer;
        for (const Step& step : steps) {
            if (std::string(step.name) == row.step)
                answer = step.take();
        }
        EXPECT_EQ(answer, row.answer);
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

}  // namespace
}  // namespace veltaro::install_run
