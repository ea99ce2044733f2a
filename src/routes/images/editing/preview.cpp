// Adjustment previews: POST /api/images/{image_id}/preview-adjust renders what an adjustment
// would do into a full-size lossless WebP in the library's `preview_cache` folder and answers its
// URL; GET /api/images/{image_id}/preview serves it while the image still holds the content it
// was rendered from; DELETE removes it.
//
// A render reads a private copy of the image that has passed the content check, so an adjustment
// or an outside change of the file during the render cannot reach the preview. The finished file
// appears under its final name only by a rename, so a reader finds all of it or nothing.
//
// The folder is bounded: a new preview of an image replaces that image's earlier ones, and when
// the folder outgrows `kPreviewCacheLimitBytes` the oldest previews go first. Clients only ever
// show the preview they asked for last.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <xxhash.h>

#include "routes/images/editing/blocks.hpp"
#include "routes/images/editing/editing.hpp"
#include "routes/images/single/cached_file.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/visibility.hpp"
#include "routes/prelude.hpp"
#include "services/editing/safe_move.hpp"
#include "services/import/content_hash.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images::editing {

// Past this many bytes of finished previews the oldest are removed.
inline constexpr std::uintmax_t kPreviewCacheLimitBytes = 512ull * 1024 * 1024;

namespace {

const util::Record kImageAdjustmentRequest{"ImageAdjustmentRequest", {kBrightnessField, kContrastField, kGammaField}};

// The hash is unseeded, so equal adjustments give the same text in every run. The underscores keep
// brightness 1 with contrast 11 apart from brightness 11 with contrast 1, which would otherwise
// both start with 111.
std::string adjustment_hash(const Adjustments& a) {
    auto text = fmt::format("{}_{}_{}", a.brightness, a.contrast, a.gamma);
    return services::hash_text(XXH64(text.data(), text.size(), 0));
}

// Names one render: the current time in nanoseconds as 32 lowercase hex digits, padded with zeros.
// 255 ns after the epoch would give thirty zeros and then ff. Two previews of the same image and
// adjustment made at different times thus get different file names and URLs.
std::string preview_key_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts as 0, because a negative count cast to unsigned would turn
    // into a huge key.
    auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return fmt::format("{:032x}", static_cast<unsigned long long>(nanos));
}

fs::path preview_folder(const db::Library& library) { return library.root / "preview_cache"; }

// The trailing underscore is part of the match in bound_preview_folder: without it the prefix of
// image 1 would also match the previews of image 12 in the same directory and delete them.
std::string image_prefix(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    return fmt::format("{}_{}_{}_", library.uuid, directory_id, image_id);
}

// The name carries everything that identifies a preview, so no record of it is kept elsewhere: GET
// and DELETE rebuild the same name from the query through preview_path_for. A change of the order
// or the separators here makes previews already in the folder unreachable.
std::string preview_name(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                         std::string_view source_hash, std::string_view adjustment, std::string_view key) {
    return fmt::format("{}{}_{}_{}.webp", image_prefix(library, directory_id, image_id), source_hash, adjustment, key);
}

// The source's own extension for the private copy ("image" when it has none).
std::string copy_extension(const fs::path& source) {
    auto name = source.filename().string();
    auto dot = name.rfind('.');
    // A dot in first place marks a hidden file and not an extension: ".photo" gives "image", while
    // "a.tar.gz" gives "gz".
    if (name == ".." || dot == std::string::npos || dot == 0) return "image";
    return name.substr(dot + 1);
}

