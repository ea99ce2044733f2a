// GET and POST /api/settings: the whole settings tree with every section's defaults filled in.
//
// The tree leaves out the top-level `jwt_secret` and the family-mode PIN hash (its place is taken
// by `has_pin`).  A POST merges an object over the stored tree; the members that carry access
// rules of their own (`family_mode`, `network`, `library_uuid`) are refused here and change only
// through their own routes, so this route can neither set a PIN nor open the server to the
// network without those routes' checks.  The sections with rules of their own go through the
// same checks as on their own routes.

#include "routes/settings/mod.hpp"

#include <array>

#include "db/settings_store.hpp"
#include "routes/settings/route_support.hpp"
#include "routes/settings/section_rules.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "state/app_state.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::settings {

namespace {

constexpr std::array<std::string_view, 3> kGuardedMembers{"family_mode", "network", "library_uuid"};

json client_tree(const json& stored) {
    json tree = db::settings::with_default_settings(stored);
    if (!tree.is_object()) return tree;
    tree.erase("jwt_secret");
    if (auto family = tree.find("family_mode"); family != tree.end()) *family = without_pin_hash(std::move(*family));
    return tree;
}

asio::awaitable<http::Response> get_all_settings(http::Request&, state::AppState& state) {
    auto work = [dir = state->data_dir]() -> ApiResult<json> { return client_tree(db::settings::read_settings_file(dir)); };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

SectionWrite merge_into_file(const std::filesystem::path& dir, json body) {
    auto lock = db::settings::lock_settings_file();
    const json stored = db::settings::read_settings_file(dir);
    json merged = db::settings::merge_settings_defaults(stored, body);
    if (auto refused = settings_size_refusal(stored, merged))
        return std::unexpected(too_large_response(std::move(*refused)));
    if (auto saved = db::settings::save_settings_file(dir, merged); !saved)
        return std::unexpected(server::api_error_response(writer_error(fmt::format("IO error: {}", saved.error()))));
    return client_tree(merged);
}

asio::awaitable<http::Response> update_all_settings(http::Request& request, state::AppState& state) {
    auto body = server::read_json_value(request);
    if (!body) co_return std::move(body.error());
    if (!body->is_object())
        co_return server::api_error_response(ApiError::bad_request("Settings update must be a JSON object"));
    for (auto member : kGuardedMembers) {
        if (body->contains(member))
            co_return server::api_error_response(ApiError::bad_request(
                fmt::format("{} cannot be changed through /api/settings; use its own settings routes", member)));
    }
    body->erase("jwt_secret");
    auto checked = check_section_updates(std::move(*body));
    if (!checked) co_return server::api_error_response(std::move(checked.error()));
    auto work = [dir = state->data_dir, body = std::move(*checked)]() mutable {
        return merge_into_file(dir, std::move(body));
    };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(std::move(joined.error())));
    if (!*joined) co_return std::move(joined->error());
    co_return server::json_result_response(std::move(**joined));
}

}  // namespace

void register_whole_settings_routes(server::Router& router) {
    router.get("/api/settings", get_all_settings);
    router.post("/api/settings", update_all_settings);
}

}  // namespace mirrowdale::routes::settings
