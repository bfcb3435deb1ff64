#include "veltaro/wizard_core/install_run.hpp"

#include "veltaro/base/file_io.hpp"
#include "veltaro/base/file_lock.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/base/response_text.hpp"
#include "veltaro/base/utf8.hpp"
#include "veltaro/setup_core/wizard_state.hpp"

#include <fmt/core.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace veltaro::install_run {

namespace {

// Held from the moment a cmd_install is accepted until its answer is out.
std::atomic<bool> g_slot_taken{false};

void release_slot() {
    g_slot_taken.exchange(false);
}

constexpr std::string_view kLockFileName = "install.lock";

// The install lock, nullopt when another process holds it; fails naming
// what could not be done.
Result<std::optional<file_lock::FileLock>> take_install_lock() {
    VELTARO_TRY(const std::filesystem::path path, install_lock_path());
    const std::filesystem::path folder = path.parent_path();
    VELTARO_TRY_VOID(file_io::make_dirs(folder).context("creating the install lock folder {}",
                                                        utf8::display(folder)));
    return file_lock::FileLock::try_lock(path).context("taking the install lock {}",
                                                       utf8::display(path));
}

Result<void> start_std_thread(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error& e) {
        return Error(e.code().message());
    } catch (const std::exception& e) {
        return Error(e.what());
    }
    return {};
}

ThreadStarter& thread_starter() {
    static ThreadStarter* starter = new ThreadStarter(start_std_thread);  // never destroyed
    return *starter;
}

// The whole chain of `error` for a log line, each message cut to an
// excerpt: a message may quote what a server sent.
std::string causes_text(const Error& error) {
    std::string out;
    for (const std::string& message : error.chain()) {
        if (!out.empty())
            out += ": ";
        out += response_text::excerpt(message);
    }
    return out;
}

std::atomic<PhaseSeam> g_phase_seam{nullptr};

void between_read_and_change(PhaseStep step) {
    if (const PhaseSeam seam = g_phase_seam.load())
        seam(step);
}

// The run is over: its phase back to Idle, unless the window is closing.
void end_phase() {
    Phase phase = PHASE.load();
    between_read_and_change(PhaseStep::RunOver);
    while (phase != Phase::Closing && phase != Phase::Idle &&
           !PHASE.compare_exchange_weak(phase, Phase::Idle)) {
    }
}

std::atomic<const std::function<void()>*>& run_over_listener() {
    static std::atomic<const std::function<void()>*> listener{nullptr};
    return listener;
}

}  // namespace

void start(PageCall& call, Work work) {
    if (g_slot_taken.exchange(true)) {
        call.reject("an install is already running");
        return;
    }
    auto taken = take_install_lock();
    if (!taken) {
        release_slot();
        call.reject(fmt::format("cannot start the install: {}", taken.error().chain_text()));
        return;
    }
    if (!*taken) {  // another wizard of this user installs
        release_slot();
        call.reject("an install is already running");
        return;
    }
    auto lock = std::make_shared<file_lock::FileLock>(std::move(**taken));
    // The call stays here too until the thread has it, so a start that
    // fails can still answer it.
    auto held = std::make_shared<PageCall>(std::move(call));
    auto started = thread_starter()([held, lock, work = std::move(work)] {
        work(*held);
        // Last, after the answer: the next install may start only now,
        // in another process once the lock is free, here once the slot is.
        lock->release();
        release_slot();
    });
    if (!started) {
        held->reject(fmt::format("cannot start the install: {}", started.error().text()));
        lock->release();
        release_slot();
    }
}

Result<std::filesystem::path> install_lock_path() {
    VELTARO_TRY(const std::filesystem::path state, wizard_state::wizard_state_path());
    return state.parent_path() / kLockFileName;
}

ThreadStarter set_thread_starter(ThreadStarter starter) {
    return std::exchange(thread_starter(), std::move(starter));
}

bool slot_taken() {
    return g_slot_taken.load();
}

Result<void> begin_changes() {
    Phase phase = PHASE.load();
    between_read_and_change(PhaseStep::BeginChanges);
    while (phase == Phase::Idle && !PHASE.compare_exchange_weak(phase, Phase::Changing)) {
    }
    if (phase == Phase::Closing)
        return Error("the window was closed before the install changed anything");
    return {};
}

Result<void> begin_enrollment() {
    Phase phase = PHASE.load();
    between_read_and_change(PhaseStep::BeginEnrollment);
    while (phase != Phase::Enrolling) {
        if (phase == Phase::Closing)
            return Error("the window was closed before the request was sent");
        if (PHASE.compare_exchange_weak(phase, Phase::Enrolling))
            break;
    }
    return {};
}

CloseAction close_window() {
    Phase phase = PHASE.load();
    between_read_and_change(PhaseStep::CloseWindow);
    do {
        if (phase == Phase::Closing)
            return CloseAction::EndNow;
    } while (!PHASE.compare_exchange_weak(phase, Phase::Closing));
    switch (phase) {
        case Phase::Changing:
            CANCEL_REQUESTED.exchange(true);
            return CloseAction::CancelAndWait;
        case Phase::Enrolling:
            return CloseAction::WaitForTheRun;
        case Phase::Idle:
        case Phase::Closing:
            break;
    }
    return CloseAction::EndNow;
}

void set_phase_seam(PhaseSeam seam) {
    g_phase_seam.store(seam);
}

void set_run_over_listener(std::function<void()> listener) {
    run_over_listener().store(new std::function<void()>(std::move(listener)));  // never freed
}

Result<void> check_cancelled() {
    if (CANCEL_REQUESTED.load())
        return Error("install cancelled by operator");
    return {};
}

Result<DoneReport> framed_run(FrameKind kind, std::string_view log_target, Channel& channel,
                              Emitter emit, const std::function<Result<DoneReport>()>& run) {
    const bool daemon = kind == FrameKind::Daemon;
    INSTALL_IN_FLIGHT.exchange(true);
    CANCEL_REQUESTED.exchange(false);
    if (daemon)
        MSI_PID.exchange(0);
    progress::clear_replay(progress::replay_log());

    Result<DoneReport> result = run();

    INSTALL_IN_FLIGHT.exchange(false);
    if (daemon)
        MSI_PID.exchange(0);
    if (!result) {
        log::error(log_target, "install failed", {{"error", causes_text(result.error())}});
        emit(channel, progress::ProgressEvent::Error{"install", result.error().text()});
    }
    // Only now may a window closed during the run end the process.
    end_phase();
    if (const auto* listener = run_over_listener().load(); listener != nullptr && *listener)
        (*listener)();
    return result;
}

}  // namespace veltaro::install_run