// Keeps the folder bounded after `kept` was published: earlier previews of the same image go,
// then the oldest previews while the folder is over its limit.
void bound_preview_folder(const fs::path& folder, const fs::path& kept, std::string_view same_image_prefix) {
    struct Entry {
        fs::path path;
        std::uintmax_t size;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        auto name = entry.path().filename().string();
        // Names with a leading dot are the working files of renders that may still be running. The
        // extension test alone would not spare them, since the private copy of a WebP source also
        // ends in ".webp".
        if (name.starts_with(".") || entry.path().extension() != ".webp") continue;
        // The preview just published shares the prefix, so it has to be excluded by its path. What
        // is removed here is never added to `total`.
        if (entry.path() != kept && name.starts_with(same_image_prefix)) {
            fs::remove(entry.path(), ec);
            continue;
        }
        // A file whose size or time cannot be read, for instance because another render has just
        // removed it, is left out of both the total and the candidates.
        auto size = entry.file_size(ec);
        if (ec) continue;
        auto modified = entry.last_write_time(ec);
        if (ec) continue;
        total += size;
        entries.push_back({entry.path(), size, modified});
    }
    // `kept` is counted too. A folder at exactly the limit is left alone.
    if (total <= kPreviewCacheLimitBytes) return;
    // Oldest first by modification time. With three previews of 200 MiB each, the total of 600 MiB
    // is over the 512 MiB limit; removing the first brings it to 400 MiB and the loop stops.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const auto& entry : entries) {
        if (total <= kPreviewCacheLimitBytes) break;
        // The client is about to be given this file's URL, so it stays even when it alone exceeds
        // the limit.
        if (entry.path == kept) continue;
        // The total drops only when this call really removed the file. A failed removal is passed
        // over and the next oldest is tried.
        if (fs::remove(entry.path, ec)) total -= entry.size;
    }
}

// Runs as blocking work: check, copy, check again, decode, adjust, save, sync, rename, then trim
// the folder. The order matters, because nothing carries the final name until the picture is
// complete, and older previews go only once the new one is in place.
ApiResult<void> render_adjustment_preview(const fs::path& source, const std::string& source_hash,
                                          const fs::path& folder, const std::string& file_name,
                                          const Adjustments& adjustments, const std::string& same_image_prefix) {
    // Refuses a source that no longer matches the expected hash before any folder or copy is made.
    TRY_OK(verify_file_hash(source, source_hash));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error_to_api(ec.message()));
    // Both working files lie in the preview folder under a leading dot, which bound_preview_folder
    // skips, and a unique stamp keeps parallel renders from sharing a name.
    TempFileGuard copy(folder /
                       fmt::format(".preview-source-{}.{}", services::editing::unique_stamp(), copy_extension(source)));
    if (auto copied = services::editing::copy_file_exclusive(source, copy.path(), 0600); !copied)
        return std::unexpected(io_error_to_api(copied.error()));
    // The source may have changed between the first check and the end of the copy, so the copy
    // itself must match. From here on only the copy is read.
    TRY_OK(verify_file_hash(copy.path(), source_hash));
    auto image = services::editing::decode_packed8(copy.path(), services::editing::reused_picture_buffer());
    if (!image) return std::unexpected(ApiError::internal(fmt::format("Failed to open image: {}", image.error())));
    auto final_path = folder / file_name;
    TempFileGuard output(folder / fmt::format(".preview-{}.mirrowdale-previewing", services::editing::unique_stamp()));
    services::editing::apply_adjustment_pixels(*image, adjustments);
    auto saved = services::editing::save_image_in_format(*image, output.path(), services::editing::ImageFormat::WebP);
    // Must follow the save, which still needs the pixels, and comes before the error check so that
    // the buffer is handed back after a failed save as well.
    services::editing::keep_picture_buffer(std::move(image->rgba));  // for the next picture
    if (!saved) return std::unexpected(ApiError::internal(fmt::format("Failed to save preview: {}", saved.error())));
    // The data is flushed before the rename, so that a crash does not leave the final name on a
    // file whose contents never reached the disk.
    if (auto synced = services::editing::sync_file_path(output.path()); !synced)
        return std::unexpected(io_error_to_api(synced.error()));
    // Source and target are in the same folder and so on one file system, which is what lets the
    // rename happen in a single step.
    fs::rename(output.path(), final_path, ec);
    if (ec) return std::unexpected(ApiError::internal(fmt::format("Failed to publish preview: {}", ec.message())));
    // The temporary name no longer exists after the rename, so the guard is released. On the
    // earlier error returns it is still armed.
    output.disarm();
    // Trimming reports nothing back: an old preview that cannot be removed does not fail the
    // request whose own preview is already published.
    bound_preview_folder(folder, final_path, same_image_prefix);
    return {};
}

