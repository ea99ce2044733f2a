/*
 * Resolves collection items to image rows in the per-directory databases and decides what a client
 * is shown of them. `resolve_item` is the centre: it finds the library, asks `ClientDirectories`
 * for the visible set, then reads the named directory or searches them all. A failure on the way
 * gives the stub `{"id": n}` instead of an error, and `visible_entries` tells stubs from images by
 * the missing `url`. One `ClientDirectories` is passed through the calls and fills up as libraries
 * are first met.
 */
#include "routes/collections/item_images.hpp"

#include <cmath>
#include <limits>

#include "db/directory_db.hpp"
#include "routes/prelude.hpp"
#include "state/lookups.hpp"
#include "util/int_range.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::collections {

namespace {

// `image_in_directory` reads these columns by position, from 0 for `id` to 9 for `view_count`, so
// a column put in the middle means renumbering the reads there.
constexpr std::string_view kImageRow =
    "SELECT id, filename, file_hash, width, height, file_size, duration, rating, is_favorite, view_count "
    "FROM images WHERE id = ?1";

using util::fits_int32;

// `ok` is only ever cleared here, not set, so one flag can gather several columns: a null leaves
// it as it was, and a value outside int32 makes the caller drop the row.
json nullable_int32(const db::Statement& row, int column, bool& ok) {
    if (row.column_is_null(column)) return nullptr;
    const std::int64_t value = row.column_int64(column);
    ok = ok && fits_int32(value);
    return value;
}

// The image row of one directory database, or nothing when it is absent or unreadable.
std::optional<json> image_in_directory(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    if (!state::directory_db_exists(library.directory_dbs.directories_folder(), directory_id)) return std::nullopt;
    auto connection = state::directory_connection(library, directory_id);
    if (!connection) return std::nullopt;
    auto statement = connection->get().prepare(kImageRow);
    if (!statement || !statement->bind(1, image_id)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    const db::Statement& r = *statement;
    // A row without a filename, hash or rating counts as absent. Width, height, size and duration
    // may be null and are passed on as null.
    if (r.column_is_null(1) || r.column_is_null(2) || r.column_is_null(7)) return std::nullopt;
    bool ok = true;
    json width = nullable_int32(r, 3, ok);
    json height = nullable_int32(r, 4, ok);
    const std::int64_t view_count = r.column_int64(9);
    if (!ok || !fits_int32(view_count)) return std::nullopt;
    json duration = nullptr;
    // JSON has no form for infinity or NaN, so such a duration is given as null.
    if (!r.column_is_null(6) && std::isfinite(r.column_double(6))) duration = r.column_double(6);
    const std::string hash = r.column_string(2);
    const std::string encoded = util::percent_encode(library.uuid);
    const std::int64_t id = r.column_int64(0);
    return json{{"id", id},
                {"filename", r.column_string(1)},
                {"file_hash", hash},
                {"width", std::move(width)},
                {"height", std::move(height)},
                {"file_size", r.column_is_null(5) ? json(nullptr) : json(r.column_int64(5))},
                {"duration", std::move(duration)},
                {"rating", r.column_string(7)},
                {"is_favorite", r.column_int64(8) != 0},
                {"view_count", view_count},
                {"library_id", library.uuid},
                {"directory_id", directory_id},
                {"thumbnail_url", fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", id,
                                              directory_id, encoded, hash)},
                {"url", fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", id, directory_id,
                                    encoded, hash)}};
}

}  // namespace

// The pointer leads into `known_`. A `std::map` leaves its elements in place when others are
// added, so it stays valid for the life of this object; a container that moves its elements would
// break that. A failure is not remembered, and the next call asks again.
util::ApiResult<const state::DirectoryVisibility*> ClientDirectories::of(const db::Library& library) {
    if (auto known = known_.find(library.uuid); known != known_.end()) return &known->second;
    TRY(visible, state::client_visible_directories(state_, peer_, library));
    return &known_.emplace(library.uuid, std::move(visible)).first->second;
}

