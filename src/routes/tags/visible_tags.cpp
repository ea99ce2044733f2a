#include "routes/tags/visible_tags.hpp"

#include <array>

#include <fmt/format.h>

#include "state/lookups.hpp"
#include "util/tag_name.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::tags {

namespace {

constexpr std::array<std::string_view, 5> kCategories{"general", "character", "copyright", "artist", "meta"};

constexpr std::string_view kAllRatings = "'pg','pg13','r','x','xxx'";
constexpr std::string_view kFamilyRatings = "'pg','pg13'";

}  // namespace

std::string normalize_tag_name(std::string_view text) { return util::tag_name_form(text); }

bool is_tag_category(std::string_view word) {
    for (auto known : kCategories)
        if (known == word) return true;
    return false;
}

std::string_view counted_ratings(bool family_locked) { return family_locked ? kFamilyRatings : kAllRatings; }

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
    if (!visible.unrestricted && visible.ids.empty()) return counts;
    const std::string sql = fmt::format(
        "SELECT it.tag_id, COUNT(DISTINCT it.image_id) FROM image_tags it "
        "INNER JOIN images i ON i.id = it.image_id "
        "WHERE i.rating IN ({}) "
        "GROUP BY it.tag_id",
        counted_ratings(family_locked));
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (!connection) continue;
        auto statement = connection->get().prepare(sql);
        if (!statement) continue;
        while (true) {
            auto row = statement->step();
            if (!row || !*row) break;
            if (statement->column_is_null(0) || statement->column_is_null(1)) continue;
            counts[statement->column_int64(0)] += statement->column_int64(1);
        }
    }
    return counts;
}

std::int64_t visible_count_of_tag(const db::Library& library, const state::DirectoryVisibility& visible,
                                  bool family_locked, std::int64_t tag_id) {
    std::int64_t total = 0;
    if (!visible.unrestricted && visible.ids.empty()) return total;
    const std::string sql = fmt::format(
        "SELECT COUNT(DISTINCT it.image_id) FROM image_tags it "
        "INNER JOIN images i ON i.id = it.image_id "
        "WHERE it.tag_id = ?1 AND i.rating IN ({})",
        counted_ratings(family_locked));
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (!connection) continue;
        auto statement = connection->get().prepare(sql);
        if (!statement || !statement->bind(1, tag_id)) continue;
        auto row = statement->step();
        if (row && *row) total += statement->column_int64(0);
    }
    return total;
}

util::ApiResult<std::optional<state::DirectoryVisibility>> restricting_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    db::Connection& library_connection) {
    const auto view = state::client_view(state, peer);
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

std::string tag_id_list(const VisibleTagCounts& counts) {
    std::string text;
    for (const auto& [id, count] : counts) {
        if (!text.empty()) text += ',';
        text += std::to_string(id);
    }
    return text;
}

TagSeenCheck::TagSeenCheck(const db::Library& library, const state::DirectoryVisibility& visible,
                           bool family_locked)
    : sql_(fmt::format("SELECT 1 FROM image_tags it INNER JOIN images i ON i.id = it.image_id "
                       "WHERE it.tag_id = ?1 AND i.rating IN ({}) LIMIT 1",
                       counted_ratings(family_locked))) {
    for (auto directory_id : visible_directories_with_database(library, visible)) {
        auto connection = state::directory_connection(library, directory_id);
        if (connection) connections_.push_back(std::move(*connection));
    }
}

bool TagSeenCheck::seen(std::int64_t tag_id) {
    for (auto& connection : connections_) {
        auto statement = connection.get().cached(sql_);
        if (!statement) continue;
        bool found = false;
        if ((*statement)->bind(1, tag_id)) {
            auto row = (*statement)->step();
            found = row && *row;
        }
        (*statement)->reset();
        if (found) return true;
    }
    return false;
}

}  // namespace mirrowdale::routes::tags
