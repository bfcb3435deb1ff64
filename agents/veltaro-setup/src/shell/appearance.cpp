/*
 * Reads the desktop's colour-scheme preference from the settings portal over the session bus and
 * follows its later changes. read_color_scheme makes a blocking ReadOne call and, if the portal
 * does not know that method, falls back to Read. Both the read replies and the values carried by
 * signals go through prefers_dark, which strips the wrapping around the number. watch_color_scheme
 * subscribes to SettingChanged and gives the subscription a heap-held Watch that carries the
 * caller's callback.
 */
#include "shell/appearance.hpp"

#include <string_view>

#include "veltaro/base/log.hpp"

namespace veltaro::shell {

namespace {

// The target under which this file logs.
constexpr std::string_view kTarget = "veltaro_setup::appearance";
constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kNamespace[] = "org.freedesktop.appearance";
constexpr char kKey[] = "color-scheme";

// The most variants and one-value tuples read around the number.
constexpr int kMaxWrapping = 8;

// Callback holder passed as the subscription's user data; the handler reads `apply` from it.
struct Watch {
    std::function<void(bool)> apply;
};

// Synchronous call with the namespace and key as arguments. A reply that is not of type "(v)"
// counts as an error. The result is null with `error` set on any failure.
GVariant* call_settings(GDBusConnection* bus, const char* method, int timeout_ms, GError** error) {
    return g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, error);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer user_data) {
    // The shape is checked first so that g_variant_get below only ever meets "(ssv)" parameters;
    // the strings are borrowed from `parameters`, while `value` is an owned reference.
    auto* watch = static_cast<Watch*>(user_data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // Changes to other keys are ignored, and so is a value that holds no unsigned 32-bit number:
    // `apply` is not called.
    if (std::string_view(name_space) == kNamespace && std::string_view(key) == kKey) {
        if (auto dark = prefers_dark(value))
            watch->apply(*dark);
    }
}

}  // namespace

std::optional<bool> prefers_dark(GVariant* value) {
    if (value == nullptr)
        return std::nullopt;
    // Unwrap one-value tuples and variants until the number shows.
    g_autoptr(GVariant) current = g_variant_ref(value);
    // At most kMaxWrapping steps; anything nested deeper stops on a wrapper and so yields nullopt.
    for (int depth = 0; depth < kMaxWrapping; ++depth) {
        GVariant* inner = nullptr;
        if (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
            inner = g_variant_get_variant(current);
        } else if (g_variant_is_of_type(current, G_VARIANT_TYPE_TUPLE) &&
                   g_variant_n_children(current) == 1) {
            inner = g_variant_get_child_value(current, 0);
        } else {
            break;
        }
        // Both getters return new references, so each step releases the outer value and keeps only
        // the inner one.
        g_variant_unref(current);
        current = inner;
    }
    if (!g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32))
        return std::nullopt;
    return g_variant_get_uint32(current) == 1;
}

std::optional<bool> read_color_scheme(GDBusConnection* bus, int timeout_ms) {
    if (bus == nullptr)
        return std::nullopt;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = call_settings(bus, "ReadOne", timeout_ms, &error);
    // Only an unknown-method error leads to a retry; a timeout or a missing portal goes straight
    // to the failure path.
    if (reply == nullptr && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        // An older portal: Read answers the value wrapped in one more variant.
        g_clear_error(&error);
        reply = call_settings(bus, "Read", timeout_ms, &error);
    }
    if (reply == nullptr) {
        // Logged at debug level only; the caller receives nullopt and keeps its own default.
        log::debug(kTarget, "colour scheme not read from the desktop settings portal",
                   {{"error", error != nullptr ? error->message : ""}});
        return std::nullopt;
    }
    // The reply's "(v)" tuple is one of the wrappers that prefers_dark strips.
    return prefers_dark(reply);
}

void watch_color_scheme(GDBusConnection* bus, std::function<void(bool dark)> apply) {
    if (bus == nullptr)
        return;
    // Lives as long as the process, like the subscription, which is never
    // removed: the preference is followed until the end.
    auto* watch = new Watch{std::move(apply)};
    // The match is narrowed by sender, interface, member and path, and by the first argument equal
    // to the appearance namespace; no destroy function is given, so `watch` is never freed.
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath,
                                       kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
                                       watch, nullptr);
}

}  // namespace veltaro::shell
