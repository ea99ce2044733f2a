// The UPnP routes under /api/network/upnp: find the gateway, map this desktop's port on it,
// remove a mapping, list the gateway's mappings and read its external address.  Each request does
// its own search.  A mapping is only made while `upnp_enabled` is on; it gets a finite lease that
// the process renews, and it is removed again when UPnP is turned off or the process shuts down.

#include "routes/network/handlers.hpp"
#include "routes/prelude.hpp"

#include <boost/asio/ip/address.hpp>

#include "server/joined_response.hpp"
#include "server/local_ip.hpp"
#include "services/upnp/gateway_client.hpp"
#include "services/upnp/port_mappings.hpp"

namespace mirrowdale::routes::network {
namespace {

namespace upnp = services::upnp;

// A gateway's index is a 16-bit number: the listing reads no further.
constexpr std::uint32_t kMaxListedEntries = 65'536;

// Only external_port is required. The handler treats an optional field sent as null like one left
// out.
const util::Record UPNP_PORT_REQUEST{"UPnPPortRequest",
                                     {{"external_port", FieldKind::Integer},
                                      {"internal_port", FieldKind::Integer, Presence::Optional},
                                      {"protocol", FieldKind::String, Presence::Optional},
                                      {"description", FieldKind::String, Presence::Optional}}};

// Loads the section anew on each call instead of keeping a copy, so a changed setting counts from
// the next request. A missing or non-boolean value means off.
bool upnp_enabled(const state::AppState& state) {
    auto section = load_network_settings(state->data_dir);
    auto it = section.find("upnp_enabled");
    return it != section.end() && it->is_boolean() && it->get<bool>();
}

// Changes only the bytes a to z, whatever the locale: "udp" becomes "UDP", and digits or UTF-8
// bytes pass through as they are.
std::string ascii_upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Runs on the blocking pool, since it reads settings and waits for the gateway. Each step returns
// its own error, and nothing is recorded until the gateway has accepted the mapping. The caller
// has already checked the ports and upper-cased the protocol.
ApiResult<json> open_port_blocking(const state::AppState& state, std::uint16_t external, std::uint16_t internal,
                                   std::string protocol, std::string description) {
    // Comes first so that no search goes out on the network while UPnP is turned off.
    if (!upnp_enabled(state)) {
        return std::unexpected(ApiError::bad_request("UPnP is turned off in the network settings"));
    }
    auto ip = server::detect_local_ip();
    if (!ip) return std::unexpected(ApiError::internal("Could not determine local IP address"));
    boost::system::error_code ec;
    // The error_code overload reports a bad address through ec instead of throwing, which lets it
    // become an ordinary API error.
    auto address = boost::asio::ip::make_address(*ip, ec);
    if (ec) return std::unexpected(ApiError::internal(fmt::format("Invalid local address: {}", ec.message())));
    const auto config = upnp::gateway_config();
    auto gateway = upnp::search_gateway(config);
    if (!gateway) {
        return std::unexpected(ApiError::internal(fmt::format("UPnP gateway discovery failed: {}", gateway.error())));
    }
    // The mapping points at this host's own detected address; the request cannot name another
    // machine as the target.
    auto lease = upnp::add_port_mapping(*gateway, config, protocol, external, address.to_string(), internal,
                                        description, config.lease_seconds);
    if (!lease) {
        return std::unexpected(ApiError::internal(fmt::format("Failed to add UPnP port mapping: {}", lease.error())));
    }
    // Kept only after the gateway has accepted, so renewal and removal deal with real mappings.
    // The entry carries the lease returned by the call, not the one asked for in the config, and
    // repeats the arguments a renewal needs.
    state->port_mappings->keep({*gateway, protocol, external, address.to_string(), internal, description, *lease});
    return json{{"success", true},
                {"external_port", external},
                {"internal_port", internal},
                {"protocol", protocol},
                {"description", description}};
}

// Accepts 0 and 65535, refuses -1 and 65536. An unsigned value above the int64 range turns
// negative in the conversion, so the lower bound refuses it too.
bool fits_port(const json& value) {
    return value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
}

}  // namespace

// Not finding a gateway is a normal answer here: it goes out as JSON with success false and the
// reason, where opening or closing a port returns an error.
asio::awaitable<http::Response> upnp_discover(http::Request&, state::AppState&) {
    auto work = []() -> ApiResult<json> {
        auto gateway = upnp::search_gateway(upnp::gateway_config());
        if (!gateway) {
            return json{{"success", false},
                        {"gateway_found", false},
                        {"error", fmt::format("No UPnP gateway found: {}", gateway.error())}};
        }
        return json{
            {"success", true},
            {"gateway_found", true},
            {"gateway",
             {{"addr", gateway->addr}, {"root_url", gateway->root_url}, {"control_url", gateway->control_url}}}};
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

// Validates and normalises the whole request on the coroutine, then hands plain values to
// open_port_blocking on the blocking pool.
asio::awaitable<http::Response> upnp_open_port(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, UPNP_PORT_REQUEST);
    if (!body) co_return std::move(body.error());
    // Must run before the casts to uint16_t below, which would silently wrap: 70000 would become
    // 4464. A missing or null field is passed over here.
    for (const char* port : {"external_port", "internal_port"}) {
        if (auto it = body->find(port); it != body->end() && !it->is_null() && !fits_port(*it)) {
            co_return server::plain_refusal(
                422,
                fmt::format("Failed to deserialize the JSON body into the target type: {}: number out of range", port));
        }
    }
    // An absent key and an explicit null both give the fallback.
    auto text_or = [&](const char* key, const char* fallback) {
        auto it = body->find(key);
        return it == body->end() || it->is_null() ? std::string(fallback) : it->get<std::string>();
    };
    const auto external = std::uint16_t((*body)["external_port"].get<std::int64_t>());
    auto internal_it = body->find("internal_port");
    // Without an internal port the external one is used on both sides: {"external_port": 8080}
    // maps 8080 to 8080.
    const auto internal = internal_it == body->end() || internal_it->is_null()
                              ? external
                              : std::uint16_t(internal_it->get<std::int64_t>());
    // Upper-cased before the comparison, so "tcp" is accepted, and the gateway, the kept entry and
    // the answer all see the same spelling. A refusal quotes the upper-cased text.
    auto protocol = ascii_upper(text_or("protocol", "TCP"));
    if (protocol != "TCP" && protocol != "UDP") {
        co_return server::api_error_response(
            ApiError::bad_request(fmt::format("Invalid protocol '{}'. Must be TCP or UDP", protocol)));
    }
    // Everything is captured by value because the work runs on another thread. The description is
    // resolved while the capture is built, so text_or and its reference to the body stay on this
    // side.
    auto work = [state, external, internal, protocol, description = text_or("description", "Mirrowdale")] {
        return open_port_blocking(state, external, internal, protocol, description);
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> upnp_close_port(http::Request& req, state::AppState& state) {
    auto port = server::path_int(req, "external_port");
    if (!port) co_return std::move(port.error());
    // Checked on the wide integer before the narrowing below; otherwise 65537 would close port 1.
    if (*port < 0 || *port > 65535) {
        co_return server::plain_refusal(
            400, fmt::format("Invalid URL: Cannot parse `external_port` with value `{}` to a `u16`", *port));
    }
    // Only the mappings handle is copied into the work, as closing needs nothing else of the
    // state. The upnp_enabled setting is not consulted, so a mapping can still be removed after
    // UPnP is turned off.
    auto work = [mappings = state->port_mappings, external = std::uint16_t(*port)]() -> ApiResult<json> {
        const auto config = upnp::gateway_config();
        auto gateway = upnp::search_gateway(config);
        if (!gateway) {
            return std::unexpected(
                ApiError::internal(fmt::format("UPnP gateway discovery failed: {}", gateway.error())));
        }
        if (auto removed = upnp::delete_port_mapping(*gateway, config, "TCP", external); !removed) {
            return std::unexpected(
                ApiError::internal(fmt::format("Failed to remove UPnP port mapping: {}", removed.error())));
        }
        // Dropped only after the gateway has confirmed the removal. A failure above leaves the
        // entry in place, while an entry left here after success would still be up for renewal.
        mappings->forget("TCP", external);
        return json{{"success", true}, {"external_port", external}};
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

// Lists what the gateway reports, so mappings made by other devices and programs can appear beside
// this one's. No gateway gives an empty list with a note, not an error.
asio::awaitable<http::Response> upnp_list_mappings(http::Request&, state::AppState&) {
    auto work = []() -> ApiResult<json> {
        const auto config = upnp::gateway_config();
        auto gateway = upnp::search_gateway(config);
        if (!gateway) return json{{"success", true}, {"mappings", json::array()}, {"note", "No UPnP gateway found"}};
        json mappings = json::array();
        for (std::uint32_t index = 0; index < kMaxListedEntries; ++index) {
            auto entry = upnp::get_mapping_entry(*gateway, config, index);
            // The gateway has no call here for the number of entries, so a failed read marks the
            // end. With three mappings, indexes 0 to 2 are listed and the read of index 3 stops
            // the loop.
            if (!entry) break;
            mappings.push_back({{"description", entry->description},
                                {"enabled", entry->enabled},
                                {"external_port", entry->external_port},
                                {"internal_client", entry->internal_client},
                                {"internal_port", entry->internal_port},
                                {"lease_duration", entry->lease_duration},
                                {"protocol", entry->protocol},
                                {"remote_host", entry->remote_host}});
        }
        return json{{"success", true}, {"mappings", std::move(mappings)}};
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

// Both a missing gateway and a failed query are errors here, since without an address there is
// nothing to answer.
asio::awaitable<http::Response> upnp_external_ip(http::Request&, state::AppState&) {
    auto work = []() -> ApiResult<json> {
        const auto config = upnp::gateway_config();
        auto gateway = upnp::search_gateway(config);
        if (!gateway) {
            return std::unexpected(
                ApiError::internal(fmt::format("UPnP gateway discovery failed: {}", gateway.error())));
        }
        auto ip = upnp::get_external_ip(*gateway, config);
        if (!ip) return std::unexpected(ApiError::internal(fmt::format("Failed to get external IP: {}", ip.error())));
        return json{{"success", true}, {"external_ip", *ip}};
    };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::network
