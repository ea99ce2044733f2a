/*
 * Works out which tags a client may learn of by reading the directory databases its view allows.
 * restricting_directories decides whether a request is restricted at all; its result feeds either
 * the map of all counts, the count of one tag, or a TagSeenCheck. All three choose directories and
 * ratings through the same two helpers, so list, detail and completion agree on what is visible. A
 * directory that cannot be opened or queried adds nothing and raises no error.
 */
#include "routes/tags/visible_tags.hpp"

#include <array>

#include "db/library_tags.hpp"
#include "state/lookups.hpp"
#include "util/tag_name.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::tags {

namespace {

constexpr std::array<std::string_view, 5> kCategories{"general", "character", "copyright", "artist", "meta"};

// The quotes are part of the value, since it serves as SQL text.
constexpr std::string_view kAllRatings = "'pg','pg13','r','x','xxx'";
constexpr std::string_view kFamilyRatings = "'pg','pg13'";

}  // namespace

std::string normalize_tag_name(std::string_view text) { return util::tag_name_form(text); }

bool is_tag_category(std::string_view word) {
    for (auto known : kCategories)
        if (known == word) return true;
    return false;
}

// The views point at constants that live as long as the program, so TagSeenCheck can keep one
// without owning the text.
std::string_view counted_ratings(bool family_locked) { return family_locked ? kFamilyRatings : kAllRatings; }

// When unrestricted is set, `ids` is not looked at and the files in the folder decide. Otherwise
// ids 3, 7 and 9 with files for only 3 and 9 give 3 and 9.
std::vector<std::int64_t> visible_directories_with_database(const db::Library& library,
                                                            const state::DirectoryVisibility& visible) {
    std::vector<std::int64_t> ids;
    const auto& folder = library.directory_dbs.directories_folder();
    if (visible.unrestricted) return db::list_directory_db_ids(folder);
    for (auto id : visible.ids)
        if (state::directory_db_exists(folder, id)) ids.push_back(id);
    return ids;
}

VisibleTagCounts visible_tag_counts(const db::Library& library, const state::DirectoryVisibility& visible,
                                    bool family_locked) {
    VisibleTagCounts counts;
    // An empty `ids` means nothing is visible only if unrestricted is not set, so both are tested.
    if (!visible.unrestricted && visible.ids.empty()) return counts;
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (!connection) continue;
        auto rows = db::counted_images_by_tag(connection->get(), counted_ratings(family_locked));
        if (!rows) continue;
        // A new entry starts at zero. A tag on 2 images in one directory and 3 in another ends at
        // 5.
        for (const auto& [tag_id, count] : *rows) counts[tag_id] += count;
    }
    return counts;
}

// Must follow the same rules as visible_tag_counts, or a tag's own record would contradict the
// list.
std::int64_t visible_count_of_tag(const db::Library& library, const state::DirectoryVisibility& visible,
                                  bool family_locked, std::int64_t tag_id) {
    std::int64_t total = 0;
    if (!visible.unrestricted && visible.ids.empty()) return total;
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (!connection) continue;
        auto count = db::counted_images_of_tag(connection->get(), counted_ratings(family_locked), tag_id);
        if (count) total += *count;
    }
    return total;
}

util::ApiResult<std::optional<state::DirectoryVisibility>> restricting_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    db::Connection& library_connection) {
    const auto view = state::client_view(state, peer);
    // The empty optional says "no restriction". A failed query is returned as an error instead, so
    // it cannot be mistaken for full access.
    if (view.sees_all()) return std::optional<state::DirectoryVisibility>{};
    TRY_WITH(visible, state::query_visible_directories(library_connection, view.zone, view.locked),
             util::ApiError::internal);
    return std::optional<state::DirectoryVisibility>{std::move(visible)};
}

util::ApiResult<std::optional<VisibleTagCounts>> tag_restriction(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library, db::Connection& library_connection) {
    TRY(visible, restricting_directories(state, peer, library_connection));
    if (!visible) return std::optional<VisibleTagCounts>{};
    return std::optional<VisibleTagCounts>{
        visible_tag_counts(library, *visible, state::client_view(state, peer).locked)};
}

// The map is unordered, so callers must not rely on the order of the ids.
std::vector<std::int64_t> tag_ids(const VisibleTagCounts& counts) {
    std::vector<std::int64_t> ids;
    ids.reserve(counts.size());
    for (const auto& [id, count] : counts) ids.push_back(id);
    return ids;
}

// Opens its connections once and keeps them, so a walk over many candidates does not fetch them
// again for each tag. Directories that fail to open are left out, which any_directory() reflects.
TagSeenCheck::TagSeenCheck(const db::Library& library, const state::DirectoryVisibility& visible, bool family_locked)
    : ratings_(counted_ratings(family_locked)) {
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (connection) connections_.push_back(std::move(*connection));
    }
}

// A database that cannot answer is passed over, as in the counts.
bool TagSeenCheck::seen(std::int64_t tag_id) {
    for (auto& connection : connections_) {
        auto found = db::tag_has_counted_image(connection.get(), ratings_, tag_id);
        // Stops at the first directory with a match; the number of images does not matter here.
        if (found && *found) return true;
    }
    return false;
}

}  // namespace mirrowdale::routes::tags
