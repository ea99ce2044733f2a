/*
 * Answers the directory list as one JSON array, across all open libraries or just the one named.
 * The handler reads the query and the client's zone, then hands the database work to a blocking
 * job. That job gathers every library's rows into one shared vector, adds the file notes, drops
 * what the client may not see and sorts the rest by name. An error in any library fails the whole
 * answer.
 */
#include "routes/directories/list.hpp"

#include <algorithm>
#include <vector>

#include "db/watch_directories.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/natural_order.hpp"
#include "routes/directories/record.hpp"
#include "routes/prelude.hpp"
#include "server/auth/client_zone.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {
namespace {

using server::ClientZone;

// An absent id means every library here, whereas select_request_library reads it as the primary
// one. With no registry the list is empty, but a named library is then an error.
ApiResult<std::vector<db::LibraryRef>> chosen_libraries(const state::AppState& state,
                                                       const std::optional<std::string>& library_id) {
    if (!library_id) {
        if (!state->libraries) return std::vector<db::LibraryRef>{};
        return state->libraries->all_libraries();
    }
    TRY(library, select_request_library(state, library_id));
    return std::vector<db::LibraryRef>{library};
}

// Every readable row of one library.  A read that fails part-way is the database error, never a
// shorter list.
ApiResult<void> gather_rows(const db::Library& library, std::vector<json>& out) {
    // `out` already holds the rows of earlier libraries, so the notes must start here: with 3
    // objects present and 2 added, the last loop visits only indexes 3 and 4.
    const auto first = out.size();
    {
        TRY_WITH(connection, library.pool.get(), util::pool_error);
        TRY_DB(rows, db::list_watch_directories(connection.get(), kListColumns,
                                                [&](db::Statement& s) { return watch_directory_json(s, library); }));
        for (auto& row : rows)
            if (row) out.push_back(std::move(*row));
    }
    // Each directory's database is asked once library.db is given back.
    const auto failed = services::failed_thumbnail_keys(library.root);
    for (auto i = first; i < out.size(); ++i) add_file_notes(out[i], library, out[i]["id"].get<std::int64_t>(), failed);
    return {};
}

// Throws when the key is missing or not a boolean, so each row's object must carry the visibility
// fields tested below.
bool flag(const json& object, const char* key) { return object.at(key).get<bool>(); }

// The zone and lock tests, each on the object's own booleans.
bool admitted(const json& object, ClientZone zone, bool family_locked) {
    // Tested before the zone, so the lock hides directories from a localhost client too.
    if (family_locked && !flag(object, "family_safe")) return false;
    switch (zone) {
        case ClientZone::Localhost: return true;
        case ClientZone::LocalNetwork: return flag(object, "lan_visible");
        case ClientZone::Public: return flag(object, "public_access");
    }
    // Reached only by a value outside the three zones, which is shown nothing.
    return false;
}

// The view points into the object's own string, so it must not outlive the object; a missing or
// non-text name counts as empty.
std::string_view name_of(const json& object) {
    auto it = object.find("name");
    return it != object.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

ApiResult<json> list_blocking(const state::AppState& state, const std::optional<std::string>& library_id,
                              ClientZone zone) {
    TRY(libraries, chosen_libraries(state, library_id));
    std::vector<json> objects;
    for (const auto& library : libraries) {
        TRY_OK(gather_rows(*library, objects));
    }
    // Read once, so a lock switched during the filtering cannot judge half the list differently.
    bool locked = state->family_mode_locked.load();
    std::erase_if(objects, [&](const json& o) { return !admitted(o, zone, locked); });
    // Stable, so directories whose names compare equal stay in library order, and within a library
    // in the order the rows were read.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const json& a, const json& b) { return natural_name_order(name_of(a), name_of(b)) < 0; });
    return json{{"directories", std::move(objects)}};
}

// A connection without a peer address counts as the farthest zone.
ClientZone zone_of(const http::Request& req) {
    return req.peer ? server::classify_client_zone(req.peer->address()) : ClientZone::Public;
}

}  // namespace

boost::asio::awaitable<http::Response> list_directories(http::Request& req, state::AppState& state) {
    auto library_id = query_library_id(req);
    if (!library_id) co_return std::move(library_id.error());
    // The job holds its own id and zone, worked out before it starts, and so never touches the
    // request.
    auto work = [state, id = std::move(*library_id), zone = zone_of(req)] { return list_blocking(state, id, zone); };
    // Two layers of failure: the outer one means the job itself did not complete and becomes an
    // internal error, while the inner result carries the list or its ApiError.
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

}  // namespace mirrowdale::routes::directories
