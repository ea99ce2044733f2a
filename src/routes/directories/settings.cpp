// PATCH /api/directories/{directory_id}: changes any of the ten user settings of a directory in
// one statement.  When `enabled` or `recursive` changed, the watches are brought in line with the
// table before the answer goes out.

#include <vector>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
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

ApiResult<> apply_directory_update(const db::LibraryRef& library, std::int64_t directory_id, const json& body) {
    TRY_WITH(connection, library->pool.get(), pool_error);
    std::vector<db::DirectorySetting> settings;
    for (const auto& field : kDirectoryUpdate.fields) {
        const auto value = body.find(std::string(field.name));
        if (value == body.end()) continue;
        if (value->is_string())
            settings.push_back({field.name, std::string_view(value->get_ref<const std::string&>())});
        else
            settings.push_back({field.name, value->get<bool>()});
    }
    if (settings.empty()) return std::unexpected(ApiError::bad_request("No fields to update"));
    TRY_DB(changed, db::update_watch_directory(connection.get(), directory_id, settings));
    if (changed == 0) return std::unexpected(ApiError::not_found("Directory not found"));
    return json{{"id", directory_id}, {"updated", true}};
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
    if (body->contains("family_safe") && (*body)["family_safe"].get<bool>()) {
        auto allowed = co_await state::require_pin_while_locked(state, state::request_address(req.peer), current_pin);
        if (!allowed) co_return server::api_error_response(std::move(allowed.error()));
    }
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    const bool refresh = body->contains("enabled") || body->contains("recursive");
    auto work = [library = *library, id = address->directory_id, body = std::move(*body)] {
        return apply_directory_update(library, id, body);
    };
    auto outcome = co_await util::blocking(std::move(work));
    if (auto watcher = state->directory_watcher.get(); watcher && refresh) {
        auto refresh_now = [watcher] { services::refresh_watches(*watcher); };
        (void)co_await util::blocking(std::move(refresh_now));
    }
    co_return finish(std::move(outcome));
}

}  // namespace mirrowdale::routes::directories
