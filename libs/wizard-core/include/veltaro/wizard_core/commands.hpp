#pragma once
// The command table: the only road from the page to the native side, and
// the bodies of the ten commands that answer at once.
//
// Every command but `cmd_install` runs on the GUI thread and does only
// short local work (the small state and configuration files, a token
// decode, the host name); nothing here waits on the network.

#include "veltaro/base/error.hpp"
#include "veltaro/setup_core/progress.hpp"
#include "veltaro/setup_core/wizard_state.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaro::commands {

// Takes one page call. True for the eleven command names (exact,
// case-sensitive match over the whole name): the call is then answered by
// the table, at once or, for `cmd_install`, when its install task ends.
// False for any other name, with the call neither answered nor kept; the
// shell then rejects it with "Command {} not found". Called on the GUI
// thread, once per page call.
//
// Arguments are decoded key by key in each command's order; the first that
// fails rejects the call with "invalid args `{key}` for command `{name}`:
// {cause}" (the cause: "command {} missing required key {}", "command {}
// expected a value for key {} but the IPC call used a bytes payload", or
// the reader's message) and no body runs. Keys a command does not look up
// are ignored; an optional argument holding null is absent.
bool invoke_handler(PageCall& call);

// -- the bodies ---------------------------------------------------------------

// The saved wizard position (the default state when there is none); fails
// with the state path's error text.
Result<wizard_state::WizardState> cmd_load_state();

// Saves `state` with schemaVersion 1; fails with the outermost message only.
Result<void> cmd_save_state(const wizard_state::WizardState& state);

// What is installed: the daemon half is fixed on this platform (not
// supported, "clean"); the tunnel half comes from the tunnel client's
// configuration file (only a regular file is read). Never fails.
DetectResult cmd_detect_install();

// The wall-clock time in whole seconds since the epoch; 0 before it.
std::int64_t unix_now();

// The token's claims without checking its signature, as seen at `now`.
// Fails with "token does not have three dot-separated parts",
// "base64url decode of payload failed: {}" or "JSON parse of payload
// failed: {}".
Result<TokenValidation> cmd_validate_token(std::string_view token, std::optional<Role> role,
                                           std::int64_t now);

// Always fails with "not applicable on this platform"; reads and stops
// nothing.
Result<void> cmd_force_kill_msi();

// The vendor's production server origin.
std::string cmd_default_server_url();

// Sets CANCEL_REQUESTED; a running pipeline stops at its next check.
void cmd_cancel_in_progress();

// The host's node name as uname reports it, untrimmed (possibly empty), or
// "veltaro-device" when it is not valid UTF-8.
std::string cmd_default_device_name();
// The same rule over a given node name.
std::string default_device_name_from(std::string_view node_name);

// The events of the current (or last) install run, DownloadProgress left out.
std::vector<progress::ProgressEvent> cmd_install_progress_replay();

// Answers the call with null, then asks the application to end its loop
// with status 0. When that request can't be delivered, logs ERROR "failed
// to exit: {}" and ends the process at once with status 0.
void cmd_exit_wizard(PageCall& call);

}  // namespace veltaro::commands
