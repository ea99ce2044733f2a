// POST   /api/watch-history/{image_id}   store a position {playback_position|position, duration,
//                                         directory_id, library_id}
// GET    /api/watch-history/{image_id}   read it back (zeros when nothing is stored)
// DELETE /api/watch-history/{image_id}   forget one video
// DELETE /api/watch-history              forget everything
//
// The three per-image routes take `library_id` and `directory_id` in the query to narrow the
// locator search.  Every row lives in the primary library's `library.db`, whichever library holds
// the video.  A save adopts the legacy rows of its locator (deleting them) and writes its own row
// in one transaction, so a failed write never loses the position that was stored before.

#include <cmath>

#include "db/transaction.hpp"
#include "db/watch_history.hpp"
#include "routes/prelude.hpp"
#include "routes/watch_history/locator.hpp"
#include "routes/watch_history/mod.hpp"
#include "server/query_fields.hpp"
#include "services/events/events.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::watch_history {

namespace {

// Every client's list of videos in progress (Continue Watching) follows positions through the
// library's event stream: an image's record changed, here its watch position (`watch_history`
// holds the stored record, null once forgotten; an image id of null means every video).
void announce_position(const state::AppState& state, const ApiResult<json>& outcome, bool forgotten) {
    // A failed outcome is not broadcast, and neither is an answer marked `skipped`, since no row
    // was written for it.
    if (!outcome || outcome->contains("skipped")) return;
    const json& record = *outcome;
    // A key the outcome lacks becomes null instead of an access to a missing member. The answer of
    // `clear_watch_history` has only `success` and `deleted`, so its event goes out with null ids,
    // which is how listeners learn that every video is meant.
    auto field = [&](const char* key) { return record.contains(key) ? record[key] : json(nullptr); };
    json data{{"image_id", field("image_id")},
              {"directory_id", field("directory_id")},
              {"library_id", field("library_id")},
              {"watch_history", nullptr}};
    // After a delete the null set above stays, so listeners can tell a forgotten position from one
    // stored at 0.
    if (!forgotten)
        data["watch_history"] = json{{"playback_position", field("playback_position")},
                                     {"duration", field("duration")},
                                     {"completed", field("completed")}};
    services::broadcast_event(state->events->library_events, "image_updated", std::move(data));
}

// `position` is a second name for `playback_position`. Both are declared here so that
// `save_watch_position` can see when a body carries the two at once and refuse it.
const util::Record kSavePosition{"SavePositionBody",
                                 {{"playback_position", FieldKind::Number, Presence::Defaulted},
                                  {"position", FieldKind::Number, Presence::Defaulted},
                                  {"duration", FieldKind::Number, Presence::Defaulted},
                                  {"directory_id", FieldKind::Integer, Presence::Optional},
                                  {"library_id", FieldKind::String, Presence::Optional}}};

// What the client said about where the video is. Either part may be absent, and
// `find_image_location` then searches with what is left.
struct Locator {
    std::optional<std::string> library_id;
    std::optional<std::int64_t> directory_id;
};

// The error side is a finished response, so a handler returns it as it stands. An absent
// `directory_id` is no error and stays empty in the result.
std::expected<Locator, http::Response> read_locator_query(const http::Request& request) {
    TRY(fields, server::QueryFields::read(request, {"library_id", "directory_id"}));
    TRY(directory_id, fields.integer("directory_id"));
    return Locator{fields.text("library_id"), directory_id};
}

// Each caller reaches the history through this function, so reads, saves and deletes use the same
// database even when the video belongs to another library.
ApiResult<db::PooledConnection> history_connection(const state::AppState& state) {
    TRY_WITH(connection, state->libraries->primary()->pool.get(), util::pool_error);
    return connection;
}

// Save, read and delete all build their row selection here, so the three agree on which legacy
// rows count as belonging to a video. The flags must come from `legacy_locator_flags` for the same
// image and location.
db::WatchLocatorRows locator_rows(const ImageLocation& at, std::int64_t image_id, const LegacyFlags& flags) {
    return {at.library_id, at.directory_id, image_id, flags.adopt_directory_rows, flags.adopt_unscoped_rows};
}

// Expects a location that was already found and checked for visibility. The legacy flags are
// worked out before the transaction begins, and the returned record is built from the values just
// written, not read back.
ApiResult<json> store_position(const state::AppState& state, std::int64_t image_id, const ImageLocation& at,
                               double position, double duration) {
    TRY(flags, legacy_locator_flags(state, image_id, at));
    TRY(connection, history_connection(state));
    db::Connection& db = connection.get();
    const bool completed = watched_to_completion(position, duration);
    TRY_DB(transaction, db::Transaction::begin(db));
    // Deleting comes before storing, so it cannot reach the row written by the next statement. If
    // either step fails, the function returns before the commit.
    TRY_DB_OK(db::delete_adopted_watch_rows(db, locator_rows(at, image_id, flags)));
    TRY_DB_OK(db::store_watch_position(db, at.library_id, at.directory_id, image_id, {position, duration, completed}));
    TRY_DB_OK(transaction.commit());
    return position_record(image_id, at, position, duration, completed);
}

// Everything that can be refused from the request alone is settled before any work goes to the
// blocking pool: first the path, then the query, then the body, then whether the locators agree.
asio::awaitable<http::Response> save_watch_position(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto query = read_locator_query(request);
    if (!query) co_return std::move(query.error());
    auto body = server::read_json_body(request, kSavePosition);
    if (!body) co_return std::move(body.error());
    // The two names stand for one field, so sending both is answered as a duplicate field, even
    // when their values are equal.
    if (body->contains("playback_position") && body->contains("position"))
        co_return server::plain_refusal(
            422, "Failed to deserialize the JSON body into the target type: duplicate field `playback_position`");
    // The inner lookup is the fallback of the outer one: {"position": 42.5} gives 42.5, and a body
    // with neither name gives 0.0.
    const double position = body->value("playback_position", body->value("position", 0.0));
    const double duration = body->value("duration", 0.0);
    // Both values must be zero or less to skip. Position 0 with duration 120 is stored, and so is
    // position 30 with duration 0. A skipped save answers 200 without looking up the image or
    // comparing the locators of query and body.
    if (position <= 0 && duration <= 0)
        co_return server::json_result_response(json{{"image_id", *image_id},
                                                    {"playback_position", 0.0},
                                                    {"duration", 0.0},
                                                    {"progress", 0.0},
                                                    {"completed", false},
                                                    {"skipped", true}});
    Locator wanted = *query;
    std::optional<std::int64_t> body_directory;
    std::optional<std::string> body_library;
    if (body->contains("directory_id")) body_directory = (*body)["directory_id"].get<std::int64_t>();
    if (body->contains("library_id")) body_library = (*body)["library_id"].get<std::string>();
    // A locator may come from the query, the body or both, but two that differ are refused rather
    // than ranked. Query 4 with body 7 is a 400; query 4 with body 4, or with none, goes on as 4.
    if (wanted.directory_id && body_directory && *wanted.directory_id != *body_directory)
        co_return server::api_error_response(
            ApiError::bad_request("Watch history directory locator does not match request body"));
    if (wanted.library_id && body_library && *wanted.library_id != *body_library)
        co_return server::api_error_response(
            ApiError::bad_request("Watch history library locator does not match request body"));
    // Only gaps are filled from the body, part by part, so the directory may come from the query
    // and the library from the body.
    if (!wanted.directory_id) wanted.directory_id = body_directory;
    if (!wanted.library_id) wanted.library_id = body_library;

    // The work holds its own copies, the peer address included, so it does not reach into the
    // request while it runs on the pool.
    auto work = [state, wanted, image_id = *image_id, position, duration, peer = request.peer]() -> ApiResult<json> {
        auto at = find_image_location(state, wanted.library_id, wanted.directory_id, image_id);
        // A location that was not found counts as not visible, so a hidden image and a missing one
        // get the same 404. A failure of the visibility check itself is passed on as its own
        // error.
        TRY(visible, at ? location_visible(state, peer, *at) : ApiResult<bool>(false));
        if (!visible)
            return std::unexpected(ApiError::not_found(
                fmt::format("Image {} was not found at the requested watch-history locator", image_id)));
        return store_position(state, image_id, *at, position, duration);
    };
    auto outcome = util::joined_result(co_await util::blocking(std::move(work)));
    // Must run before the outcome is moved into the response below, because it reads the record
    // from it.
    announce_position(state, outcome, false);
    co_return server::json_result_response(std::move(outcome));
}

ApiResult<json> read_position(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                              const Locator& wanted, std::int64_t image_id) {
    auto at = find_image_location(state, wanted.library_id, wanted.directory_id, image_id);
    TRY(visible, at ? location_visible(state, peer, *at) : ApiResult<bool>(false));
    if (!visible) return std::unexpected(ApiError::not_found(fmt::format("Image {} was not found", image_id)));
    TRY(flags, legacy_locator_flags(state, image_id, *at));
    TRY(connection, history_connection(state));
    TRY_WITH(stored, db::find_watch_position(connection.get(), locator_rows(*at, image_id, flags)), ApiError::internal);
    // A visible image without a stored row is a normal answer, not a 404: zeros, not completed,
    // and a null `last_watched`.
    if (!stored) {
        json record = position_record(image_id, *at, 0.0, 0.0, false);
        record["last_watched"] = nullptr;
        return record;
    }
    // Library and directory are taken from the location just resolved, while the position,
    // duration and completed flag come from the row.
    json record = position_record(stored->image_id, *at, stored->position.position, stored->position.duration,
                                  stored->position.completed);
    record["last_watched"] = stored->last_watched ? json(*stored->last_watched) : json(nullptr);
    return record;
}

asio::awaitable<http::Response> get_watch_position(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto query = read_locator_query(request);
    if (!query) co_return std::move(query.error());
    auto work = [state, peer = request.peer, wanted = *query, image_id = *image_id] {
        return read_position(state, peer, wanted, image_id);
    };
    co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
}

ApiResult<json> forget_position(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                const Locator& wanted, std::int64_t image_id) {
    std::optional<ImageLocation> at;
    // With both parts given, the image itself is not looked up, so history can be forgotten for an
    // image that can no longer be found. Only the library has to resolve, and its uuid replaces
    // the text the client sent.
    if (wanted.library_id && wanted.directory_id) {
        auto library = state::resolve_library(state, *wanted.library_id);
        if (!library)
            return std::unexpected(ApiError::not_found(fmt::format("Library {} was not found", *wanted.library_id)));
        at = ImageLocation{library->uuid, *wanted.directory_id};
    } else {
        at = find_image_location(state, wanted.library_id, wanted.directory_id, image_id);
        if (!at) return std::unexpected(ApiError::not_found(fmt::format("Image {} was not found", image_id)));
    }
    TRY(visible, location_visible(state, peer, *at));
    // Worded exactly like the answer for zero deleted rows below, so the reply does not reveal
    // that the directory is hidden.
    if (!visible) return std::unexpected(ApiError::not_found(fmt::format("No watch history for image {}", image_id)));
    TRY(flags, legacy_locator_flags(state, image_id, *at));
    TRY(connection, history_connection(state));
    TRY_DB(forgotten, db::forget_watch_position(connection.get(), locator_rows(*at, image_id, flags)));
    // Repeating a delete that succeeded therefore gives a 404, and as an error it is not announced
    // either.
    if (forgotten == 0)
        return std::unexpected(ApiError::not_found(fmt::format("No watch history for image {}", image_id)));
    // `announce_position` takes its three ids from this answer, so renaming a key here would put
    // null in the event.
    return json{
        {"success", true}, {"library_id", at->library_id}, {"directory_id", at->directory_id}, {"image_id", image_id}};
}

asio::awaitable<http::Response> delete_watch_position(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto query = read_locator_query(request);
    if (!query) co_return std::move(query.error());
    auto work = [state, peer = request.peer, wanted = *query, image_id = *image_id] {
        return forget_position(state, peer, wanted, image_id);
    };
    auto outcome = util::joined_result(co_await util::blocking(std::move(work)));
    announce_position(state, outcome, true);
    co_return server::json_result_response(std::move(outcome));
}

// Unlike the delete of one video, this has no check for zero rows, so clearing an empty history
// still succeeds.
asio::awaitable<http::Response> clear_watch_history(http::Request&, state::AppState& state) {
    auto work = [state]() -> ApiResult<json> {
        TRY(connection, history_connection(state));
        TRY_DB(deleted, db::forget_all_watch_positions(connection.get()));
        return json{{"success", true}, {"deleted", deleted}};
    };
    auto outcome = util::joined_result(co_await util::blocking(std::move(work)));
    announce_position(state, outcome, true);
    co_return server::json_result_response(std::move(outcome));
}

}  // namespace

void register_watch_history_routes(server::Router& router) {
    // The literal segment is registered before the image-id pattern that would otherwise take it.
    register_continue_watching_route(router);
    router.post("/api/watch-history/{image_id}", save_watch_position);
    router.get("/api/watch-history/{image_id}", get_watch_position);
    router.del("/api/watch-history/{image_id}", delete_watch_position);
    router.del("/api/watch-history", clear_watch_history);
}

}  // namespace mirrowdale::routes::watch_history
