// POST /api/images/{image_id}/favorite: flips an image's favourite flag and answers its new value.
// The flip is one statement that reads and writes the row at once, so two toggles that arrive
// together both take effect instead of both writing the same value. The directory's favourite
// count steps with the flip, and an "image_updated" event tells every open screen.

#include "db/directory_counts.hpp"
#include "db/image_records.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "services/events/events.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// The count the directory card shows; a failure costs only a count that the next scan sets right.
void step_favorite_count(const db::Library& library, std::int64_t directory_id, int step) {
    auto connection = library.pool.get();
    if (!connection) return;
    auto stepped = db::step_directory_counts(**connection, directory_id, 0, step);
    if (!stepped)
        util::log::warn("mirrowdale_lib::routes::images", "[Favorite] Could not count the favourite of directory {}: {}",
                        directory_id, stepped.error());
}

ApiResult<bool> toggle_favorite(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                std::string library_id, std::int64_t directory_id, std::int64_t image_id) {
    TRY(library, state::find_library(state, library_id));
    TRY(connection, state::visible_directory_connection(state, peer, *library, directory_id));
    // The statement is finished before the answer, so the change is committed before the
    // connection goes back.
    auto flipped = db::toggle_image_favorite(connection.get(), image_id);
    // Back to its pool before library.db is asked for: a task that held it while waiting there
    // would starve the list, which takes library.db first.
    connection.release();
    TRY_DB(flip, std::move(flipped));
    if (!flip) return std::unexpected(ApiError::not_found("Image not found"));
    step_favorite_count(*library, directory_id, *flip ? 1 : -1);
    return *flip;
}

asio::awaitable<http::Response> set_image_favorite(http::Request& request, state::AppState& state) {
    auto asked = read_image_file_request(request);
    if (!asked) co_return std::move(asked.error());
    auto work = [state, peer = request.peer, library_id = asked->library_id, directory_id = asked->directory_id,
                 image_id = asked->image_id]() { return toggle_favorite(state, peer, library_id, directory_id, image_id); };
    auto toggled = joined_result(co_await util::blocking(std::move(work)));
    if (!toggled) co_return server::api_error_response(std::move(toggled.error()));
    services::broadcast_event(state->events->library_events, "image_updated",
                              util::json{{"directory_id", asked->directory_id},
                                         {"image_id", asked->image_id},
                                         {"is_favorite", *toggled},
                                         {"library_id", asked->library_id}});
    co_return server::json_result_response(util::json{{"is_favorite", *toggled}});
}

}  // namespace

void register_favorite_routes(server::Router& router) {
    router.post("/api/images/{image_id}/favorite", set_image_favorite);
}

}  // namespace mirrowdale::routes::images
