#pragma once
// The variables that make WebKitGTK serve the page to a remote inspector on
// a network port: WEBKIT_INSPECTOR_SERVER (the inspector protocol, which
// WebKitWebDriver also drives the view through) and
// WEBKIT_INSPECTOR_HTTP_SERVER (the inspector over HTTP, for a browser).
// Any process that reaches the port could run script in the page with the
// whole page API, so the release program removes them at start-up; only
// the test build, which WebKitWebDriver drives, keeps them.

#include <array>
#include <string_view>

#include "veltaro/base/error.hpp"

namespace veltaro::shell {

inline constexpr std::array<std::string_view, 2> kRemoteInspectorVariables = {
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes every variable of kRemoteInspectorVariables from the process's
// environment (and so from every process it starts). Changing the
// environment is not thread-safe: call it first thing in main, before any
// thread (GLib's, WebKit's, the logger's) exists. Fails with "removing
// {name} from the environment: {system error}".
Result<void> remove_remote_inspector_variables();

}  // namespace veltaro::shell
