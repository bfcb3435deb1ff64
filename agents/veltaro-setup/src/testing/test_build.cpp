#include "testing/test_build.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bridge/names.hpp"
#include "shell/page_scripts.hpp"
#include "shell/process_exit.hpp"
#include "testing/fake_commands.hpp"
#include "veltaro/base/env.hpp"
#include "veltaro/base/json_reader.hpp"
#include "veltaro/base/log.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/wizard_core/commands.hpp"

namespace veltaro::testing_build {

namespace {

constexpr std::string_view kTarget = "veltaro_setup::test_build";

// Taken while the program's statics are set up, just before main.
const auto kProcessStart = std::chrono::steady_clock::now();

// The longest time the GUI thread's event loop went without running a
// 10 ms tick, minus the tick itself: how long the loop was held.
struct LoopProbe {
    std::chrono::steady_clock::time_point last{};
    std::chrono::microseconds longest{0};
};

LoopProbe& probe() {
    static auto* loop = new LoopProbe;  // GUI thread only; never destroyed
    return *loop;
}

gboolean on_tick(gpointer) {
    auto now = std::chrono::steady_clock::now();
    LoopProbe& loop = probe();
    if (loop.last != std::chrono::steady_clock::time_point{}) {
        auto held = std::chrono::duration_cast<std::chrono::microseconds>(now - loop.last) -
                    std::chrono::milliseconds(10);
        loop.longest = std::max(loop.longest, held);
    }
    loop.last = now;
    return G_SOURCE_CONTINUE;
}

// Answers the longest hold since the last question, and starts over.
void answer_loop_stall(PageCall& call) {
    LoopProbe& loop = probe();
    double ms = static_cast<double>(loop.longest.count()) / 1000.0;
    loop.longest = std::chrono::microseconds(0);
    call.resolve(fmt::format(R"({{"longestStallMs":{:.1f}}})", ms));
}

// The run's hold before one of its moves: set once at start-up, never
// destroyed (the worker reads them).
struct MoveHold {
    std::size_t at = 0;
    std::string release;
    std::shared_ptr<CallRecord> record;
};
const MoveHold* g_move_hold = nullptr;

void hold_before_move(run_folder::Moment moment, std::size_t move) {
    const MoveHold* hold = g_move_hold;
    if (hold == nullptr || moment != run_folder::Moment::BeforeMove || move != hold->at)
        return;
    if (hold->record)
        hold->record->append(R"({"kind":"held","move":)" + std::to_string(move) + "}");
    // The open waits for the test's writer; the reads, for its close.
    const int fd = ::open(hold->release.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
}

}  // namespace

void configure(shell::ShellBuilder& builder) {
    builder.allow_automation();

    // Both live as long as the process.
    std::shared_ptr<CallRecord> record;
    if (auto file = env::non_empty(kCallLogVariable))
        record = std::make_shared<CallRecord>(*file);

    std::shared_ptr<FakeCommands> fake;
    if (auto script = env::non_empty(kCommandsVariable)) {
        auto loaded = FakeCommands::load(*script);
        if (!loaded) {
            std::fprintf(stderr, "%s\n", loaded.error().chain_text().c_str());
            shell::flush_and_exit(101);
        }
        fake = std::move(loaded).value();
    }

    const auto hold_at = env::non_empty(kHoldAtMoveVariable);
    const auto hold_release = env::non_empty(kHoldReleaseVariable);
    if (hold_at && hold_release) {
        g_move_hold = new MoveHold{std::strtoull(hold_at->c_str(), nullptr, 10), *hold_release,
                                   record};  // never destroyed
        run_folder::set_seam(hold_before_move);
    }

    g_timeout_add(10, on_tick, nullptr);
    builder.invoke_handler([record, fake](PageCall& call) {
        if (call.command() == kLoopStallCommand) {
            answer_loop_stall(call);
            return true;
        }
        if (record)
            record->call(call);
        return fake ? fake->invoke(call) : commands::invoke_handler(call);
    });

    builder.bridge_hook(shell::BridgeHook{
        std::string(bridge::kTestBootHandler), std::string(shell::test_boot_script()),
        [record](const std::string& message) {
            if (message.rfind("booted ", 0) != 0)
                return;
            // What the page reported with its boot, as JSON text.
            auto parsed = json_reader::parse(std::string_view(message).substr(7));
            std::string detail = parsed ? json_text(*parsed) : "null";
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - kProcessStart)
                          .count();
            log::info(kTarget, "page booted", {{"ms", static_cast<std::int64_t>(ms)}});
            if (record)
                record->append(R"({"kind":"booted","ms":)" + std::to_string(ms) + R"(,"detail":)" +
                               detail + "}");
        }});
}

}  // namespace veltaro::testing_build
