// A second wizard process of the same user, for the install lock's and the
// recovery's tests: one tunnel-client `cmd_install` through the command
// table against the server given as its only argument, in the environment
// it was started with. It says on its standard output, one line each:
//   "running"            when the install's first event arrives: it holds
//                        the slot, the install lock and the folders' locks;
//   "held {k}"           with VELTARO_PEER_HOLD_AT_MOVE set to k, just before
//                        the run's k-th move (its entries, then its link),
//                        where it then waits for good, to be killed;
//   "held after {k}"     the same with VELTARO_PEER_HOLD_AFTER_MOVE, just
//                        after the k-th move;
//   "held at keep {k}"   the same with VELTARO_PEER_HOLD_AT_KEEP, just before
//                        the k-th run folder is kept (the link's, then the
//                        entries'), its configuration file in place;
//   "answer ok" or "answer error {text}"
//                        once the call is answered and the slot is free.
// Then it waits for the end of its standard input and exits with 0.

#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "fake_shell.hpp"
#include "veltaro/setup_core/run_folder.hpp"
#include "veltaro/wizard_core/install_run.hpp"

namespace {

// One line in one write: it reaches the pipe whole.
void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

using veltaro::run_folder::Moment;

Moment g_hold_moment = Moment::BeforeMove;
std::size_t g_hold_at = 0;

void hold(Moment moment, std::size_t number) {
    if (moment != g_hold_moment || number != g_hold_at)
        return;
    const char* when = moment == Moment::BeforeMove  ? ""
                       : moment == Moment::AfterMove ? "after "
                                                     : "at keep ";
    say("held " + std::string(when) + std::to_string(number));
    for (;;)
        ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace veltaro;
    if (argc != 2)
        return 2;
    for (const auto& [variable, moment] :
         {std::pair{"VELTARO_PEER_HOLD_AT_MOVE", Moment::BeforeMove},
          std::pair{"VELTARO_PEER_HOLD_AFTER_MOVE", Moment::AfterMove},
          std::pair{"VELTARO_PEER_HOLD_AT_KEEP", Moment::BeforeKeep}}) {
        if (const char* at = std::getenv(variable)) {
            g_hold_moment = moment;
            g_hold_at = std::strtoull(at, nullptr, 10);
            run_folder::set_seam(hold);
        }
    }
    testing::FakeShell shell;
    auto channel = std::make_shared<testing::RecordingChannel>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    channel->on_message([told](const std::string&) {
        if (!told->exchange(true))
            say("running");
    });
    const std::string args = R"({"role":"tunnel-client","server":")" + std::string(argv[1]) +
                             R"(","token":"a.b.c","deviceName":"peer","onEvent":)" +
                             shell.add_channel(channel) + "}";
    auto invocation = shell.call("cmd_install", args);
    auto answer = invocation.sink->wait(std::chrono::minutes(5));
    while (install_run::slot_taken())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!answer)
        say("answer none");
    else
        say(answer->ok ? "answer ok" : "answer error " + answer->payload);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