// Works in two blocking steps, first locating the image and then rendering. The file name and the
// URL are built in between from the same hash and key, and the URL is sent only when the render
// succeeded.
asio::awaitable<http::Response> preview_image_adjustment(http::Request& request, state::AppState& state) {
    auto read = co_await read_adjustment_request(request, state, kImageAdjustmentRequest);
    if (!read) co_return std::move(read.error());
    const auto image_id = read->image_id;
    const auto& query = read->location;
    const auto& adjustments = read->adjustments;

    auto lookup = [state, query, image_id]() {
        return locate_adjustable_image(state, query.library_id, query.directory_id, image_id);
    };
    auto located = joined_result(co_await util::blocking(std::move(lookup)));
    if (!located) co_return server::api_error_response(std::move(located.error()));
    // A reference into what `located` holds, so `located` must stay intact until the response is
    // built.
    const db::Library& library = *located->library;
    auto hash = adjustment_hash(adjustments);
    auto key = preview_key_now();
    auto name = preview_name(library, query.directory_id, image_id, located->file_hash, hash, key);
    // These query fields are the ones read_preview_query requires, so the two must change
    // together. The key consists of hex digits and needs no encoding.
    auto url = fmt::format(
        "/api/images/{}/preview?library_id={}&directory_id={}&source_file_hash={}&adjustment_hash={}"
        "&preview_key={}",
        image_id, util::percent_encode(library.uuid), query.directory_id, util::percent_encode(located->file_hash),
        hash, key);
    // `located` is copied and not moved, because its file hash is used again in the response
    // below.
    auto render = [captured = *located, folder = preview_folder(library), name, adjustments,
                   prefix = image_prefix(library, query.directory_id, image_id)]() {
        return render_adjustment_preview(captured.path, captured.file_hash, folder, name, adjustments, prefix);
    };
    auto rendered = joined_result(co_await util::blocking(std::move(render)));
    if (!rendered) co_return server::api_error_response(std::move(rendered.error()));
    co_return server::json_result_response(util::json{
        {"adjustment_hash", hash},
        {"adjustments",
         {{"brightness", adjustments.brightness}, {"contrast", adjustments.contrast}, {"gamma", adjustments.gamma}}},
        {"preview_key", key},
        {"preview_url", url},
        {"source_file_hash", located->file_hash},
    });
}

