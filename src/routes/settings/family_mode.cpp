// /api/settings/family-mode: the family-mode lock and its PIN.
//   GET  /              status: enabled, has_pin, auto_lock_on_start, is_locked
//   POST /              configure (host machine only): enabled, pin, auto_lock_on_start; while
//                       locked, turning it off, a new PIN or no lock at start need `current_pin`
//   POST /unlock        {pin}: takes the lock off when the PIN matches
//   POST /lock          puts the lock on
//
// The lock is the in-memory flag of the application state; every change of it is announced as
// the library event "family_mode" {is_locked}, also when the value stays.  The PIN is kept only
// as an Argon2id PHC string and never leaves the server, not even hashed.  Hashing and verifying
// run on the blocking pool behind the same few slots as logins; wrong PINs are counted and
// locked out by `PinAttempts`.

#include "routes/settings/mod.hpp"

#include <algorithm>

#include "routes/prelude.hpp"
#include "routes/settings/route_support.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/password.hpp"
#include "server/auth/password_gate.hpp"
#include "services/events/events.hpp"
#include "state/app_state.hpp"
#include "state/family_pin.hpp"

namespace mirrowdale::routes::settings {

namespace {

const util::Record kConfigure{"FamilyModeConfigure",
                              {{"enabled", FieldKind::Boolean, Presence::Optional},
                               {"pin", FieldKind::String, Presence::Optional},
                               {"auto_lock_on_start", FieldKind::Boolean, Presence::Optional},
                               {"current_pin", FieldKind::String, Presence::Optional}}};
const util::Record kUnlock{"FamilyModeUnlock", {{"pin", FieldKind::String}}};

constexpr std::string_view kPasswordErrorPrefix = "Password hashing error: ";

void set_lock(state::AppState& state, bool locked) {
    state->family_mode_locked.store(locked);
    services::broadcast_event(state->events->library_events, "family_mode", json{{"is_locked", locked}});
}

boost::asio::ip::address peer_address(const http::Request& request) {
    return request.peer ? request.peer->address() : boost::asio::ip::address(boost::asio::ip::address_v4::any());
}

asio::awaitable<http::Response> get_family_mode_status(http::Request&, state::AppState& state) {
    const bool locked = state->family_mode_locked.load();
    auto section = co_await read_section(state, "family_mode");
    if (!section) co_return server::api_error_response(std::move(section.error()));
    auto flag = [&](std::string_view key, bool fallback) {
        auto it = section->is_object() ? section->find(key) : section->end();
        return it != section->end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    json view = without_pin_hash(section->is_object() ? *section : json::object());
    co_return server::json_result_response(json{{"enabled", flag("enabled", false)},
                                                {"has_pin", view["has_pin"]},
                                                {"auto_lock_on_start", flag("auto_lock_on_start", true)},
                                                {"is_locked", locked}});
}

// The PHC string of a PIN, computed in a slot of the password work.
asio::awaitable<ApiResult<std::string>> hash_pin(std::string pin) {
    auto work = [pin = std::move(pin)]() -> ApiResult<std::string> {
        auto hashed = server::hash_password(pin);
        if (hashed) return std::move(*hashed);
        std::string_view reason = hashed.error();
        if (reason.starts_with(kPasswordErrorPrefix)) reason.remove_prefix(kPasswordErrorPrefix.size());
        return std::unexpected(ApiError::internal(fmt::format("PIN hashing error: {}", reason)));
    };
    co_return util::joined_result(co_await server::run_password_work(std::move(work)));
}

// A new PIN is at least `kMinimumPinDigits` digits and nothing else; PINs stored before this
// rule keep working.
constexpr std::size_t kMinimumPinDigits = 4;

bool acceptable_new_pin(const std::string& pin) {
    return pin.size() >= kMinimumPinDigits &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// While locked these take the lock away, now or at the next start, and need the current PIN.
bool passes_the_lock(const json& body) {
    auto is_false = [&](const char* key) { return body.contains(key) && !body[key].get<bool>(); };
    return is_false("enabled") || is_false("auto_lock_on_start") || body.contains("pin");
}

asio::awaitable<http::Response> configure_family_mode(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kConfigure);
    if (!body) co_return std::move(body.error());
    if (server::classify_client_zone(peer_address(request)) != server::ClientZone::Localhost || !request.peer)
        co_return server::api_error_response(
            ApiError::forbidden("Family mode configuration is only accessible from localhost"));
    json update = json::object();
    for (const char* key : {"enabled", "auto_lock_on_start"})
        if (body->contains(key)) update[key] = (*body)[key];
    auto pin = body->find("pin");
    if (pin != body->end() && !acceptable_new_pin(pin->get_ref<const std::string&>()))
        co_return server::api_error_response(ApiError::bad_request("PIN must be at least 4 digits"));
    if (passes_the_lock(*body)) {
        std::optional<std::string> current;
        if (body->contains("current_pin")) current = (*body)["current_pin"].get<std::string>();
        auto allowed = co_await state::require_pin_while_locked(state, peer_address(request), std::move(current));
        if (!allowed) co_return server::api_error_response(std::move(allowed.error()));
    }
    if (pin != body->end()) {
        auto hashed = co_await hash_pin(pin->get<std::string>());
        if (!hashed) co_return server::api_error_response(std::move(hashed.error()));
        update["pin_hash"] = std::move(*hashed);
    }
    auto written = co_await write_section(state, "family_mode", std::move(update));
    if (!written) co_return server::api_error_response(std::move(written.error()));
    if (body->contains("enabled") && !(*body)["enabled"].get<bool>()) set_lock(state, false);
    co_return server::json_result_response(without_pin_hash(std::move(*written)));
}

asio::awaitable<http::Response> unlock_family_mode(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kUnlock);
    if (!body) co_return std::move(body.error());
    auto checked = co_await state::check_family_pin(state, peer_address(request), (*body)["pin"].get<std::string>());
    if (!checked) co_return server::api_error_response(std::move(checked.error()));
    set_lock(state, false);
    co_return server::json_result_response(json{{"is_locked", false}, {"success", true}});
}

asio::awaitable<http::Response> lock_family_mode(http::Request&, state::AppState& state) {
    set_lock(state, true);
    co_return server::json_result_response(json{{"is_locked", true}, {"success", true}});
}

}  // namespace

void register_family_mode_routes(server::Router& router) {
    router.get("/api/settings/family-mode", get_family_mode_status);
    router.post("/api/settings/family-mode", configure_family_mode);
    router.post("/api/settings/family-mode/unlock", unlock_family_mode);
    router.post("/api/settings/family-mode/lock", lock_family_mode);
}

}  // namespace mirrowdale::routes::settings
