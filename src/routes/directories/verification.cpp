// POST /api/directories/{directory_id}/verify and /bulk-verify: the file records of a directory
// against the disk, inside the request.  Present files are marked available, files gone from a
// drive that is still there are forgotten, and files whose drive is away are kept as offline;
// records of an offline drive become available again once their files are back.
// POST /api/directories/{directory_id}/clean-deleted: forgets the records of files that are gone.
// A directory whose folder cannot be reached at all is skipped and said so: an unplugged drive
// must never cost the user their records.

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/log_target.hpp"
#include "routes/prelude.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kBulkVerifyRequest{"BulkVerifyRequest",
                                      {{"directory_ids", FieldKind::Array, Presence::Required, FieldKind::Integer},
                                       {"library_id", FieldKind::String, Presence::Optional}}};

// A directory hidden from the client is answered as one without a row.
ApiResult<> verify_one_directory(const db::Library& library, const state::DirectoryVisibility& visible,
                                 std::int64_t directory_id) {
    if (!visible.admits(directory_id)) return std::unexpected(ApiError::not_found("Directory not found"));
    {
        // Given back before the check, which reads library.db itself and waits on the directory's pool.
        TRY_WITH(connection, library.pool.get(), pool_error);
        TRY_OK(find_directory_row(connection.get(), directory_id));
    }
    TRY_WITH(counts, services::verify_directory_files(library, directory_id), ApiError::internal);
    return json{{"directory_id", directory_id},
                {"drive_offline", counts.drive_offline},
                {"deleted", counts.deleted},
                {"verified", counts.verified}};
}

json bulk_verify(const db::Library& library, const state::DirectoryVisibility& visible,
                 const std::vector<std::int64_t>& ids) {
    json results = json::array();
    std::int64_t verified = 0, deleted = 0, offline = 0;
    auto count = [](const json& outcome, const char* key) {
        auto it = outcome.find(key);
        return it != outcome.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    for (auto id : ids) {
        auto outcome = verify_one_directory(library, visible, id);
        if (!outcome) {
            util::log::warn(kLogTarget, "[Verify] Directory {} failed: {}", id, outcome.error());
            results.push_back(json{{"directory_id", id}, {"error", outcome.error().to_string()}});
            continue;
        }
        verified += count(*outcome, "verified");
        deleted += count(*outcome, "deleted");
        offline += count(*outcome, "drive_offline");
        results.push_back(std::move(*outcome));
    }
    return json{{"message", fmt::format("Verified {} directories: {} OK, {} deleted, {} offline", results.size(),
                                        verified, deleted, offline)},
                {"results", std::move(results)},
                {"totals", {{"deleted", deleted}, {"drive_offline", offline}, {"verified", verified}}}};
}

ApiResult<> clean_deleted_body(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                               const db::Library& library, std::int64_t directory_id) {
    TRY_OK(require_visible_directory(state, peer, library, directory_id));
    {
        // Given back before the check, which reads library.db itself and waits on the directory's pool.
        TRY_WITH(connection, library.pool.get(), pool_error);
        TRY_OK(find_directory_row(connection.get(), directory_id));
    }
    TRY_WITH(counts, services::clean_deleted_files(library, directory_id), ApiError::internal);
    json answer{{"directory_id", directory_id},
                {"message", fmt::format("Removed {} records for missing files", counts.removed)},
                {"removed", counts.removed}};
    if (counts.skipped_offline_root) {
        answer["message"] = "The directory's folder cannot be reached; no records were removed";
        answer["root_unreachable"] = true;
    }
    return answer;
}

}  // namespace

ApiResult<DirectoryRow> find_directory_row(db::Connection& connection, std::int64_t directory_id) {
    auto place = db::find_watch_directory_place(connection, directory_id);
    if (!place || !*place) return std::unexpected(ApiError::not_found("Directory not found"));
    return DirectoryRow{std::move((*place)->path), (*place)->recursive};
}

ApiResult<DirectoryRow> read_directory_row(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    return find_directory_row(connection.get(), directory_id);
}

asio::awaitable<http::Response> verify_directory(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [state, peer = req.peer, library = std::move(target->library),
                 id = target->directory_id]() -> ApiResult<> {
        TRY(visible, visible_directories(state, peer, *library));
        return verify_one_directory(*library, visible, id);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> bulk_verify_directories(http::Request& req, state::AppState& state) {
    auto body = read_record(req, kBulkVerifyRequest);
    if (!body) co_return std::move(body.error());
    auto ids = (*body)["directory_ids"].get<std::vector<std::int64_t>>();
    if (ids.empty())
        co_return server::json_result_response(
            json{{"results", json::array()}, {"totals", {{"deleted", 0}, {"drive_offline", 0}, {"verified", 0}}}});
    std::optional<std::string> library_id;
    if (body->contains("library_id")) library_id = (*body)["library_id"].get<std::string>();
    auto library = select_request_library(state, library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    auto work = [state, peer = req.peer, library = *library, ids = std::move(ids)]() -> ApiResult<> {
        TRY(visible, visible_directories(state, peer, *library));
        return bulk_verify(*library, visible, ids);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> clean_deleted_directory_files(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [state, peer = req.peer, library = std::move(target->library), id = target->directory_id] {
        return clean_deleted_body(state, peer, *library, id);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
