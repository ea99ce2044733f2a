/*
 * Turns an adjustment request into checked values and finds the single file on disk they may apply
 * to. `read_adjustment_request` chains the parsing helpers and ends with the visibility check, so
 * a refusal leaves before any image file is looked at. `locate_adjustable_image` then pairs the
 * file's path with the hash stored in the directory's database, and `verify_file_hash` can later
 * compare that hash with the file's current content. Failures travel as values: ready HTTP
 * responses while the request is read, `ApiError` afterwards.
 */
#include "routes/images/editing/blocks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <vector>

#include "db/image_records.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/visibility.hpp"
#include "routes/prelude.hpp"
#include "services/import/content_hash.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/image_file_paths.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images::editing {

// The names must match the literals in `adjustments_from_body`: a key renamed only here would be
// skipped there, and its value would stay at the default.
const util::Field kBrightnessField{"brightness", FieldKind::Integer, Presence::Defaulted};
const util::Field kContrastField{"contrast", FieldKind::Integer, Presence::Defaulted};
const util::Field kGammaField{"gamma", FieldKind::Integer, Presence::Defaulted};

std::expected<Adjustments, http::Response> adjustments_from_body(const util::json& body) {
    Adjustments out;
    for (auto [name, slot] : {std::pair{"brightness", &out.brightness}, std::pair{"contrast", &out.contrast},
                              std::pair{"gamma", &out.gamma}}) {
        if (!body.contains(name)) continue;
        // Read as 64 bits first, so that a value too large is seen rather than wrapped: 4294967297
        // cast straight to 32 bits would become 1 and pass the later range check.
        auto value = body[name].get<std::int64_t>();
        if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(server::plain_refusal(
                422, fmt::format("Failed to deserialize the JSON body into the target type: {}: invalid value: "
                                 "integer `{}`, expected i32",
                                 name, value)));
        *slot = static_cast<std::int32_t>(value);
    }
    return out;
}

// Both bounds are allowed, and the first failure decides the answer: brightness 250 with gamma 300
// reports brightness alone.
ApiResult<void> validate_adjustments(const Adjustments& a) {
    if (a.brightness < -200 || a.brightness > 200)
        return std::unexpected(ApiError::bad_request("Brightness must be between -200 and +200"));
    if (a.contrast < -100 || a.contrast > 100)
        return std::unexpected(ApiError::bad_request("Contrast must be between -100 and +100"));
    if (a.gamma < -100 || a.gamma > 100)
        return std::unexpected(ApiError::bad_request("Gamma must be between -100 and +100"));
    return {};
}

std::expected<ImageLocationQuery, http::Response> read_location_query(const http::Request& request) {
    TRY(fields, server::QueryFields::read(request, {"library_id", "directory_id"}));
    auto library_id = fields.text("library_id");
    if (!library_id)
        return std::unexpected(
            server::plain_refusal(400, "Failed to deserialize query string: missing field `library_id`"));
    // Two outcomes are kept apart: a failed read returns its own refusal here, while an absent
    // value arrives as empty and gets the missing-field text below.
    TRY(directory_id, fields.integer("directory_id"));
    if (!directory_id)
        return std::unexpected(
            server::plain_refusal(400, "Failed to deserialize query string: missing field `directory_id`"));
    return ImageLocationQuery{*library_id, *directory_id};
}

boost::asio::awaitable<std::expected<AdjustmentRequest, http::Response>> read_adjustment_request(
    http::Request& request, const state::AppState& state, const util::Record& record) {
    CO_TRY(image_id, server::path_int(request, "image_id"));
    CO_TRY(query, read_location_query(request));
    CO_TRY(body, server::read_json_body(request, record));
    CO_TRY(adjustments, adjustments_from_body(body));
    if (auto valid = validate_adjustments(adjustments); !valid)
        co_return std::unexpected(server::api_error_response(std::move(valid.error())));
    if (auto hidden = co_await refuse_hidden_image(request, state, query.library_id, query.directory_id, image_id))
        co_return std::unexpected(std::move(*hidden));
    // `query` and `body` are moved only now, since the visibility check above still reads the
    // query's fields.
    co_return AdjustmentRequest{image_id, std::move(query), std::move(body), adjustments};
}

