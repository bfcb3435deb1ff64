#include "veltaro/wizard_core/install_run.hpp"

#include "veltaro/base/log.hpp"
#include "veltaro/base/response_text.hpp"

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

}  // namespace

void start(PageCall& call, Work work) {
    if (g_slot_taken.exchange(true)) {
        call.reject("an install is already running");
        return;
    }
    // The call stays here too until the thread has it, so a start that
    // fails can still answer it.
    auto held = std::make_shared<PageCall>(std::move(call));
    auto started = thread_starter()([held, work = std::move(work)] {
        work(*held);
        // Last, after the answer: the next install may start only now.
        release_slot();
    });
    if (!started) {
        held->reject(fmt::format("cannot start the install: {}", started.error().text()));
        release_slot();
    }
}

ThreadStarter set_thread_starter(ThreadStarter starter) {
    return std::exchange(thread_starter(), std::move(starter));
}

bool slot_taken() {
    return g_slot_taken.load();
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
    // Only now may a window closed during the enrollment end the process.
    ENROLLMENT_IN_FLIGHT.exchange(false);
    return result;
}

}  // namespace veltaro::install_run
