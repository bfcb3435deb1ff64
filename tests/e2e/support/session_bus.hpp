#pragma once
// A private D-Bus session bus for one test: its own dbus-daemon listening
// in a private folder, with no service activation (nothing on the machine
// is started on demand), and the calls a test makes on it.

#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child.hpp"

namespace veltaro::e2e {

class SessionBus {
  public:
    explicit SessionBus(const std::filesystem::path& folder);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // The address for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }

    // True once some connection owns `name` (polled until `timeout`).
    bool wait_for_owner(const std::string& name, std::chrono::milliseconds timeout);

    // A connection of the test's own to the bus.
    GDBusConnection* connection();

  private:
    Child daemon_;
    std::string address_;
    GDBusConnection* connection_ = nullptr;
};

}  // namespace veltaro::e2e
