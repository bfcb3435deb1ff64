// The single-instance facility: its bus name and object path, and what a
// claim keeps of the receiver of later launches.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/single_instance.hpp"
#include "veltaro/base/process.hpp"
#include "veltaro/testing/scoped_env.hpp"

namespace veltaro::shell {
namespace {

TEST(SingleInstanceBusName, IsTheIdentifierFollowedBySingleInstance) {
    EXPECT_EQ(single_instance_bus_name(kAppIdentifier), "example.veltaro.setup.SingleInstance");
}

TEST(SingleInstanceObjectPath, DotsBecomeSlashesAndDashesUnderscores) {
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"example.veltaro.setup.SingleInstance", "/example/veltaro/setup/SingleInstance"},
        {"example.veltaro-setup.SingleInstance", "/example/veltaro_setup/SingleInstance"},
        {"/already.rooted", "/already/rooted"},
        {"plain", "/plain"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(single_instance_object_path(c.name), c.path) << c.name;
}

// A session bus of the test's own: a dbus-daemon with the session bus's
// settings, named by DBUS_SESSION_BUS_ADDRESS while the test runs, ended
// with it.
class PrivateSessionBus {
  public:
    PrivateSessionBus() {
        // Forked, it prints its address and its process id once it listens.
        auto started = process::run_captured(
            "dbus-daemon", {"--session", "--fork", "--print-address=1", "--print-pid=1"});
        if (!started || !started->status.success())
            throw std::runtime_error("dbus-daemon did not start");
        const std::string& out = started->out;
        const auto line = out.find('\n');
        address_ = out.substr(0, line);
        pid_ = std::stoi(out.substr(line + 1));
        env_.set("DBUS_SESSION_BUS_ADDRESS", address_);
    }
    ~PrivateSessionBus() { ::kill(pid_, SIGTERM); }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    // A connection of its own to the bus, as another process would have.
    GDBusConnection* other_connection() const {
        const auto flags =
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        return g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr,
                                                      nullptr);
    }

  private:
    testing::ScopedEnv env_;
    std::string address_;
    int pid_ = 0;
};

// A receiver that holds `alive` as long as it exists.
LaunchReceiver receiver_holding(const std::shared_ptr<int>& alive) {
    return [alive](std::vector<std::string>, std::string) {};
}

TEST(SingleInstanceClaim, KeepsTheLaunchReceiverOnlyWhileItServes) {
    PrivateSessionBus bus;

    // The first claim owns the name and serves: its receiver stays.
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> first_held = first;
    EXPECT_EQ(claim_single_instance("test.veltaro.First.SingleInstance", {},
                                    receiver_holding(std::exchange(first, nullptr))),
              InstanceClaim::First);
    EXPECT_FALSE(first_held.expired()) << "the serving object's receiver was released";

    // A claim whose object can't be served (the path is taken already on
    // this connection) runs without the guard and lets its receiver go.
    auto unserved = std::make_shared<int>(2);
    std::weak_ptr<int> unserved_held = unserved;
    EXPECT_EQ(claim_single_instance("test.veltaro.First.SingleInstance", {},
                                    receiver_holding(std::exchange(unserved, nullptr))),
              InstanceClaim::NoBus);
    EXPECT_TRUE(unserved_held.expired()) << "the receiver of an object never served leaked";

    // A name another process owns: the launch is handed over, and the
    // receiver goes with the object it no longer serves.
    g_autoptr(GDBusConnection) owner = bus.other_connection();
    ASSERT_NE(owner, nullptr);
    g_autoptr(GVariant) owned = g_dbus_connection_call_sync(
        owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName",
        g_variant_new("(su)", "test.veltaro.Taken.SingleInstance",
                      static_cast<guint32>(G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE)),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    auto handed = std::make_shared<int>(3);
    std::weak_ptr<int> handed_held = handed;
    EXPECT_EQ(claim_single_instance("test.veltaro.Taken.SingleInstance", {"--again"},
                                    receiver_holding(std::exchange(handed, nullptr))),
              InstanceClaim::HandedOver);
    EXPECT_TRUE(handed_held.expired()) << "the receiver of a handed-over claim leaked";
}

}  // namespace
}  // namespace veltaro::shell
