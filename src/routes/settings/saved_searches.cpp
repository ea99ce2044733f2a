// /api/settings/saved-searches: named searches kept for the clients, in creation order.
//   GET                list them ({searches})
//   POST               {name, filters}: append one ({search})
//   DELETE /{search_id} remove every search of that id ({success})
//
// The server stores `filters` exactly as sent.  It reads one member of it, the directory a search
// names: a client that may not see that directory is not shown the search.

#include "routes/settings/mod.hpp"

#include <charconv>
#include <map>
#include <optional>

#include "db/settings_store.hpp"
#include "routes/settings/route_support.hpp"
#include "server/api_error.hpp"
#include "server/extract.hpp"
#include "state/app_state.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"
#include "util/unicode_text.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::settings {

namespace {

const util::Record kCreate{"SavedSearchCreate",
                           {{"name", util::FieldKind::String}, {"filters", util::FieldKind::Any}}};

// The first six bytes of a fresh random uuid: 12 lower-case hexadecimal digits.
std::string new_search_id() {
    std::string uuid = util::new_uuid_v4();
    std::string id;
    for (char c : uuid) {
        if (c != '-') id.push_back(c);
        if (id.size() == 12) break;
    }
    return id;
}

// The directory a saved search's filters name (`directory_id`, a number or its digits), with the
// library they name (`library_id`, the primary when absent); no directory when none is named.
struct NamedDirectory {
    bool named = false;
    std::optional<std::int64_t> id;  // nothing for a value that is not a directory id
    std::string library = "primary";
};

NamedDirectory named_directory(const json& search) {
    NamedDirectory out;
    if (!search.is_object()) return out;
    auto filters = search.find("filters");
    if (filters == search.end() || !filters->is_object()) return out;
    auto directory = filters->find("directory_id");
    if (directory == filters->end() || directory->is_null()) return out;
    out.named = true;
    if (directory->is_number_integer()) {
        out.id = directory->get<std::int64_t>();
    } else if (directory->is_string()) {
        const auto& text = directory->get_ref<const std::string&>();
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) out.id = value;
    }
    if (auto library = filters->find("library_id"); library != filters->end() && library->is_string())
        out.library = library->get<std::string>();
    return out;
}

// The saved searches this client may read: a search naming a directory hidden from it (or one
// that cannot be judged: a library not open, a value that is no id) is left out whole, since the
// search without its directory would be another search.
json searches_for(const state::AppState& state, const std::optional<asio::ip::tcp::endpoint>& peer, json list) {
    if (!list.is_array() || state::client_view(state, peer).sees_all()) return list;
    std::map<std::string, std::optional<state::DirectoryVisibility>> seen;
    auto visible = [&](const NamedDirectory& named) {
        auto known = seen.find(named.library);
        if (known == seen.end()) {
            std::optional<state::DirectoryVisibility> found;
            if (auto library = state::resolve_library(state, named.library))
                if (auto ids = state::client_visible_directories(state, peer, *library)) found = std::move(*ids);
            known = seen.emplace(named.library, std::move(found)).first;
        }
        return named.id && known->second && known->second->admits(*named.id);
    };
    json shown = json::array();
    for (auto& search : list) {
        const auto named = named_directory(search);
        if (named.named && !visible(named)) continue;
        shown.push_back(std::move(search));
    }
    return shown;
}

asio::awaitable<http::Response> list_saved_searches(http::Request& request, state::AppState& state) {
    auto work = [state, peer = request.peer]() -> ApiResult<json> {
        json tree = db::settings::read_settings_file(state->data_dir);
        json list = tree.is_object() && tree.contains("saved_searches") ? tree["saved_searches"] : json::array();
        return json{{"searches", searches_for(state, peer, std::move(list))}};
    };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

ApiResult<json> append_search(const std::filesystem::path& dir, json search) {
    auto lock = db::settings::lock_settings_file();
    json tree = db::settings::read_settings_file(dir);
    if (!tree.is_object()) return std::unexpected(writer_error("Settings file is not a JSON object"));
    json& list = tree["saved_searches"];
    if (!list.is_array()) list = json::array();
    list.push_back(search);
    if (auto saved = db::settings::save_settings_file(dir, tree); !saved)
        return std::unexpected(writer_error(fmt::format("IO error: {}", saved.error())));
    return json{{"search", std::move(search)}};
}

asio::awaitable<http::Response> create_saved_search(http::Request& request, state::AppState& state) {
    auto body = server::read_json_body(request, kCreate);
    if (!body) co_return std::move(body.error());
    const auto& name = (*body)["name"].get_ref<const std::string&>();
    if (util::trim_unicode_white_space(name).empty())
        co_return server::api_error_response(ApiError::bad_request("Saved search name cannot be empty"));
    json search{{"id", new_search_id()},
                {"name", name},
                {"filters", (*body)["filters"]},
                {"created_at", util::now_rfc3339()}};
    auto work = [dir = state->data_dir, search = std::move(search)]() mutable { return append_search(dir, std::move(search)); };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

ApiResult<json> remove_search(const std::filesystem::path& dir, const std::string& id) {
    auto lock = db::settings::lock_settings_file();
    json tree = db::settings::read_settings_file(dir);
    auto not_found = [&] { return std::unexpected(ApiError::not_found(fmt::format("Saved search '{}' not found", id))); };
    if (!tree.is_object() || !tree.contains("saved_searches") || !tree["saved_searches"].is_array()) return not_found();
    json kept = json::array();
    for (const auto& entry : tree["saved_searches"]) {
        auto entry_id = entry.is_object() ? entry.find("id") : entry.end();
        if (entry.is_object() && entry_id != entry.end() && entry_id->is_string() && *entry_id == id) continue;
        kept.push_back(entry);
    }
    if (kept.size() == tree["saved_searches"].size()) return not_found();
    tree["saved_searches"] = std::move(kept);
    if (auto saved = db::settings::save_settings_file(dir, tree); !saved)
        return std::unexpected(writer_error(fmt::format("IO error: {}", saved.error())));
    return json{{"success", true}};
}

asio::awaitable<http::Response> delete_saved_search(http::Request& request, state::AppState& state) {
    auto id = server::path_text(request, "search_id");
    if (!id) co_return std::move(id.error());
    auto work = [dir = state->data_dir, id = std::move(*id)]() { return remove_search(dir, id); };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_saved_search_routes(server::Router& router) {
    router.get("/api/settings/saved-searches", list_saved_searches);
    router.post("/api/settings/saved-searches", create_saved_search);
    router.del("/api/settings/saved-searches/{search_id}", delete_saved_search);
}

}  // namespace mirrowdale::routes::settings
