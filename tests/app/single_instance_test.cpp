/*
 * These tests run claim_single_instance against a real D-Bus session bus and compare its answer
 * with what another process on the bus is doing. The claim is given only a name, so the bus
 * reaches it through the DBUS_SESSION_BUS_ADDRESS variable, which a bus object shared by the
 * fixture's tests sets when it has to start its own daemon. A second connection plays the other
 * process: it takes the name first and, after a chosen delay, answers the application interface
 * from its own thread.
 */
#include "app/single_instance.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace mirrowdale::app {
namespace {

constexpr const char* kApplicationXml =
    "<node><interface name='org.gtk.Application'>"
    "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "</interface></node>";

// A session bus for the test: the one of the environment, else a private dbus-daemon that the
// test starts and ends.
class SessionBus {
public:
    SessionBus() {
        // A bus already named in the environment is used as it is, and pid_ stays 0 so the
        // destructor does not end it. A variable that is set but empty counts as unset.
        if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
            address_ = address;
            return;
        }
        // The daemon prints its address first and its pid second, so the two reads below must keep
        // that order. With --fork the foreground process exits once the daemon runs, so pclose
        // does not wait for the daemon's whole life.
        FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (out == nullptr) return;
        char line[512];
        if (std::fgets(line, sizeof line, out) != nullptr) address_ = std::string(line, std::strcspn(line, "\n"));
        if (std::fgets(line, sizeof line, out) != nullptr) pid_ = std::atoi(line);
        ::pclose(out);
        // Code that looks up the session bus in the environment now lands on the private daemon
        // too.
        if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~SessionBus() {
        // pid_ is 0 when no daemon was started or its pid could not be read. kill(0, ...) would
        // signal the test's own process group, hence the bound.
        if (pid_ > 1) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    std::string address_;
    pid_t pid_ = 0;
};

// Another process's application on the bus: a connection of its own that owns `name` and, from
// `export_after` on, serves the application interface at its object path (never, when empty).
class OtherInstance {
public:
    OtherInstance(const std::string& address, const std::string& name,
                  std::optional<std::chrono::milliseconds> export_after)
        : name_(name) {
        // A private connection is opened here because g_bus_get would hand out one shared by the
        // whole process, and the name would then not belong to somebody else. The message bus flag
        // makes GDBus say Hello, without which the bus accepts no other call.
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) return;
        // The call is synchronous, so the bus has handled the request before the constructor
        // returns and before a test makes its own claim.
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) g_variant_unref(reply);
        if (!export_after) return;
        serving_ = std::thread([this, delay = *export_after] {
            GMainContext* context = g_main_context_new();
            // GDBus delivers calls for an object to the thread-default context of the thread that
            // registered it. The context must therefore be pushed before the registration, and
            // this same thread must iterate it.
            g_main_context_push_thread_default(context);
            std::this_thread::sleep_for(delay);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kApplicationXml, nullptr);
            std::string path = "/" + name_;
            // The object path is the name with slashes for dots: "com.mirrowdale.test.claim42x1"
            // becomes "/com/mirrowdale/test/claim42x1".
            for (char& c : path) c = c == '.' ? '/' : c;
            // Set before the registration: a claimant may get its answer the moment the object
            // exists, and the test then expects to read true.
            exported_ = true;
            g_dbus_connection_register_object(bus_, path.c_str(), node->interfaces[0], &kVtable, nullptr, nullptr,
                                              nullptr);
            // Polling without blocking lets the loop notice stop_ within a few milliseconds, with
            // no need to wake the context from outside.
            while (!stop_)
                g_main_context_iteration(context, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(2));
            g_dbus_node_info_unref(node);
            g_main_context_pop_thread_default(context);
            g_main_context_unref(context);
        });
    }
    ~OtherInstance() {
        // The thread uses bus_, so it is stopped and joined before the connection is closed and
        // released. After quit() the second close only reports a closed connection, which is
        // ignored.
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        if (bus_ != nullptr) {
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
        }
    }
    // Leaves the bus, as a start that fails before its application is up does.
    void quit() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        // Closing the connection makes the bus release the name. The reference is kept for the
        // destructor, and bus_ must not be null here.
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    }
    bool connected() const { return bus_ != nullptr; }
    bool exported() const { return exported_; }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static constexpr GDBusInterfaceVTable kVtable{on_call, nullptr, nullptr, {}};

    std::string name_;
    GDBusConnection* bus_ = nullptr;
    std::thread serving_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> exported_{false};
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override {
        if (bus_.address().empty()) GTEST_SKIP() << "no session bus and no dbus-daemon to start one";
    }
    static std::string fresh_name() {
        static int n = 0;
        // The pid keeps parallel runs on a shared bus apart and the counter keeps tests apart. The
        // "x" stops pid 1 with count 23 from colliding with pid 12 with count 3.
        return "com.mirrowdale.test.claim" + std::to_string(::getpid()) + "x" + std::to_string(++n);
    }
    static inline SessionBus bus_;
};

TEST_F(SingleInstance, AFreeNameIsOursAndStaysOursWhenTheShellRegistersIt) {
    const auto name = fresh_name();
    EXPECT_EQ(claim_single_instance(name), InstanceClaim::First);
    // The shell's application asks again on the same connection: still the first instance.
    EXPECT_EQ(claim_single_instance(name), InstanceClaim::First);
}

TEST_F(SingleInstance, ALaterStartWaitsUntilTheFirstOnesApplicationAnswers) {
    for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
        const auto name = fresh_name();
        OtherInstance first(bus_.address(), name, delay);
        ASSERT_TRUE(first.connected());
        EXPECT_EQ(claim_single_instance(name), InstanceClaim::Taken) << delay.count();
        // Taken alone could come from the name merely being owned; this shows the claim returned
        // only after the other side had begun to export its application.
        EXPECT_TRUE(first.exported()) << delay.count();
    }
}

TEST_F(SingleInstance, AFirstStartThatGoesAwayBeforeItsApplicationIsUpLeavesTheDecisionToTheShell) {
    const auto name = fresh_name();
    OtherInstance first(bus_.address(), name, std::nullopt);
    ASSERT_TRUE(first.connected());
    std::thread leave([&first] {
        // The pause leaves time for the claim to find the name owned and start waiting before the
        // owner disappears.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.quit();
    });
    EXPECT_EQ(claim_single_instance(name), InstanceClaim::Undecided);
    leave.join();
}

TEST(SingleInstanceName, AnInvalidApplicationIdDecidesNothing) {
    EXPECT_EQ(claim_single_instance("not an id"), InstanceClaim::Undecided);
}

}  // namespace
}  // namespace mirrowdale::app
