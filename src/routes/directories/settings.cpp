// PATCH /api/directories/{directory_id}: changes any of the ten user settings of a directory in
// one statement.  When `enabled` or `recursive` changed, the watches are brought in line with the
// table before the answer goes out.  A directory hidden from the client is not found, and only the
// host may turn on the flags that show a directory to more clients.

#include <array>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/watch/watch_refresh.hpp"
#include "state/family_pin.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kDirectoryUpdate{"DirectoryUpdate",
                                    {{"name", FieldKind::String, Presence::Optional},
                                     {"enabled", FieldKind::Boolean, Presence::Optional},
                                     {"recursive", FieldKind::Boolean, Presence::Optional},
                                     {"auto_tag", FieldKind::Boolean, Presence::Optional},
                                     {"auto_age_detect", FieldKind::Boolean, Presence::Optional},
                                     {"public_access", FieldKind::Boolean, Presence::Optional},
                                     {"show_images", FieldKind::Boolean, Presence::Optional},
                                     {"show_videos", FieldKind::Boolean, Presence::Optional},
                                     {"family_safe", FieldKind::Boolean, Presence::Optional},
                                     {"lan_visible", FieldKind::Boolean, Presence::Optional}}};
// Beside the settings: the family-mode PIN, which marking a directory family-safe needs while locked.
const util::Record kDirectoryUpdateRequest{
    "DirectoryUpdate", [] {
        auto fields = kDirectoryUpdate.fields;
        // Defaulted, not optional: the array form of the settings keeps its ten places.
        fields.push_back({"current_pin", FieldKind::String, Presence::Defaulted});
        return fields;
    }()};

// The flags that let more clients see the directory when they go from off to on.
constexpr std::array<std::string_view, 2> kExposureFlags{"public_access", "lan_visible"};

// Whether the body turns on an exposure flag that the row does not have on now (a missing row
// widens nothing: the update answers it).
ApiResult<bool> widens_exposure(db::Connection& connection, std::int64_t directory_id, const json& body) {
    struct Flags {
        bool public_access, lan_visible;
    };
    auto on = [](const db::Statement& s, int c) {
        return s.column_type(c) == SQLITE_INTEGER && s.column_int64(c) == 1;
    };
    TRY_DB(row, db::find_watch_directory(connection, "public_access, lan_visible", directory_id, [&](db::Statement& s) {
               return Flags{on(s, 0), on(s, 1)};
           }));
    if (!row) return false;
    for (auto flag : kExposureFlags) {
        const auto sent = body.find(std::string(flag));
        if (sent == body.end() || !sent->get<bool>()) continue;
        if (!(flag == "public_access" ? row->public_access : row->lan_visible)) return true;
    }
    return false;
}

struct UpdateRequest {
    std::int64_t directory_id;
    json body;
    std::optional<boost::asio::ip::tcp::endpoint> peer;
    // The family-mode lock hides nothing from this request: it proved the PIN, or it only hides
    // the directory further, which the lock never stands in the way of.
    bool past_the_lock = false;
    std::optional<ApiError> exposure_refused;  // set for a client that may not widen exposure
};

ApiResult<> apply_directory_update(const state::AppState& state, const db::LibraryRef& library,
                                   const UpdateRequest& request) {
    std::vector<db::DirectorySetting> settings;
    for (const auto& field : kDirectoryUpdate.fields) {
        const auto value = request.body.find(std::string(field.name));
        if (value == request.body.end()) continue;
        if (value->is_string())
            settings.push_back({field.name, std::string_view(value->get_ref<const std::string&>())});
        else
            settings.push_back({field.name, value->get<bool>()});
    }
    if (settings.empty()) return std::unexpected(ApiError::bad_request("No fields to update"));
    TRY_OK(require_visible_directory(state, request.peer, *library, request.directory_id, request.past_the_lock));
    TRY_WITH(connection, library->pool.get(), pool_error);
    if (request.exposure_refused) {
        TRY(widens, widens_exposure(connection.get(), request.directory_id, request.body));
        if (widens) return std::unexpected(*request.exposure_refused);
    }
    TRY_DB(changed, db::update_watch_directory(connection.get(), request.directory_id, settings));
    if (changed == 0) return std::unexpected(ApiError::not_found("Directory not found"));
    return json{{"id", request.directory_id}, {"updated", true}};
}

}  // namespace

asio::awaitable<http::Response> update_directory(http::Request& req, state::AppState& state) {
    auto address = directory_address(req);
    if (!address) co_return std::move(address.error());
    auto body = read_record(req, kDirectoryUpdateRequest);
    if (!body) co_return std::move(body.error());
    std::optional<std::string> current_pin;
    if (auto pin = body->find("current_pin"); pin != body->end())
        current_pin = pin->get<std::string>(), body->erase(pin);
    bool pin_given = false;
    if (body->contains("family_safe") && (*body)["family_safe"].get<bool>()) {
        const bool locked = state->family_mode_locked.load();
        auto allowed = co_await state::require_pin_while_locked(state, state::request_address(req.peer), current_pin);
        if (!allowed) co_return server::api_error_response(std::move(allowed.error()));
        pin_given = locked && current_pin.has_value();
    }
    bool only_hides = true;
    for (const auto& [key, value] : body->items())
        only_hides = only_hides && (key == "family_safe" || key == "public_access" || key == "lan_visible") &&
                     !value.get<bool>();
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    const bool refresh = body->contains("enabled") || body->contains("recursive");
    UpdateRequest update{address->directory_id, std::move(*body), req.peer, pin_given || only_hides,
                         routes::exposure_refusal(req, state)};
    auto work = [state, library = *library, update = std::move(update)] {
        return apply_directory_update(state, library, update);
    };
    auto outcome = co_await util::blocking(std::move(work));
    if (auto watcher = state->directory_watcher.get(); watcher && refresh) {
        auto refresh_now = [watcher] { services::refresh_watches(*watcher); };
        (void)co_await util::blocking(std::move(refresh_now));
    }
    co_return finish(std::move(outcome));
}

}  // namespace mirrowdale::routes::directories
