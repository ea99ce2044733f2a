/*
 * Queues a scan of one watched directory and answers without waiting for the scan to run. The
 * coroutine reads the address, body and library from the request, then hands the database, disk
 * and queue work to a blocking call. That work checks visibility, reads the directory's row,
 * confirms its path exists and enqueues the task, in that order, so a refused request queues
 * nothing.
 */
#include "routes/directories/scan.hpp"

#include <filesystem>
#include <system_error>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/prelude.hpp"
#include "state/task_queue_access.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {
namespace {

const util::Record SCAN_OPTIONS{"ScanOptions", {{"clean_deleted", util::FieldKind::Boolean, util::Presence::Defaulted}}};

ApiResult<json> scan_blocking(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                              const db::LibraryRef& library, std::int64_t directory_id, bool clean_deleted) {
    // Comes before the row is read, so a directory this client may not see is refused before its
    // path can appear in an error message.
    TRY_OK(require_visible_directory(state, peer, *library, directory_id));
    std::string path;
    bool recursive = false;
    {
        // Given back before the queue's database is waited for.
        TRY_WITH(connection, library->pool.get(), util::pool_error);
        auto place = db::find_watch_directory_place(connection.get(), directory_id);
        // A failed lookup and a missing row end in the same not-found answer.
        if (!place || !*place) return std::unexpected(ApiError::not_found("Directory not found"));
        path = std::move((*place)->path);
        recursive = (*place)->recursive;
    }

    std::error_code ec;
    // The error_code overload reports trouble through `ec` instead of throwing, so a path that
    // cannot be examined gets the same bad-request answer as a missing one.
    auto status = std::filesystem::status(path, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found)
        return std::unexpected(ApiError::bad_request(fmt::format("Directory path does not exist on disk: {}", path)));

    // The task carries the path and recursive flag as read above; a later change to the row does
    // not alter this payload.
    json payload{{"clean_deleted", clean_deleted}, {"directory_id", directory_id}, {"directory_path", path},
                 {"fast_import", true},           {"library_id", library->uuid},  {"recursive", recursive}};
    TRY(queued, state::enqueue_task(state, services::task_queue::TaskType::ScanDirectory, payload,
                                    services::task_queue::priority::kDirectoryScan));
    // A scan of the directory that is already waiting or running does the work asked for: no new
    // task, a null id, and `already_queued` to tell the caller which scan it is waiting for.
    if (!queued) return json{{"already_queued", true}, {"message", "Scan queued"}, {"task_id", nullptr}};
    return json{{"already_queued", false}, {"message", "Scan queued"}, {"task_id", *queued}};
}

}  // namespace

boost::asio::awaitable<http::Response> scan_directory(http::Request& req, state::AppState& state) {
    auto address = directory_address(req);
    if (!address) co_return std::move(address.error());
    auto body = read_optional_record(req, SCAN_OPTIONS);
    if (!body) co_return std::move(body.error());
    // No body and a body without the key both give false.
    bool clean_deleted = *body ? (*body)->value("clean_deleted", false) : false;
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));

    // Everything is captured by value, so the work holds no reference to the request.
    auto work = [state, peer = req.peer, library = *library, id = address->directory_id, clean_deleted] {
        return scan_blocking(state, peer, library, id, clean_deleted);
    };
    auto joined = co_await util::blocking(std::move(work));
    // There are two layers of failure: `joined` itself fails when the blocking call did, while an
    // ApiError from scan_blocking travels inside it and is turned into a response below.
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

}  // namespace mirrowdale::routes::directories
