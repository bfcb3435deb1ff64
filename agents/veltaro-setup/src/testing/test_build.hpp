#pragma once
// What the test build of the program adds to start-up, and nothing else
// differs from the release program:
//
//  - WebKitWebDriver may drive the main view (automation allowed);
//  - with VELTARO_TEST_COMMANDS naming a fake command script (see
//    fake_commands.hpp) the scripted table answers the page's own commands
//    in place of the real one; a script that can't be read ends start-up
//    with status 101 and the reason on standard error;
//  - with VELTARO_TEST_CALL_LOG naming a file, every page call that reaches
//    the command table is recorded there as a JSON line, and so is the
//    page's boot: when the page dispatches the DOM event "wizard-booted"
//    (bridge::kBootedEvent) on its document, the boot hook
//    (src/testing/boot_hook.js, in the bridge's world) tells the test
//    build, and the line {"kind":"booted","ms":N,"detail":D} is written
//    (N: the milliseconds since the process started; D: the event's detail
//    when it is the JSON text of a value, else null) and the INFO event
//    "page booted" with the field `ms` is logged;
//  - the own command "test_loop_stall" (not recorded, never passed to a
//    table) answers {"longestStallMs": X}: the longest time the GUI event
//    loop was held since the previous such call (or since start-up),
//    measured with a 10 ms tick;
//  - with VELTARO_TEST_HOLD_AT_MOVE set to k and VELTARO_TEST_HOLD_RELEASE
//    naming a FIFO, an install run is held just before its k-th move (of
//    its entries, then its link; run_folder::set_seam): the line
//    {"kind":"held","move":k} is written to the call log, then the run
//    waits until the FIFO has been opened for writing and closed again.

#include <string_view>

#include "shell/shell.hpp"

namespace veltaro::testing_build {

inline constexpr const char* kCommandsVariable = "VELTARO_TEST_COMMANDS";
inline constexpr const char* kCallLogVariable = "VELTARO_TEST_CALL_LOG";
inline constexpr std::string_view kLoopStallCommand = "test_loop_stall";
inline constexpr const char* kHoldAtMoveVariable = "VELTARO_TEST_HOLD_AT_MOVE";
inline constexpr const char* kHoldReleaseVariable = "VELTARO_TEST_HOLD_RELEASE";

void configure(shell::ShellBuilder& builder);

}  // namespace veltaro::testing_build
