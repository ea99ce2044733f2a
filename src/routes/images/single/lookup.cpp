/*
 * Reads a single-image request into typed values: the lenient parse leaves absent query fields
 * empty, and the strict read builds on it and refuses a request without a directory or library.
 */
#include "routes/images/single/lookup.hpp"

#include "server/extract.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

std::expected<ImageFileQuery, http::Response> parse_image_file_query(const http::Request& request) {
    TRY(fields, server::QueryFields::read(request, {"directory_id", "library_id", "file_hash"}));
    // Only a malformed number fails here; an absent one stays empty, which the detail route takes
    // as a cue to search the directories.
    TRY(directory_id, fields.integer("directory_id"));
    return ImageFileQuery{directory_id, fields.take_text("library_id"), fields.take_text("file_hash")};
}

std::expected<ImageFileRequest, http::Response> read_image_file_request(const http::Request& request) {
    TRY(image_id, server::path_int(request, "image_id"));
    TRY(query, parse_image_file_query(request));
    auto refuse = [](std::string message) {
        return std::unexpected(server::api_error_response(util::ApiError::bad_request(std::move(message))));
    };
    // Tests presence, not value: directory_id=0 passes and is left to the caller's look-ups.
    if (!query.directory_id) return refuse("directory_id is required");
    if (!query.library_id) return refuse("library_id is required");
    return ImageFileRequest{image_id, *query.directory_id, std::move(*query.library_id), std::move(query.file_hash)};
}

}  // namespace mirrowdale::routes::images
