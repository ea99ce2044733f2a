#pragma once
// What the migration routes share: their request records, the id list of a body, the listing of
// every watched directory and the hop of a job's answer back from the blocking pool.

#include <cstdint>
#include <expected>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/connection.hpp"
#include "routes/prelude.hpp"
#include "server/http.hpp"
#include "services/migration/migration_state.hpp"
#include "state/app_state.hpp"

namespace mirrowdale::routes::migration {

// {mode, directory_ids?}; `mode` is any text here, the routes that take only the two words of a
// migration check it with `migration_mode`.
const util::Record& mode_and_ids_record();

// The body's `directory_ids`, empty when absent.
std::vector<std::int64_t> body_ids(const json& body);

// "full" or "selective"; otherwise the body reader's 422 for a word the mode does not name.
std::expected<services::migration::MigrationMode, http::Response> migration_mode(const json& body);

// The ids of every watched directory on a main connection (ids that are not integers passed
// over); a row that cannot be read is the database's error.
ApiResult<std::vector<std::int64_t>> all_directory_ids(db::Connection& main);

// A job's answer after its hop back: "Task join error: {}" when the hop failed.
inline ApiResult<json> joined(util::Joined<ApiResult<json>> outcome) {
    if (!outcome) return std::unexpected(ApiError::internal(std::move(outcome.error())));
    return std::move(*outcome);
}

}  // namespace mirrowdale::routes::migration