bool ClientDirectories::sees_all() const { return state::client_view(state_, peer_).sees_all(); }

std::vector<json> visible_entries(const state::AppState& state, ClientDirectories& directories,
                                  const std::vector<ItemLocator>& items) {
    std::vector<json> out;
    for (const auto& item : items) {
        auto entry = resolve_item(state, directories, item);
        // Only the full form built by `image_in_directory` has `url`. If that key were renamed
        // there, every entry would be dropped here.
        if (entry.contains("url")) out.push_back(std::move(entry));
    }
    return out;
}

db::LibraryRef item_library(const state::AppState& state, const ItemLocator& item) {
    const auto& primary = state->libraries->primary();
    // An item stored without a library belongs to the primary one, and the primary's own uuid
    // takes the same short way without a lookup.
    if (!item.library_id || *item.library_id == primary->uuid) return primary;
    return state::resolve_library(state, *item.library_id);
}

json resolve_item(const state::AppState& state, ClientDirectories& directories, const ItemLocator& item) {
    const json unresolved{{"id", item.image_id}};
    auto library = item_library(state, item);
    if (!library) return unresolved;
    auto visible = directories.of(*library);
    if (!visible) return unresolved;
    if (item.directory_id) {
        // Visibility is tested before the directory's database is read. A hidden directory and a
        // missing image give the same stub, so the answer does not tell which it was.
        if (!(*visible)->admits(*item.directory_id)) return unresolved;
        return image_in_directory(*library, *item.directory_id, item.image_id).value_or(unresolved);
    }
    // A bare id names an image only where one directory alone holds it: with two, the item could
    // be either, and showing the one the client may see when the other is hidden would show an
    // image that was never added.
    std::optional<json> only;
    // The search takes in hidden directories too and tests visibility only at the end. With image
    // 7 in visible directory 1 and hidden directory 3, the second find returns the stub; skipping
    // 3 in the loop would have shown the image of 1.
    std::optional<std::int64_t> holder;
    for (auto directory_id : db::list_directory_db_ids(library->directory_dbs.directories_folder())) {
        auto found = image_in_directory(*library, directory_id, item.image_id);
        if (!found) continue;
        if (holder) return unresolved;
        holder = directory_id;
        only = std::move(found);
    }
    if (!holder || !(*visible)->admits(*holder)) return unresolved;
    return std::move(*only);
}

// Counts only directories the client may see, where `resolve_item` searches the hidden ones as
// well. With image 7 in visible directory 1 and hidden directory 3 this gives just 1, and
// `bare_origins` stores the item with that directory.
std::vector<std::int64_t> directories_holding(const state::AppState& state, ClientDirectories& directories,
                                              std::int64_t image_id) {
    std::vector<std::int64_t> out;
    const auto& library = state->libraries->primary();
    auto visible = directories.of(*library);
    if (!visible) return out;
    for (auto directory_id : db::list_directory_db_ids(library->directory_dbs.directories_folder()))
        if ((*visible)->admits(directory_id) && image_in_directory(*library, directory_id, image_id))
            out.push_back(directory_id);
    return out;
}

// Makes no visibility test of its own: `list_collections_body` calls it only after deciding that
// the client may be told of the cover.
std::string cover_thumbnail_url(const state::AppState& state, const ItemLocator& cover) {
    const std::string bare = fmt::format("/api/images/{}/thumbnail", cover.image_id);
    auto library = item_library(state, cover);
    if (!library) return bare;
    std::optional<std::int64_t> directory = cover.directory_id;
    // Only a link is made here: a directory that cannot be read leaves it bare.
    if (!directory) directory = state::find_image_directory(*library, cover.image_id).value_or(std::nullopt);
    if (!directory) return bare;
    return fmt::format("{}?directory_id={}&library_id={}", bare, *directory, util::percent_encode(library->uuid));
}

}  // namespace mirrowdale::routes::collections
