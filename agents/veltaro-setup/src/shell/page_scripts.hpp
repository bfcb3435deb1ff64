#pragma once
// The scripts the shell runs in the wizard's page before the page's own,
// embedded at build time from their script files (src/bridge/*.js and
// src/shell/surface/*.js) with the shared names of bridge/names.hpp put in
// place of their placeholders; the definitions are generated.
//
// Three global API scripts run in the page's world, in this order:
//  1. the core API script (bridge/core_api.js): creates the page-global
//     object with its `core` part (`invoke`, `Channel`) and `event` part
//     (`listen`, `unlisten`, `emit`, `emitTo`), plus read-only `app` and
//     `window` helpers over the matching shell commands;
//  2. the dialog facility's script (surface/dialog.js): adds `dialog`
//     (`message`, `open`, `save`, `confirm`) and replaces `alert` (a message
//     dialog, not waited for) and `confirm` (an asynchronous confirmation
//     dialog);
//  3. the link opener's script (surface/link_opener.js): adds `shell`
//     (`open`) and, from the moment the document is interactive, opens
//     qualifying link clicks through it.
//
// A fourth script, the bridge (bridge/bridge.js), runs in a world of its own
// that the page's scripts can't reach. It alone can post to the native
// message handler; it forwards the page's calls to it and the answers and
// deliveries back, through DOM events on the document that carry strings
// only. Every script is injected into the top frame only, and only for
// pages on the page origin.
//
// The test build's boot hook (testing/boot_hook.js) is embedded with them;
// only the test build injects it, in the bridge's world (test_build.hpp).

#include <string_view>

namespace veltaro::shell {

std::string_view core_api_script();
std::string_view dialog_script();
std::string_view link_opener_script();
std::string_view bridge_script();
std::string_view test_boot_script();

}  // namespace veltaro::shell
