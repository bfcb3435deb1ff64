#pragma once
// The names the page scripts and the native side share, each defined once.
//
// The native side uses them as constants; the asset generator reads the
// same header and puts each value in place of its placeholder ("@NAME@") in
// every script it embeds: the bridge's scripts (src/bridge/*.js,
// src/shell/surface/*.js), the page's own script (src/front/app.js) and the
// test build's boot hook (src/testing/boot_hook.js), at build time. A script
// that names a placeholder missing here, or a placeholder here that no
// script names, fails the build. Every value is plain ASCII of
// letters, digits, "_", "-" and ":", so it reads the same in a JavaScript
// string literal and in C++.
//
// This header stands alone (the generator is built without the program's
// libraries): it needs nothing beyond the standard library.

#include <string_view>
#include <utility>

namespace veltaro::bridge {

// The page-global API object, in the page's world.
inline constexpr std::string_view kGlobalObject = "__VELTARO__";
// The message handler of the bridge, which alone posts calls to the native
// side.
inline constexpr std::string_view kBridgeHandler = "veltaro";
// The DOM events between the page's API script and the bridge: a call
// ("{call id}:{message JSON}"), its answer ("{call id}:{envelope JSON}")
// and a batch of channel messages and events (the JSON text of the items).
inline constexpr std::string_view kCallEvent = "veltaro-bridge:call";
inline constexpr std::string_view kReplyEvent = "veltaro-bridge:reply";
inline constexpr std::string_view kDeliverEvent = "veltaro-bridge:deliver";
// The bridge function a delivery script calls with one batch.
inline constexpr std::string_view kDeliverFunction = "__veltaroDeliver";
// The key of a channel reference, {"__veltaroChannel__": <id>}.
inline constexpr std::string_view kChannelKey = "__veltaroChannel__";

// The script world the bridge runs in, apart from the page's scripts. Only
// the native side names it.
inline constexpr std::string_view kBridgeWorld = "veltaro-bridge";

// The application event a second launch sends to the page while an install
// runs (payload null).
inline constexpr std::string_view kInstallerAlreadyRunning = "installer-already-running";
// The DOM event the page dispatches on its document once it has booted.
inline constexpr std::string_view kBootedEvent = "wizard-booted";
// The message handler, in the bridge's world, that the test build's boot
// hook posts the page's boot to (registered by the test build only).
inline constexpr std::string_view kTestBootHandler = "veltaroTest";

// Placeholder name (without its "@" marks) → the value put in its place.
inline constexpr std::pair<std::string_view, std::string_view> kScriptPlaceholders[] = {
    {"GLOBAL_OBJECT", kGlobalObject}, {"BRIDGE_HANDLER", kBridgeHandler},
    {"CALL_EVENT", kCallEvent},       {"REPLY_EVENT", kReplyEvent},
    {"DELIVER_EVENT", kDeliverEvent}, {"DELIVER_FUNCTION", kDeliverFunction},
    {"CHANNEL_KEY", kChannelKey},     {"INSTALLER_ALREADY_RUNNING", kInstallerAlreadyRunning},
    {"BOOTED_EVENT", kBootedEvent},   {"TEST_BOOT_HANDLER", kTestBootHandler},
};

}  // namespace veltaro::bridge
