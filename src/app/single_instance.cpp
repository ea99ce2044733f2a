#include "app/single_instance.hpp"

#include <gio/gio.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace mirrowdale::app {

namespace {

// The reply codes of the bus's RequestName.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

// How long a later start waits for a first instance that owns the name but is still starting.
constexpr auto kReadyWait = std::chrono::seconds(10);
constexpr auto kReadyPoll = std::chrono::milliseconds(10);

// The object path an application of this id exports its interfaces at.
std::string object_path(std::string_view id) {
    std::string path = "/";
    for (char c : id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

enum class Owner { Ready, Starting, Gone };

// Whether the owner of `id` already answers the command-line hand-over on its object.
Owner owner_state(GDBusConnection* bus, const std::string& id, const std::string& path) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, id.c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable",
                                                  "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    if (reply == nullptr) {
        const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_clear_error(&error);
        return gone ? Owner::Gone : Owner::Starting;
    }
    const gchar* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    const bool ready =
        xml != nullptr && std::string_view(xml).find("\"org.gtk.Application\"") != std::string_view::npos;
    g_variant_unref(reply);
    return ready ? Owner::Ready : Owner::Starting;
}

}  // namespace

InstanceClaim claim_single_instance(const std::string& application_id) {
    if (!g_application_id_is_valid(application_id.c_str())) return InstanceClaim::Undecided;
    GError* error = nullptr;
    // The shell's application uses this same shared connection; it is never released, so the
    // name stays with the process.
    static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus == nullptr) return InstanceClaim::Undecided;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", application_id.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
        g_clear_error(&error);
        return InstanceClaim::Undecided;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code == kPrimaryOwner || code == kAlreadyOwner) return InstanceClaim::First;
    if (code != kExists) return InstanceClaim::Undecided;
    // The first instance takes the name before its application exports the hand-over, so a start
    // in between waits for that rather than finding nobody to hand its command line to.
    const auto path = object_path(application_id);
    const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
    for (;;) {
        switch (owner_state(bus, application_id, path)) {
            case Owner::Ready:
                return InstanceClaim::Taken;
            case Owner::Gone:
                return InstanceClaim::Undecided;
            case Owner::Starting:
                break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return InstanceClaim::Taken;
        std::this_thread::sleep_for(kReadyPoll);
    }
}

}  // namespace mirrowdale::app
