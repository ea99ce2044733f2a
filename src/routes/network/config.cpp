// GET and POST /api/network and POST /api/network/test-port: the host's remote-access choices
// in the `network` section of settings.json.  Nothing is kept in memory: every request reads the
// file anew, and a change takes effect as the section's readers next look (the listening
// address only when the server next starts, hence `restart_required`).

#include "routes/network/handlers.hpp"
#include "routes/prelude.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "db/settings_store.hpp"
#include "server/joined_response.hpp"
#include "server/local_ip.hpp"
#include "services/upnp/port_mappings.hpp"

namespace mirrowdale::routes::network {
namespace {

// `update_blocking` walks this same field list, so a field added here is stored without further
// code. Give it a default in `network_defaults` too, or it is missing from the settings until
// someone sets it.
const util::Record NETWORK_CONFIG_UPDATE{"NetworkConfigUpdate",
                                         {{"local_network_enabled", FieldKind::Boolean, Presence::Optional},
                                          {"public_network_enabled", FieldKind::Boolean, Presence::Optional},
                                          {"local_port", FieldKind::Integer, Presence::Optional},
                                          {"public_port", FieldKind::Integer, Presence::Optional},
                                          {"auth_required_level", FieldKind::String, Presence::Optional},
                                          {"upnp_enabled", FieldKind::Boolean, Presence::Optional},
                                          {"allow_settings_local_network", FieldKind::Boolean, Presence::Optional}}};
const util::Record PORT_TEST_REQUEST{"PortTestRequest", {{"port", FieldKind::Integer}}};

// The refusal text in `update_blocking` spells out these four words by hand; change both together.
constexpr std::array<std::string_view, 4> kAuthLevels = {"none", "public", "local_network", "always"};

json network_defaults() {
    return json{{"local_network_enabled", false},
                {"public_network_enabled", false},
                {"local_port", 8790},
                {"public_port", 8791},
                {"auth_required_level", "local_network"},
                {"upnp_enabled", false},
                {"allow_settings_local_network", false}};
}

// Missing, null and non-boolean values all count as false, so the text "true" in a hand-edited
// file switches nothing on.
bool is_true(const json& section, const char* key) {
    auto it = section.find(key);
    return it != section.end() && it->is_boolean() && it->get<bool>();
}

// Takes 0 to 65535 and refuses 65536, -1, null and 80.0. An unsigned number too large for int64
// turns negative in the conversion and is refused as well.
bool in_port_range(const json& value) {
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
}

// Merges the changes into the current section and saves the whole file. Runs on the blocking pool,
// since it waits for a lock and does file work.
ApiResult<json> update_blocking(const state::AppState& state, const json& changes) {
    // Held until the return, across both reads and the save. Without it, two updates at once could
    // each start from the old file and the later save would drop the earlier one's change.
    auto lock = db::settings::lock_settings_file();
    // Starts from the defaults with the stored values on top, so the first save writes out the
    // defaults as well.
    json section = load_network_settings(state->data_dir);
    for (const auto& field : NETWORK_CONFIG_UPDATE.fields) {
        auto it = changes.find(std::string(field.name));
        // Absent and null both mean "leave as it is": {"local_port": 9000} changes that port and
        // nothing else.
        if (it == changes.end() || it->is_null()) continue;
        section[std::string(field.name)] = *it;
    }
    // The merge above touched only the local copy, so a refusal here leaves the file as it was.
    if (auto level = changes.find("auth_required_level"); level != changes.end() && level->is_string()) {
        const auto text = level->get<std::string>();
        if (std::find(kAuthLevels.begin(), kAuthLevels.end(), text) == kAuthLevels.end()) {
            return std::unexpected(ApiError::bad_request(fmt::format(
                "Invalid auth_required_level: {}. Must be one of: {}", text, "none, public, local_network, always")));
        }
    }
    // The whole file is read so that its other sections survive the save.
    json file = db::settings::read_settings_file(state->data_dir);
    // `load_network_settings` quietly gives defaults for such a file, but saving must not replace
    // its content, so the update stops here.
    if (!file.is_object()) return std::unexpected(ApiError::internal("Settings file is not a JSON object"));
    file["network"] = section;
    if (auto saved = db::settings::save_settings_file(state->data_dir, file); !saved) {
        return std::unexpected(ApiError::internal(fmt::format("IO error: {}", saved.error())));
    }
    return json{{"restart_required", true}, {"settings", section}, {"success", true}};
}

// Finds out by doing it: binds and listens on the port on all IPv4 addresses, then closes the
// socket at once. The answer holds for that moment only. On Linux a port in use gives "Address
// already in use (os error 98)".
json test_port_blocking(std::int64_t port) {
    auto failure = [port](int err) {
        return json{
            {"available", false}, {"error", fmt::format("{} (os error {})", std::strerror(err), err)}, {"port", port}};
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure(errno);
    // Lets the bind succeed when only old connections in TIME_WAIT remain on the port, which would
    // otherwise make it look taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The cast loses nothing because `test_port` has checked the range; unchecked, 65616 would
    // wrap to 80. Port 0 lets the system pick a free port.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    int err = 0;
    // `listen` runs only if `bind` succeeded, so `errno` belongs to the call that failed. It is
    // saved here because `close` may overwrite it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) err = errno;
    ::close(fd);
    if (err) return failure(err);
    return json{{"available", true}, {"error", nullptr}, {"port", port}};
}

}  // namespace

json load_network_settings(const std::filesystem::path& data_dir) {
    json section = network_defaults();
    json file = db::settings::read_settings_file(data_dir);
    if (!file.is_object()) return section;
    auto stored = file.find("network");
    if (stored == file.end() || !stored->is_object()) return section;
    // Stored values win whatever their type, and keys without a default are kept, so readers must
    // check types themselves, as `is_true` does.
    for (const auto& [key, value] : stored->items()) section[key] = value;
    return section;
}

std::uint64_t advertised_port(const state::AppState& state) {
    // The stored `local_port` is what the user asked for, not necessarily what this process is
    // listening on: a link built from it would lead nowhere.
    const auto bound = state->bound_port.load();
    // A `bound_port` of 0 means none has been recorded, and the configured port is used instead.
    return bound ? bound : state->port;
}

asio::awaitable<http::Response> get_network_config(http::Request&, state::AppState& state) {
    auto work = [state]() -> ApiResult<json> {
        json section = load_network_settings(state->data_dir);
        auto ip = server::detect_local_ip();
        json local_url = nullptr;
        // A link needs both a detected address and local access switched on; otherwise `local_url`
        // stays null.
        if (ip && is_true(section, "local_network_enabled")) {
            local_url = fmt::format("http://{}:{}", *ip, advertised_port(state));
        }
        // No gateway is asked here: with UPnP on the status is a fixed object, with it off it is
        // null.
        json upnp =
            is_true(section, "upnp_enabled") ? json{{"external_ip", nullptr}, {"gateway_found", false}} : json(nullptr);
        json all = json::array();
        if (auto again = server::detect_local_ip()) all.push_back(*again);
        return json{{"all_local_ips", std::move(all)},   {"local_ip", ip ? json(*ip) : json(nullptr)},
                    {"local_url", std::move(local_url)}, {"public_url", nullptr},
                    {"settings", std::move(section)},    {"upnp_status", std::move(upnp)}};
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> update_network_config(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, NETWORK_CONFIG_UPDATE);
    if (!body) co_return std::move(body.error());
    // The record only asks for an integer, so the range is checked here, before the job takes the
    // settings lock.
    for (const char* port : {"local_port", "public_port"}) {
        if (auto it = body->find(port); it != body->end() && !in_port_range(*it)) {
            co_return server::plain_refusal(422, fmt::format("Failed to deserialize the JSON body into the target "
                                                             "type: {}: number out of range",
                                                             port));
        }
    }
    auto work = [state, changes = std::move(*body)] {
        // The settings lock is released once this returns, so the mappings are removed outside it.
        // That happens after any successful save that leaves UPnP off, even if it was off before,
        // and not when the save failed.
        auto updated = update_blocking(state, changes);
        // Turning UPnP off takes back the mappings this server made.
        if (updated && !is_true((*updated)["settings"], "upnp_enabled")) state->port_mappings->remove_all();
        return updated;
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> test_port(http::Request& req, state::AppState&) {
    auto body = server::read_json_body(req, PORT_TEST_REQUEST);
    if (!body) co_return std::move(body.error());
    // Has to come before the job, which narrows the port to 16 bits.
    if (!in_port_range((*body)["port"])) {
        co_return server::plain_refusal(422,
                                        "Failed to deserialize the JSON body into the target type: port: number "
                                        "out of range");
    }
    auto work = [port = (*body)["port"].get<std::int64_t>()]() -> ApiResult<json> { return test_port_blocking(port); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::network
