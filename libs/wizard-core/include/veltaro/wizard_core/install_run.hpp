#pragma once
// The install run: its process-wide state, the road of an accepted
// `cmd_install` onto its worker thread, and the frame around the pipeline
// that the worker runs.
//
// One install runs at a time, per user: the slot is this process's, and
// with it the install lock is taken, a lock on a file of the user's own
// ("install.lock" in the wizard's per-user data folder, beside its state
// file) that every wizard of one per-user data folder shares, whatever its
// session bus or temporary folder (wizards of other data folders that would
// write the same files are kept apart by the folder locks of
// install_transaction::lock_folders). The slot and the lock are taken when a `cmd_install` is
// accepted and given back only after its answer is out (the lock first); a
// process that ends gives its lock back with it. From the moment they are
// taken until the worker thread holds the call, this module holds them, so
// a worker that can't be started still gets the call answered and both
// freed.
//
// The process-wide flags are written with a sequentially consistent swap
// whose old value is dropped (`INSTALL_IN_FLIGHT.exchange(true)`) and read
// with a plain atomic load; PHASE changes only by compare-exchange. No lock
// guards them and no two of them change together. They are lock-free atomics with static storage
// and no destructor, so an install thread can use them until the process leaves.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/setup_core/tunnel_enroll.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace veltaro::install_run {

// True while an install frame runs its pipeline: set before the pipeline
// starts, cleared as soon as it ends. Read by the single-instance callback.
inline std::atomic<bool> INSTALL_IN_FLIGHT{false};

// Set by the cancel command, cleared by the frame at the start of every run;
// nothing else writes it. False at start-up. The pipelines' cancellation
// checks read it, and so does the download, which is handed a reference to
// it.
inline std::atomic<bool> CANCEL_REQUESTED{false};

// The process id of the daemon's package installer once the daemon pipeline
// reports it (`MsiSpawned`); 0 before and after every daemon run. Nothing
// reads it on this platform.
inline std::atomic<std::uint32_t> MSI_PID{0};

// Where the run stands, for the window's close. One value changed by
// compare-exchange only, so a close and the run never both go on:
//  - Idle: no run, or a run that has changed nothing yet (it may be
//    downloading). A close ends the program at once.
//  - Changing: the tunnel-client run has begun to change the install root
//    (`begin_changes`, just before its extraction) and can still take it
//    all back. A close cancels the run, which takes its changes back; the
//    program ends once the run is over.
//  - Enrolling: the enrollment request may be out (`begin_enrollment`):
//    it spends the one-time token, so ending the process now would leave
//    the server a client whose secret exists nowhere. A close waits until
//    the run is over (its configuration written, or its failure logged).
//  - Closing: the window was closed; nothing more begins, and it stays so
//    (the process is leaving).
// The frame puts a run's Changing or Enrolling back to Idle once the run
// is over (`framed_run`); Closing it leaves. Idle at start-up; a test
// fixture may store Idle between cases. (The daemon pipeline, whose
// enrollment no run on this platform reaches, leaves it Idle.)
enum class Phase : std::uint8_t { Idle, Changing, Enrolling, Closing };
inline std::atomic<Phase> PHASE{Phase::Idle};

// The longest a closed window waits for the run to be over: the
// enrollment's time-out, and then time to write the configuration (or take
// the changes back) and end the run.
inline constexpr std::chrono::milliseconds kCloseHoldLimit =
    tunnel_enroll::kEnrollTimeout + std::chrono::seconds(10);

static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<Phase>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// -- the slot and the worker --------------------------------------------------

// What the worker thread does with the call; it answers the call.
using Work = std::function<void(PageCall& call)>;

// Takes the slot and then the install lock, or refuses the call at once
// with "an install is already running" when another call of this process
// holds the slot or another process the lock, touching nothing else. When
// the lock can't be taken for another reason (no data folder, the folder
// can't be made, the file can't be opened or locked) the call is rejected
// with "cannot start the install: {causes}", the whole chain of causes
// joined with ": ", and the slot is free again. Then moves the call onto a
// new worker thread, which runs `work` on it and gives the lock and the
// slot back once `work` has returned, and returns at once. When no thread
// can be started the call is rejected with "cannot start the install:
// {reason}" and the lock and the slot are free again; `work` never ran.
void start(PageCall& call, Work work);

// The install lock's file: "install.lock" beside the wizard's state file
// (wizard_state::wizard_state_path), computed afresh; fails as that does
// when there is no per-user data folder.
Result<std::filesystem::path> install_lock_path();

// Starts `work` on a thread of its own that is never joined; fails with the
// reason when no thread can be started.
using ThreadStarter = std::function<Result<void>(std::function<void()> work)>;

// Replaces the starter of `start`'s worker threads (one on std::thread
// unless replaced) and answers the one before. Not while a start may run.
ThreadStarter set_thread_starter(ThreadStarter starter);

// True while an install call of this process holds the slot.
bool slot_taken();

// -- the frame ----------------------------------------------------------------

// "install cancelled by operator" when CANCEL_REQUESTED is set; only reads it.
Result<void> check_cancelled();

// The tunnel pipeline, just before it begins to change the install root:
// Idle becomes Changing; fails with "the window was closed before the
// install changed anything" when the window is closing, and nothing may
// change.
Result<void> begin_changes();

// The tunnel pipeline, just before its enrollment request: the phase
// becomes Enrolling; fails with "the window was closed before the request
// was sent" when the window is closing, and the request must not go out.
Result<void> begin_enrollment();

// What a close of the window must do.
enum class CloseAction {
    EndNow,         // nothing to wait for
    CancelAndWait,  // the run was changing: cancelled, it takes its changes back
    WaitForTheRun,  // the enrollment may be out
};

// The window's close: the phase becomes Closing, and the answer says what
// the phase was. CancelAndWait also sets CANCEL_REQUESTED. A close once the
// window is closing answers EndNow.
CloseAction close_window();

// A test's seam: called by each step that changes PHASE (begin_changes,
// begin_enrollment, close_window, and the frame as the run is over) on its
// own thread, between its first read of the phase and its change of it, so
// a test can run another step there. None by default; set it before any
// run starts.
enum class PhaseStep { BeginChanges, BeginEnrollment, CloseWindow, RunOver };
using PhaseSeam = void (*)(PhaseStep step);
void set_phase_seam(PhaseSeam seam);

// Called on the worker's thread each time a run's frame is over (its phase
// back to Idle, or left Closing), after everything else the frame does; the
// shell posts it to its GUI thread through its outbox. Replaces the one
// before; set it before any run starts.
void set_run_over_listener(std::function<void()> listener);

enum class FrameKind { Tunnel, Daemon };

// How a pipeline emits its events.
using Emitter = void (*)(Channel&, progress::ProgressEvent);

// Runs `run` inside the install frame: INSTALL_IN_FLIGHT true, CANCEL_REQUESTED
// false, (daemon) MSI_PID 0, the replay log emptied; then, as soon as the
// run ends, INSTALL_IN_FLIGHT false and (daemon) MSI_PID 0; on failure the
// ERROR line "install failed" from `log_target`, whose field `error` holds
// the whole chain of causes (each message cut to an excerpt), then the
// Error event {step "install", message = the failure text} through `emit`;
// then PHASE back to Idle unless the window is closing; last, the run-over
// listener.
// The chain never holds a secret: the steps redact what could carry one.
Result<DoneReport> framed_run(FrameKind kind, std::string_view log_target, Channel& channel,
                              Emitter emit, const std::function<Result<DoneReport>()>& run);

}  // namespace veltaro::install_run