ApiResult<CapturedImage> locate_adjustable_image(const state::AppState& state, std::string_view library_id,
                                                 std::int64_t directory_id, std::int64_t image_id) {
    TRY(library, state::find_library(state, library_id));
    const db::Library& lib = *library;
    if (!state::directory_db_exists(lib.directory_dbs.directories_folder(), directory_id))
        return std::unexpected(
            ApiError::not_found(fmt::format("Directory {} not found in library '{}'", directory_id, lib.uuid)));
    TRY(connection, state::directory_connection(lib, directory_id));
    auto& conn = connection.get();

    // The outer result carries a database failure, the inner optional an image without a stored
    // hash; only the latter is answered as 404.
    TRY_DB(stored_hash, db::image_file_hash(conn, image_id));
    if (!stored_hash)
        return std::unexpected(ApiError::not_found(
            fmt::format("Image {} not found in library '{}' directory {}", image_id, lib.uuid, directory_id)));
    std::string file_hash = std::move(*stored_hash);
    TRY(paths, state::image_file_paths(conn, image_id, state::FileRecords::Available));
    // A file on an unplugged drive is not lost: the refusal says where it is. The directory's
    // connection goes back first, as the judgement reads library.db.
    auto missing = [&](std::string_view detail) {
        // `conn` must not be used after this, so callers return the result of `missing` at once.
        connection.release();
        if (services::directory_is_offline(lib, directory_id))
            return std::unexpected(ApiError::service_unavailable("Drive is offline"));
        return std::unexpected(ApiError::not_found(std::string(detail)));
    };
    if (paths.empty()) return missing("Image file not found");
    // With two existing paths there is no telling which file is meant, so none is picked.
    if (paths.size() > 1)
        return std::unexpected(ApiError::bad_request(
            "Image adjustment is ambiguous because multiple existing file paths share this image"));
    struct stat st {};
    // `lstat` describes the link itself; `stat` would follow it, and the symlink test below could
    // never match.
    if (::lstat(paths[0].c_str(), &st) != 0) return missing("Image file not found on disk");
    if (S_ISLNK(st.st_mode))
        return std::unexpected(ApiError::bad_request("Image adjustments do not follow symbolic links"));
    // Something does exist at the path, such as a folder, so the offline judgement is not needed.
    if (!S_ISREG(st.st_mode)) return std::unexpected(ApiError::not_found("Image file not found on disk"));
    return CapturedImage{paths[0], std::move(file_hash), library};
}

// Hashes the file afresh and compares content, so a changed timestamp alone is no mismatch.
ApiResult<void> verify_file_hash(const std::filesystem::path& path, std::string_view expected) {
    TRY_WITH(hash, services::fast_file_hash(path), hash_error_to_api);
    if (hash != expected) return std::unexpected(ApiError::bad_request(std::string(kImageChanged)));
    return {};
}

ApiError io_error_to_api(std::string_view text) { return ApiError::internal(fmt::format("IO error: {}", text)); }
ApiError hash_error_to_api(std::string_view text) { return ApiError::internal(fmt::format("Hash error: {}", text)); }
ApiError save_error_to_api(std::string_view text) {
    return ApiError::internal(fmt::format("Failed to save adjusted image: {}", text));
}

// A moved-from or disarmed guard deletes nothing, so a path handed from guard to guard is unlinked
// once at most. The result of `unlink` is dropped because a destructor has no caller to report to.
TempFileGuard::~TempFileGuard() {
    if (armed_ && !path_.empty()) (void)::unlink(path_.c_str());
}

}  // namespace mirrowdale::routes::images::editing
