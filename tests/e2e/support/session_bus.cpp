/*
 * Starts a dbus-daemon from a config written into the test's folder, reads the bus address it
 * prints back through a pipe, and keeps that daemon as a child for the bus's lifetime. The test's
 * own connection is opened on first use from that address, and the destructor closes it when it
 * was opened. wait_for_owner goes through that connection, polling the bus daemon's NameHasOwner
 * until the name is owned or the time runs out.
 */
#include "support/session_bus.hpp"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace veltaro::e2e {

SessionBus::SessionBus(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto config = folder / "bus.conf";
    // The policy lets any connection own any name and send to any destination, so both the fake
    // portal and the program can claim their names on this bus.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << folder.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe for dbus-daemon");
    ChildOptions options;
    // --print-address=3 makes the daemon write its address as one line on descriptor 3, and the
    // pipe's write end is handed to the child through pass_fd.
    options.argv = {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork",
                    "--print-address=3"};
    options.env = {"PATH=/usr/bin:/bin"};
    options.pass_fd = fds[1];
    // Once the child holds the write end, the parent closes its own copy so that only the daemon
    // writes into the pipe.
    daemon_ = Child(options);
    ::close(fds[1]);
    try {
        // Waits at most 60 s for the address line; on a failure the read end is closed before the
        // error is rethrown.
        address_ = read_line(fds[0], std::chrono::seconds(60));
    } catch (...) {
        ::close(fds[0]);
        throw;
    }
    ::close(fds[0]);
}

SessionBus::~SessionBus() {
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

GDBusConnection* SessionBus::connection() {
    if (connection_ == nullptr) {
        g_autoptr(GError) error = nullptr;
        // The client flags make it authenticate and register as a bus connection, so it can call
        // the bus daemon itself.
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (connection_ == nullptr)
            throw std::runtime_error(std::string("connecting to the test bus: ") + error->message);
    }
    return connection_;
}

bool SessionBus::wait_for_owner(const std::string& name, std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Each call waits at most 1000 ms; a failed call leaves reply null and counts as not
        // owned, and the loop sleeps 10 ms before asking again until the deadline.
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (reply != nullptr) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            if (owned)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace veltaro::e2e
