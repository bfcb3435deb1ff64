#include "shell/single_instance.hpp"

#include <fmt/core.h>
#include <gio/gio.h>

#include <memory>

#include "veltaro/base/log.hpp"

namespace veltaro::shell {

namespace {

constexpr std::string_view kTarget = "veltaro_setup::single_instance";

// RequestName's flag and the two of its answers that make this process the
// owner (DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER, _ALREADY_OWNER).
constexpr guint32 kDoNotQueue = G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// How long a second launch waits for the owner to take its hand-over.
constexpr int kHandOverTimeoutMs = 5000;

// The interface as the bus describes it, built from its names.
std::string introspection_xml() {
    return fmt::format(
        "<node>"
        "  <interface name='{}'>"
        "    <method name='{}'>"
        "      <arg type='as' name='argv' direction='in'/>"
        "      <arg type='s' name='cwd' direction='in'/>"
        "    </method>"
        "  </interface>"
        "</node>",
        kSingleInstanceInterface, kExecuteCallback);
}

struct Served {
    LaunchReceiver callback;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* served = static_cast<Served*>(user_data);
    if (std::string_view(method) != kExecuteCallback) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
        return;
    }
    std::vector<std::string> args;
    g_autoptr(GVariantIter) iter = nullptr;
    const gchar* folder = nullptr;
    g_variant_get(parameters, "(as&s)", &iter, &folder);
    const gchar* arg = nullptr;
    while (g_variant_iter_loop(iter, "&s", &arg))
        args.emplace_back(arg);
    std::string cwd = folder != nullptr ? folder : "";
    // Answer first: the second process only waits for the hand-over.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (served->callback)
        served->callback(std::move(args), std::move(cwd));
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

std::string working_folder() {
    g_autofree gchar* cwd = g_get_current_dir();
    return cwd != nullptr && g_utf8_validate(cwd, -1, nullptr) ? cwd : "";
}

void hand_over(GDBusConnection* bus, const std::string& bus_name, const std::string& path,
               const std::vector<std::string>& args) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
    for (const auto& arg : args) {
        // The bus carries UTF-8 only; an argument that isn't is sent repaired.
        g_autofree gchar* valid = g_utf8_make_valid(arg.c_str(), static_cast<gssize>(arg.size()));
        g_variant_builder_add(&list, "s", valid);
    }
    std::string cwd = working_folder();
    // Whatever the owner answers, this process ends; a failure is only
    // noted.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, bus_name.c_str(), path.c_str(), std::string(kSingleInstanceInterface).c_str(),
        std::string(kExecuteCallback).c_str(), g_variant_new("(ass)", &list, cwd.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kHandOverTimeoutMs, nullptr, &error);
    if (reply == nullptr)
        log::debug(kTarget, "launch not handed over", {{"error", error->message}});
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
    return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view bus_name) {
    const bool rooted = !bus_name.empty() && bus_name.front() == '/';
    std::string path(bus_name.size() + (rooted ? 0 : 1), '/');
    std::size_t at = rooted ? 0 : 1;
    for (char c : bus_name)
        path[at++] = c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

InstanceClaim claim_single_instance(const std::string& bus_name,
                                    const std::vector<std::string>& args,
                                    LaunchReceiver on_second_launch) {
    g_autoptr(GError) error = nullptr;
    // The connection is kept (never unreferenced): the object it serves
    // answers until the process ends.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        log::debug(kTarget, "no session bus; running without the single-instance guard",
                   {{"error", error != nullptr ? error->message : ""}});
        return InstanceClaim::NoBus;
    }

    const std::string path = single_instance_object_path(bus_name);
    // Served before the name is owned, so a call that arrives the moment
    // the name is taken finds the object. The registration holds its own
    // reference to the interface description.
    g_autoptr(GDBusNodeInfo) node =
        g_dbus_node_info_new_for_xml(introspection_xml().c_str(), &error);
    if (node == nullptr) {
        log::debug(kTarget, "single-instance interface not described", {{"error", error->message}});
        return InstanceClaim::NoBus;
    }
    // Ours until the name is owned, then kept until the process ends. Method
    // calls reach it on this thread's main context, which checks the
    // registration first: once unregistered here, nothing reaches it.
    auto served = std::make_unique<Served>(Served{std::move(on_second_launch)});
    guint registration = g_dbus_connection_register_object(bus, path.c_str(), node->interfaces[0],
                                                           &kVTable, served.get(), nullptr, &error);
    if (registration == 0) {
        log::debug(kTarget, "single-instance object not served", {{"error", error->message}});
        return InstanceClaim::NoBus;
    }

    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        log::debug(kTarget, "single-instance name not requested", {{"error", error->message}});
        g_dbus_connection_unregister_object(bus, registration);
        return InstanceClaim::NoBus;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        (void)served.release();  // serves until the process ends
        return InstanceClaim::First;
    }

    g_dbus_connection_unregister_object(bus, registration);
    hand_over(bus, bus_name, path, args);
    return InstanceClaim::HandedOver;
}

}  // namespace veltaro::shell
