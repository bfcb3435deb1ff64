#pragma once
// The install run: its process-wide state, the road of an accepted
// `cmd_install` onto its worker thread, and the frame around the pipeline
// that the worker runs.
//
// One install runs at a time, per user: the slot is this process's, and
// with it the install lock is taken, a lock on a file of the user's own
// ("install.lock" in the wizard's per-user data folder, beside its state
// file) that every wizard of one home shares, whatever its session bus or
// temporary folder. The slot and the lock are taken when a `cmd_install` is
// accepted and given back only after its answer is out (the lock first); a
// process that ends gives its lock back with it. From the moment they are
// taken until the worker thread holds the call, this module holds them, so
// a worker that can't be started still gets the call answered and both
// freed.
//
// The process-wide values are written with a sequentially consistent swap
// whose old value is dropped (`INSTALL_IN_FLIGHT.exchange(true)`) and read
// with a plain atomic load. No lock guards them and no two of them change
// together. They are lock-free atomics with static storage and no
// destructor, so an install thread can use them until the process leaves.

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

// True from just before the tunnel-client pipeline sends its enrollment
// request until the frame has seen that run end: its configuration written,
// or its failure logged. The request spends the one-time token, so ending
// the process meanwhile would leave the server with a client whose secret
// exists nowhere. The window's close reads it (`close_may_end_now`): while
// it is set, the window is hidden and the program ends once it is cleared,
// or after kEnrollmentHoldLimit. Set by the pipeline, cleared by the frame; false at
// start-up. (The daemon pipeline's enrollment, which no run on this
// platform reaches, doesn't set it.)
inline std::atomic<bool> ENROLLMENT_IN_FLIGHT{false};

// Set by the window's close once the program is to end (never cleared: the
// process is leaving); false at start-up. With ENROLLMENT_IN_FLIGHT it makes
// a handshake, `begin_enrollment` on the pipeline's side and
// `close_may_end_now` on the window's: each sets its own flag, then reads
// the other's, so at least one of them sees the other. Either the close sees
// the request in flight and waits, or the pipeline sees the close and sends
// nothing; a request never goes out under an exit that doesn't wait for it.
inline std::atomic<bool> WINDOW_CLOSING{false};

// The longest a closed window waits for ENROLLMENT_IN_FLIGHT to clear: the
// enrollment's time-out, and then time to write the configuration and end
// the run.
inline constexpr std::chrono::milliseconds kEnrollmentHoldLimit =
    tunnel_enroll::kEnrollTimeout + std::chrono::seconds(10);

static_assert(std::atomic<bool>::is_always_lock_free);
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

// The tunnel pipeline, just before its enrollment request: sets
// ENROLLMENT_IN_FLIGHT, then fails with "the window was closed before the
// request was sent" when WINDOW_CLOSING is set, and the request must not go
// out. The frame clears ENROLLMENT_IN_FLIGHT either way.
Result<void> begin_enrollment();

// The window's close: sets WINDOW_CLOSING, then answers whether the program
// may end at once, that is, whether no enrollment request is in flight.
bool close_may_end_now();

enum class FrameKind { Tunnel, Daemon };

// How a pipeline emits its events.
using Emitter = void (*)(Channel&, progress::ProgressEvent);

// Runs `run` inside the install frame: INSTALL_IN_FLIGHT true, CANCEL_REQUESTED
// false, (daemon) MSI_PID 0, the replay log emptied; then, as soon as the
// run ends, INSTALL_IN_FLIGHT false and (daemon) MSI_PID 0; on failure the
// ERROR line "install failed" from `log_target`, whose field `error` holds
// the whole chain of causes (each message cut to an excerpt), then the
// Error event {step "install", message = the failure text} through `emit`;
// last, ENROLLMENT_IN_FLIGHT false.
// The chain never holds a secret: the steps redact what could carry one.
Result<DoneReport> framed_run(FrameKind kind, std::string_view log_target, Channel& channel,
                              Emitter emit, const std::function<Result<DoneReport>()>& run);

}  // namespace veltaro::install_run
