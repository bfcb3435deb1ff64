#pragma once
// The install command: decodes the arguments of `cmd_install`, runs the
// pipeline of the chosen role on a worker thread and answers the page with
// the final report or the failure text.
//
// One install runs at a time per user (install_run's slot and install
// lock). A `cmd_install` that arrives while another one, of this process or
// of another wizard of the user, is being decoded, run or answered is
// refused at once with "an install is already running", touching no flag,
// event or replay entry; the slot is given back after the answer.

#include "veltaro/base/error.hpp"
#include "veltaro/wizard_core/advanced_options.hpp"
#include "veltaro/wizard_core/page_call.hpp"
#include "veltaro/wizard_core/page_records.hpp"

#include <memory>
#include <optional>
#include <string>

namespace veltaro::install_command {

struct InstallArguments {
    Role role = Role::TunnelClient;
    std::string server;
    std::string token;  // a secret
    std::string device_name;
    std::optional<advanced_options::AdvancedOptions> advanced;
    std::shared_ptr<Channel> on_event;
};

// Decodes `role`, `server`, `token`, `deviceName`, `advanced` (absent or
// null: none) and `onEvent` (the page's channel) in that order; the first
// failure is the whole rejection text ("invalid args `{}` for command
// `cmd_install`: {}").
Result<InstallArguments> decode_install_arguments(const PageCall& call);

// Runs the frame of the arguments' role: the tunnel-client pipeline for
// "tunnel-client" (`advanced` unused), the daemon pipeline for the three
// daemon roles (an absent `advanced` as the record with every field absent).
// The failure text is exactly the pipeline's.
Result<DoneReport> cmd_install(InstallArguments arguments);

// The table's entry: takes the install slot and lock (or refuses the
// call), moves the call onto a new worker thread (`install_run::start`) and
// returns at once. The thread decodes, runs, answers, then gives the lock
// and the slot back. When the lock can't be taken or no thread can be
// started the call is rejected with "cannot start the install: {reason}"
// and the slot is free again; nothing else was touched.
void start(PageCall& call);

}  // namespace veltaro::install_command
