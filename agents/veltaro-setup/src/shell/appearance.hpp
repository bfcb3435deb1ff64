#pragma once
// The desktop's light or dark preference, from the desktop settings portal.
//
// The portal (bus name "org.freedesktop.portal.Desktop", object
// "/org/freedesktop/portal/desktop", interface
// "org.freedesktop.portal.Settings") holds the key "color-scheme" in the
// namespace "org.freedesktop.appearance": 0 no preference, 1 prefers dark,
// 2 prefers light. It is read once with ReadOne (or, from an older portal,
// Read, which wraps the value in one more variant) and followed through the
// SettingChanged signal. Without a portal the preference stays light.

#include <gio/gio.h>

#include <functional>
#include <optional>

namespace veltaro::shell {

// True for "prefers dark", false for any other scheme; nullopt when
// `value` (any nesting of variants around it) holds no unsigned 32-bit
// number.
std::optional<bool> prefers_dark(GVariant* value);

// Reads the preference from the portal on `bus` (waiting at most
// `timeout_ms`): true for dark; nullopt when there is no portal or it holds
// no usable value.
std::optional<bool> read_color_scheme(GDBusConnection* bus, int timeout_ms);

// Calls `apply` on the GUI thread with every later change of the
// preference that the portal signals.
void watch_color_scheme(GDBusConnection* bus, std::function<void(bool dark)> apply);

}  // namespace veltaro::shell
