/*
 * Turns a client's zone and the family lock into the directory ids it may see, and resolves
 * library names to open libraries. An unrestricted client skips the database; for others, fixed
 * conditions are joined into one query and its ids collected. The listing routes' variant runs the
 * same query and turns its error text into an ApiError.
 */
#include "state/visibility.hpp"
#include "util/try.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace mirrowdale::state {
namespace {

// The conditions are fixed texts: nothing of the request enters the query.
std::vector<std::string_view> visibility_conditions(server::ClientZone zone, bool family_locked) {
    std::vector<std::string_view> conditions;
    // The family condition adds to the zone's: a locked LocalNetwork client gets "family_safe = 1
    // AND lan_visible = 1", a locked Localhost client only the first.
    if (family_locked) conditions.push_back("family_safe = 1");
    if (zone == server::ClientZone::LocalNetwork) conditions.push_back("lan_visible = 1");
    if (zone == server::ClientZone::Public) conditions.push_back("public_access = 1");
    return conditions;
}

}  // namespace

std::expected<DirectoryVisibility, std::string> query_visible_directories(db::Connection& connection,
                                                                          server::ClientZone zone, bool family_locked) {
    if (zone == server::ClientZone::Localhost && !family_locked) return DirectoryVisibility::all();
    std::string sql = "SELECT id FROM watch_directories";
    auto conditions = visibility_conditions(zone, family_locked);
    if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));

    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(fmt::format("Failed to query visible directories: {}", statement.error()));
    DirectoryVisibility visibility;
    // The first step is checked apart from the loop, so a query that fails before any row is
    // reported and not taken for an empty result.
    auto first = statement->step();
    if (!first) return std::unexpected(fmt::format("Failed to read directory IDs: {}", first.error()));
    // An error part-way through ends the reading; the ids read so far are the answer.
    for (auto row = first; row && *row; row = statement->step()) {
        // An id that is not stored as an integer is skipped, not converted to a number.
        if (statement->column_type(0) != SQLITE_INTEGER) continue;
        visibility.ids.insert(statement->column_int64(0));
    }
    return visibility;
}

util::ApiResult<DirectoryVisibility> visible_directory_ids(db::Connection& connection, server::ClientZone zone, bool family_locked) {
    TRY_WITH(visibility, query_visible_directories(connection, zone, family_locked), util::ApiError::internal);
    return visibility;
}

db::LibraryRef resolve_library(const AppState& state, std::string_view library_id) {
    if (!state->libraries) return nullptr;
    const auto& primary = state->libraries->primary();
    // The primary may be null: its uuid is read only after the test, and "primary" then returns
    // null.
    if (library_id == "primary" || (primary && library_id == primary->uuid)) return primary;
    return state->libraries->get_library(library_id);
}

}  // namespace mirrowdale::state