// The three strings come straight from the client and become parts of a file name, so
// validate_preview_tokens has to accept them before preview_path_for is called.
struct PreviewQuery {
    ImageLocationQuery location;
    std::string adjustment_hash;
    std::string preview_key;
    std::string source_file_hash;
};

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens. Slashes and dots are refused,
// so a token cannot lead the path built from it out of the preview folder. The explicit ranges
// keep the result independent of the locale.
bool valid_token(std::string_view token) {
    if (token.empty() || token.size() > 128) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// All five fields are required. The first one missing, in the order they are read here, is the one
// named in the 400 answer.
std::expected<PreviewQuery, http::Response> read_preview_query(const http::Request& request) {
    TRY(fields, server::QueryFields::read(
                    request, {"library_id", "directory_id", "adjustment_hash", "preview_key", "source_file_hash"}));
    auto missing = [](std::string_view key) {
        return server::plain_refusal(400, fmt::format("Failed to deserialize query string: missing field `{}`", key));
    };
    auto library_id = fields.text("library_id");
    if (!library_id) return std::unexpected(missing("library_id"));
    // Two different failures: TRY returns the refusal for a value that cannot be read as an
    // integer, and the next line handles a field that is absent.
    TRY(directory_id, fields.integer("directory_id"));
    if (!directory_id) return std::unexpected(missing("directory_id"));
    PreviewQuery out{{*library_id, *directory_id}, {}, {}, {}};
    // Each key is paired with the address of its member in `out`, so the loop fills the struct in
    // place.
    for (auto [key, slot] :
         {std::pair{"adjustment_hash", &out.adjustment_hash}, std::pair{"preview_key", &out.preview_key},
          std::pair{"source_file_hash", &out.source_file_hash}}) {
        auto value = fields.text(key);
        if (!value) return std::unexpected(missing(key));
        *slot = *value;
    }
    return out;
}

ApiResult<void> validate_preview_tokens(const PreviewQuery& q) {
    if (!valid_token(q.adjustment_hash)) return std::unexpected(ApiError::bad_request("Invalid adjustment hash"));
    if (!valid_token(q.preview_key)) return std::unexpected(ApiError::bad_request("Invalid preview key"));
    if (!valid_token(q.source_file_hash)) return std::unexpected(ApiError::bad_request("Invalid source file hash"));
    return {};
}

// The library and image id come from the request's lookup, the tokens from the query. A wrong
// token simply yields the name of a file that does not exist.
fs::path preview_path_for(const db::Library& library, const PreviewQuery& q, std::int64_t image_id) {
    return preview_folder(library) / preview_name(library, q.location.directory_id, image_id, q.source_file_hash,
                                                  q.adjustment_hash, q.preview_key);
}

// The image id and the checked preview query of a request for a preview the client may see.
struct PreviewRequest {
    std::int64_t image_id = 0;
    PreviewQuery query;
};

// The shared front of GET and DELETE. It reads the path id and the query, checks the tokens, and
// last asks whether the image is hidden from this client, so a malformed request is refused before
// that check runs. An error is already a complete response for the caller to return.
asio::awaitable<std::expected<PreviewRequest, http::Response>> read_preview_request(http::Request& request,
                                                                                    const state::AppState& state) {
    CO_TRY(image_id, server::path_int(request, "image_id"));
    CO_TRY(query, read_preview_query(request));
    if (auto valid = validate_preview_tokens(query); !valid)
        co_return std::unexpected(server::api_error_response(std::move(valid.error())));
    if (auto hidden = co_await refuse_hidden_image(request, state, query.location.library_id,
                                                   query.location.directory_id, image_id))
        co_return std::unexpected(std::move(*hidden));
    co_return PreviewRequest{image_id, std::move(query)};
}

asio::awaitable<http::Response> get_adjustment_preview(http::Request& request, state::AppState& state) {
    auto read = co_await read_preview_request(request, state);
    if (!read) co_return std::move(read.error());
    auto serve = [state, q = read->query, image_id = read->image_id]() -> ApiResult<http::Response> {
        TRY(captured, locate_adjustable_image(state, q.location.library_id, q.location.directory_id, image_id));
        // If the image was adjusted after the preview was rendered, its hash differs from the one
        // in the URL and the answer is 404, even while the preview file is still in the folder.
        if (captured.file_hash != q.source_file_hash)
            return std::unexpected(ApiError::not_found("Preview source is no longer current"));
        auto path = preview_path_for(*captured.library, q, image_id);
        struct stat st {};
        // A missing file, perhaps trimmed by a later render, and anything that is not a regular
        // file get the same 404.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return std::unexpected(ApiError::not_found("No matching preview found"));
        return cached_file_response(path, st, "image/webp", false);
    };
    auto served = joined_result(co_await util::blocking(std::move(serve)));
    if (!served) co_return server::api_error_response(std::move(served.error()));
    co_return std::move(*served);
}

asio::awaitable<http::Response> delete_adjustment_preview(http::Request& request, state::AppState& state) {
    auto read = co_await read_preview_request(request, state);
    if (!read) co_return std::move(read.error());
    auto remove = [state, q = read->query, image_id = read->image_id]() -> ApiResult<util::json> {
        // The lookup supplies the library whose folder holds the preview. Unlike GET, the file
        // hash is not compared, so a preview of outdated content can still be deleted.
        TRY(captured, locate_adjustable_image(state, q.location.library_id, q.location.directory_id, image_id));
        auto path = preview_path_for(*captured.library, q, image_id);
        if (::unlink(path.c_str()) == 0) return util::json{{"deleted", 1}};
        // Deleting a preview that is already gone counts as success with 0 deleted, so a repeated
        // request does no harm.
        if (errno == ENOENT) return util::json{{"deleted", 0}};
        return std::unexpected(io_error_to_api(std::strerror(errno)));
    };
    auto deleted = joined_result(co_await util::blocking(std::move(remove)));
    co_return server::json_result_response(std::move(deleted));
}

}  // namespace

// The handlers are local to this file and reachable only through these routes. The `image_id`
// placeholder must keep its name, because read_preview_request looks the path value up by it.
void register_preview_routes(server::Router& router) {
    router.post("/api/images/{image_id}/preview-adjust", preview_image_adjustment);
    router.get("/api/images/{image_id}/preview", get_adjustment_preview);
    router.del("/api/images/{image_id}/preview", delete_adjustment_preview);
}

}  // namespace mirrowdale::routes::images::editing
