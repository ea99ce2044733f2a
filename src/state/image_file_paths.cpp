/*
 * Builds one SELECT per `FileRecords` value from a table of WHERE clauses and runs the chosen one
 * as a statement cached on the connection. The enumerator's number indexes both the clause table
 * and the built texts, so a new value needs its entry at the same place in each.
 */
#include "state/image_file_paths.hpp"

#include <array>

#include <fmt/format.h>

#include "util/api_error.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace {

// By `FileRecords`, in its order.
constexpr std::array<std::string_view, 3> kWhere{
    "WHERE image_id = ?1",
    "WHERE image_id = ?1 AND file_exists = 1",
    "WHERE image_id = ?1 AND file_exists = 1 AND curation_discarded_at IS NULL",
};

std::string select_paths(FileRecords which) {
    return fmt::format("SELECT original_path FROM image_files\n        {}\n        ORDER BY id",
                       file_records_where(which));
}

}  // namespace

std::string_view file_records_where(FileRecords which) { return kWhere[static_cast<std::size_t>(which)]; }

util::ApiResult<std::vector<std::string>> image_file_paths(db::Connection& connection, std::int64_t image_id,
                                                           FileRecords which) {
    // Built on the first call and kept, so later requests format nothing and hand the cache the
    // same text each time.
    static const std::array<std::string, 3> kSelect{select_paths(FileRecords::All), select_paths(FileRecords::Present),
                                                    select_paths(FileRecords::Available)};
    TRY_DB(cached, connection.cached(kSelect[static_cast<std::size_t>(which)]));
    db::Statement& statement = *cached;
    // The lambda gathers every exit, early error returns included, so that the reset below always
    // follows. The statement outlives this call, and one left in mid-step would keep its read open
    // on the connection.
    auto answer = [&]() -> util::ApiResult<std::vector<std::string>> {
        TRY_DB_OK(statement.bind(1, image_id));
        std::vector<std::string> paths;
        while (true) {
            TRY_DB(row, statement.step());
            if (!row) break;
            paths.push_back(statement.column_string(0));
        }
        return paths;
    }();
    statement.reset();
    return answer;
}

}  // namespace mirrowdale::state
