// PATCH /api/images/{image_id}/rating: sets the content rating of one image.
//
// A directory the client names is the one changed: when its database does not hold the image the
// answer is 404, never a change to an image of the same id in another directory. Without a
// directory the library's directory databases are searched, then the main database's own table,
// where images live after a library migration; a named directory whose database is gone (its rows
// migrated) is looked for in the main database only.

#include <array>

#include "db/image_records.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

constexpr std::array<std::string_view, 5> kRatings{"pg", "pg13", "r", "x", "xxx"};
// The number of rows changed.
ApiResult<int> update_rating(db::Connection& connection, const std::string& rating, std::int64_t image_id) {
    TRY_DB(changed, db::set_image_rating(connection, image_id, rating));
    return changed;
}

ApiResult<int> update_in_directory(const db::Library& library, std::int64_t directory_id, const std::string& rating,
                                   std::int64_t image_id) {
    TRY(connection, state::directory_connection(library, directory_id));
    return update_rating(connection.get(), rating, image_id);
}

ApiResult<void> update_in_library_table(const db::Library& library, const state::DirectoryVisibility& visible,
                                        const std::string& rating, std::int64_t image_id) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    if (!state::library_image_visible(connection.get(), image_id, visible))
        return std::unexpected(ApiError::not_found("Image not found"));
    TRY(changed, update_rating(connection.get(), rating, image_id));
    if (changed == 0) return std::unexpected(ApiError::not_found("Image not found"));
    return {};
}

ApiResult<void> set_rating(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                           std::optional<std::string> library_id, std::optional<std::int64_t> directory_id,
                           std::string rating, std::int64_t image_id) {
    TRY(library, state::find_library(state, library_id.value_or("primary")));
    const db::Library& lib = *library;
    TRY(visible, state::client_visible_directories(state, peer, lib));

    if (directory_id) {
        if (!visible.admits(*directory_id)) return std::unexpected(ApiError::not_found("Image not found"));
        if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), *directory_id))
            return update_in_library_table(lib, visible, rating, image_id);
        TRY(changed, update_in_directory(lib, *directory_id, rating, image_id));
        if (changed == 0) return std::unexpected(ApiError::not_found("Image not found"));
        return {};
    }
    TRY(found, state::find_image_directory(lib, image_id, visible));
    if (found) {
        TRY_OK(update_in_directory(lib, *found, rating, image_id));
        return {};
    }
    return update_in_library_table(lib, visible, rating, image_id);
}

asio::awaitable<http::Response> set_image_rating(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto fields = server::QueryFields::read(request, {"rating", "directory_id", "library_id"});
    if (!fields) co_return std::move(fields.error());
    auto rating = fields->text("rating");
    if (!rating) co_return server::plain_refusal(400, "Failed to deserialize query string: missing field `rating`");
    auto directory_id = fields->integer("directory_id");
    if (!directory_id) co_return std::move(directory_id.error());
    bool known = false;
    for (auto word : kRatings) known = known || word == *rating;
    if (!known) co_return server::api_error_response(ApiError::bad_request(fmt::format("Invalid rating: {}", *rating)));

    auto work = [state, peer = request.peer, library_id = fields->text("library_id"), directory_id = *directory_id,
                 rating = *rating, image_id = *image_id]() {
        return set_rating(state, peer, library_id, directory_id, rating, image_id);
    };
    auto done = joined_result(co_await util::blocking(std::move(work)));
    if (!done) co_return server::api_error_response(std::move(done.error()));
    co_return server::json_result_response(util::json{{"rating", *rating}});
}

}  // namespace

void register_rating_routes(server::Router& router) { router.patch("/api/images/{image_id}/rating", set_image_rating); }

}  // namespace mirrowdale::routes::images
