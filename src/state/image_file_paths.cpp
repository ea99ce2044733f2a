#include "state/image_file_paths.hpp"

#include <array>

#include <fmt/format.h>

#include "util/api_error.hpp"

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
    static const std::array<std::string, 3> kSelect{select_paths(FileRecords::All), select_paths(FileRecords::Present),
                                                    select_paths(FileRecords::Available)};
    auto cached = connection.cached(kSelect[static_cast<std::size_t>(which)]);
    if (!cached) return std::unexpected(util::db_error(cached.error()));
    db::Statement& statement = **cached;
    auto answer = [&]() -> util::ApiResult<std::vector<std::string>> {
        if (auto bound = statement.bind(1, image_id); !bound) return std::unexpected(util::db_error(bound.error()));
        std::vector<std::string> paths;
        while (true) {
            auto row = statement.step();
            if (!row) return std::unexpected(util::db_error(row.error()));
            if (!*row) break;
            paths.push_back(statement.column_string(0));
        }
        return paths;
    }();
    statement.reset();
    return answer;
}

}  // namespace mirrowdale::state
