// A stand-in for the desktop settings portal on a test's private session
// bus: owns "org.freedesktop.portal.Desktop" and serves, at
// "/org/freedesktop/portal/desktop", the interface
// "org.freedesktop.portal.Settings" with ReadOne and Read (the older form,
// whose value is wrapped in one more variant) for the key "color-scheme" of
// the namespace "org.freedesktop.appearance". Any other key is answered with
// the portal's "not found" error.
//
// A test changes the scheme through the extra interface
// "example.veltaro.FakePortal" (method SetColorScheme(u)); the portal then
// emits SettingChanged as the real one does.
//
//   veltaro_fake_portal ADDRESS SCHEME     (SCHEME: 0, 1 dark, 2 light)

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.freedesktop.portal.Settings'>"
    "    <method name='ReadOne'>"
    "      <arg type='s' name='namespace' direction='in'/>"
    "      <arg type='s' name='key' direction='in'/>"
    "      <arg type='v' name='value' direction='out'/>"
    "    </method>"
    "    <method name='Read'>"
    "      <arg type='s' name='namespace' direction='in'/>"
    "      <arg type='s' name='key' direction='in'/>"
    "      <arg type='v' name='value' direction='out'/>"
    "    </method>"
    "    <signal name='SettingChanged'>"
    "      <arg type='s' name='namespace'/>"
    "      <arg type='s' name='key'/>"
    "      <arg type='v' name='value'/>"
    "    </signal>"
    "  </interface>"
    "  <interface name='example.veltaro.FakePortal'>"
    "    <method name='SetColorScheme'>"
    "      <arg type='u' name='scheme' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

guint32 g_scheme = 0;

void on_call(GDBusConnection* bus, const gchar*, const gchar* path, const gchar* interface,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
    std::string name = method;
    if (std::string(interface) == "example.veltaro.FakePortal" && name == "SetColorScheme") {
        g_variant_get(parameters, "(u)", &g_scheme);
        g_dbus_connection_emit_signal(bus, nullptr, path, "org.freedesktop.portal.Settings",
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance",
                                                    "color-scheme", g_variant_new_uint32(g_scheme)),
                                      nullptr);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (std::string(name_space) != "org.freedesktop.appearance" ||
        std::string(key) != "color-scheme") {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        return;
    }
    GVariant* value = g_variant_new_uint32(g_scheme);
    if (name == "Read")
        value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS SCHEME\n", argv[0]);
        return 2;
    }
    g_scheme = static_cast<guint32>(std::strtoul(argv[2], nullptr, 10));
    g_autoptr(GError) error = nullptr;
    // Held until the process ends: the portal serves on it.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        argv[1],
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    g_autoptr(GDBusNodeInfo) node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) {
        std::fprintf(stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    for (int i = 0; node->interfaces[i] != nullptr; ++i) {
        if (g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                              node->interfaces[i], &kVTable, nullptr, nullptr,
                                              &error) == 0) {
            std::fprintf(stderr, "fake portal: %s\n", error->message);
            return 1;
        }
    }
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
