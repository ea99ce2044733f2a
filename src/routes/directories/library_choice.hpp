#pragma once
// How the directory routes read the `library_id` of their query and turn an id into an open
// library.  An absent id or exactly "primary" names the primary library; any other text is looked
// up in the registry (the primary's own uuid included), and no match is 404 "Library '{}' not
// found or not mounted" with the text as received.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/library.hpp"
#include "server/api_error.hpp"
#include "server/http.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"

namespace mirrowdale::routes::directories {

// `library_id` of the query string: nothing when absent, the decoded text (possibly empty) when
// present; the key given twice is refused with 400 before any work, as every query reader does.
std::expected<std::optional<std::string>, http::Response> query_library_id(const http::Request& req);

// `select_request_library`.
util::ApiResult<db::LibraryRef> select_request_library(const state::AppState& state,
                                                         const std::optional<std::string>& library_id);

// The `{directory_id}` of the path and the `library_id` of the query, read in that order.
struct DirectoryAddress {
    std::int64_t directory_id;
    std::optional<std::string> library_id;
};
std::expected<DirectoryAddress, http::Response> directory_address(const http::Request& req);

// A directory address with its library opened: what a handler needs when it reads no body.
struct DirectoryTarget {
    std::int64_t directory_id;
    db::LibraryRef library;
};
std::expected<DirectoryTarget, http::Response> directory_target(const http::Request& req, const state::AppState& state);

// For every route that shows or changes one directory: 404 "Directory not found" when the
// directory is hidden from the client (its zone, the family-mode lock), exactly as the list leaves
// it out, so a hidden directory can be neither read nor changed nor told apart from one that does
// not exist; the errors of `client_visible_directories` otherwise.  `pin_given`: the request
// proved the family-mode PIN, so the lock hides nothing from it (the zone still does).  Blocking.
util::ApiResult<void> require_visible_directory(const state::AppState& state,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                                const db::Library& library, std::int64_t directory_id,
                                                bool pin_given = false);

// The directories of `library` the client may see, for the routes that take a list of them: an id
// outside it is answered as one that does not exist.  Blocking.
util::ApiResult<state::DirectoryVisibility> visible_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library);

}  // namespace mirrowdale::routes::directories
