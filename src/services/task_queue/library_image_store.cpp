/*
 * Picks the image file to send to an add-on and writes the add-on's answer back to SQLite. Tags
 * take the longest path: predictions are validated as a whole, missing names are added to the
 * library's database, the image's automatic links are replaced in its directory's database, and
 * post counts are summed again over the directories. The two databases are committed separately,
 * so a failure in the second is made good by deleting the tags just created. Tag writing runs
 * under one mutex and recounting under a second, taken in that order.
 */
#include "services/task_queue/library_image_store.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/transaction.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/tag_name.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;
using util::pool_error;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::ApiError;

// A category outside this list makes the whole prediction answer fail.
constexpr std::array<std::string_view, 5> kCategories = {"general", "character", "copyright", "artist", "meta"};

// Serialise tag writing and recounting across every task worker.
std::mutex tag_persistence_lock;
// Separate from the lock above because persist_auto_tags still holds that one when it calls
// refresh_tag_post_counts, and a std::mutex cannot be locked twice by one thread. Code holding
// this lock must not call persist_auto_tags, or the two could deadlock.
std::mutex tag_count_refresh_lock;

// Names are merged and stored in this form, so spellings that normalise alike become one tag.
std::string normalise_name(std::string_view raw) { return util::tag_name_form(util::trim_unicode_white_space(raw)); }

std::int64_t first_int64(db::Statement& s) { return s.column_int64(0); }

// Swaps the image's automatic links for the new ones in one transaction and leaves manual links
// alone. For example, with manual tag 4, automatic tags 7 and 9, and new predictions 4 and 9, tags
// 7 and 9 are deleted, 9 is inserted anew, and 4 stays manual where the table allows one row per
// image and tag. An error before the commit returns without committing.
util::ApiResult<void> replace_auto_tags(db::Connection& connection, std::int64_t image_id,
                                        std::unordered_set<std::int64_t>& affected,
                                        const std::vector<std::pair<std::int64_t, double>>& pairs) {
    TRY_DB(transaction, db::Transaction::begin(connection, db::TransactionMode::Deferred));
    TRY_DB(old, db::query_all(connection, "SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0",
                              first_int64, image_id));
    // Gathered before the delete, since a tag that loses its link needs a new count too; in the
    // example above, 7 would otherwise keep its old one.
    affected.insert(old.begin(), old.end());
    TRY_DB_OK(db::execute_bound(connection, "DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0", image_id));
    for (const auto& [tag_id, confidence] : pairs) {
        TRY_DB_OK(db::execute_bound(db::kept, connection,
                                    "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n"
                                    "                 VALUES (?1, ?2, ?3, 0)",
                                    image_id, tag_id, confidence));
    }
    TRY_DB_OK(transaction.commit());
    return {};
}

// The new tags were committed to the library's database before the links failed, so they have to
// be removed by hand. Each is looked for in the directory databases first and kept at the first
// link found. The directory connection goes out of scope on each pass, so none is held when the
// library's pool is asked.
util::ApiResult<void> delete_unlinked_new_tags(const db::Library& library, const std::vector<std::int64_t>& created) {
    for (std::int64_t tag_id : created) {
        bool used = false;
        for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
            auto pool = db::get_directory_db(library.directory_dbs, directory_id);
            if (!pool) continue;
            auto connection = pool->get();
            if (!connection) continue;
            TRY_DB(count, db::query_one(connection->get(), "SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1",
                                        first_int64, tag_id));
            if (count && *count > 0) {
                used = true;
                break;
            }
        }
        if (used) continue;
        TRY_WITH(connection, library.pool.get(), pool_error);
        // The conditions are part of the statement, so a tag with a post count or a link in this
        // database survives even when the search above found none.
        TRY_DB_OK(db::execute_bound(connection.get(),
                                    "DELETE FROM tags\n                 WHERE id = ?1 AND post_count = 0\n"
                                    "                   AND NOT EXISTS (SELECT 1 FROM image_tags WHERE tag_id = ?1)",
                                    tag_id));
    }
    return {};
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Has no fields, so one const instance can serve all workers; the databases come in with each
// call.
class LibraryImageStore final : public ImageTaskStore {
public:
    util::ApiResult<std::string> find_available_file(const db::Library& library, std::int64_t directory_id,
                                                       std::int64_t image_id) const override {
        TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
        TRY_WITH(connection, pool.get(), pool_error);
        // The recorded flags narrow the list, oldest row first, and the loop below then checks the
        // disk, because a file can vanish after file_exists was set. A NULL file_status counts as
        // usable through COALESCE.
        TRY_DB(paths,
               db::query_all(
                   connection.get(),
                   "SELECT original_path FROM image_files\n             WHERE image_id = ?1 AND file_exists = 1\n"
                   "               AND curation_discarded_at IS NULL\n"
                   "               AND COALESCE(file_status, '') != 'drive_offline'\n             ORDER BY id",
                   [](db::Statement& s) { return s.column_string(0); }, image_id));
        for (const auto& path : paths)
            if (is_regular_file(path)) return path;
        return std::unexpected(
            ApiError::not_found(fmt::format("No available file for image {} in directory {}", image_id, directory_id)));
    }

    // Goes by the recorded file_exists flag and includes files on offline drives and discarded
    // ones, which find_available_file leaves out. A database error gives the same empty answer as
    // an image without files.
    std::optional<std::string> first_existing_file_path(const db::Library& library, std::int64_t directory_id,
                                                        std::int64_t image_id) const override {
        auto pool = db::get_directory_db(library.directory_dbs, directory_id);
        if (!pool) return std::nullopt;
        auto connection = pool->get();
        if (!connection) return std::nullopt;
        auto path = db::query_one(
            connection->get(),
            "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id LIMIT 1",
            [](db::Statement& s) { return s.column_string(0); }, image_id);
        if (!path) return std::nullopt;
        // The query's value is itself an optional, empty when no row matched.
        return std::move(*path);
    }

    util::ApiResult<void> store_auto_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                            const json& predictions) const override {
        // Validation finishes before the first write, so one bad element leaves the stored tags as
        // they were.
        TRY(validated, validate_tag_predictions(predictions));
        return persist_auto_tags(library, directory_id, image_id, validated);
    }

    util::ApiResult<void> store_age_detection(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                                const AgeDetection& detection) const override {
        TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
        TRY_WITH(connection, pool.get(), pool_error);
        // Overwrites an earlier result. age_detection_data is filled even when no face was found,
        // and that is what takes the image out of the age guardian's query.
        TRY_DB_OK(db::execute_bound(connection.get(),
                                    "UPDATE images SET num_faces = ?1, min_detected_age = ?2, max_detected_age = ?3,\n"
                                    "                 detected_ages = ?4, age_detection_data = ?5 WHERE id = ?6",
                                    detection.num_faces, detection.min_age, detection.max_age, detection.detected_ages,
                                    detection.raw, image_id));
        util::log::info(kLogTarget, "[TaskQueue] Age detection for image #{}: {} faces, ages {}", image_id,
                        detection.num_faces, detection.detected_ages);
        return {};
    }
};

}  // namespace

// Counts each affected tag over the directory databases first and writes to the library's database
// last, so a bind or step error returns before a count is changed. Each directory's connection is
// given back at the end of its pass.
util::ApiResult<void> refresh_tag_post_counts(const db::Library& library,
                                              const std::unordered_set<std::int64_t>& affected) {
    if (affected.empty()) return {};
    std::lock_guard lock(tag_count_refresh_lock);
    std::vector<std::int64_t> ids(affected.begin(), affected.end());
    std::sort(ids.begin(), ids.end());
    std::string placeholders;
    // Three ids give "?, ?, ?", one placeholder for each value bound below.
    for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ", ?" : "?";
    const std::string sql = fmt::format(
        "SELECT tag_id, COUNT(*) FROM image_tags\n         WHERE tag_id IN ({}) GROUP BY tag_id", placeholders);
    std::map<std::int64_t, std::int64_t> counts;
    // GROUP BY returns no row for a tag without links, so without this start value its old
    // post_count would stay instead of becoming 0.
    for (auto id : ids) counts[id] = 0;
    for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = db::get_directory_db(library.directory_dbs, directory_id);
        if (!pool) {
            util::log::warn(kLogTarget, "[TaskQueue] Skipping unavailable directory #{} during tag count refresh",
                            directory_id);
            continue;
        }
        auto connection = pool->get();
        if (!connection) {
            util::log::warn(kLogTarget, "[TaskQueue] Skipping unreadable directory #{} during tag count refresh",
                            directory_id);
            continue;
        }
        auto statement = (*connection)->prepare(sql);
        if (!statement) {
            util::log::warn(kLogTarget, "[TaskQueue] Skipping directory #{} during tag count refresh: {}", directory_id,
                            statement.error());
            continue;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // SQLite numbers parameters from 1, hence i + 1.
            TRY_DB_OK(statement->bind(static_cast<int>(i + 1), ids[i]));
        }
        while (true) {
            TRY_DB(row, statement->step());
            if (!row) break;
            // Adds up across directories: 12 links in one and 5 in another give 17.
            counts[statement->column_int64(0)] += statement->column_int64(1);
        }
    }
    TRY_WITH(connection, library.pool.get(), pool_error);
    auto& main = connection.get();
    // One transaction, so readers see either the old counts or all the new ones.
    TRY_DB(transaction, db::Transaction::begin(main, db::TransactionMode::Deferred));
    for (const auto& [id, count] : counts) {
        TRY_DB_OK(db::execute_bound(db::kept, main, "UPDATE tags SET post_count = ?1 WHERE id = ?2", count, id));
    }
    TRY_DB_OK(transaction.commit());
    return {};
}

// Answers one entry per normalised name, in name order because the map is sorted. The first bad
// element fails the whole list. An empty array is valid and gives an empty vector, with which
// persist_auto_tags clears the image's automatic tags.
util::ApiResult<std::vector<ValidatedTag>> validate_tag_predictions(const json& predictions) {
    std::map<std::string, std::pair<std::string, double>> merged;
    for (const auto& element : predictions) {
        if (!element.is_object() || !element.contains("name") || !element["name"].is_string())
            return std::unexpected(ApiError::internal("Auto Tagger returned a tag without a name"));
        const std::string name = normalise_name(element["name"].get_ref<const std::string&>());
        if (name.empty()) return std::unexpected(ApiError::internal("Auto Tagger returned a tag without a name"));
        // A missing confidence becomes JSON null and is refused as not a number; 0 and 1
        // themselves are accepted.
        const json confidence = element.value("confidence", json());
        const bool valid = confidence.is_number() && std::isfinite(confidence.get<double>()) &&
                           confidence.get<double>() >= 0.0 && confidence.get<double>() <= 1.0;
        if (!valid)
            return std::unexpected(
                ApiError::internal(fmt::format("Auto Tagger returned invalid confidence for tag '{}'", name)));
        const json raw_category = element.value("category", json());
        // More lenient than confidence: a missing or non-string category becomes "general", while
        // an unknown string is refused.
        const std::string category = raw_category.is_string() ? raw_category.get<std::string>() : "general";
        if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
            return std::unexpected(ApiError::internal(
                fmt::format("Auto Tagger returned invalid category '{}' for tag '{}'", category, name)));
        const double value = confidence.get<double>();
        auto [it, inserted] = merged.try_emplace(name, category, value);
        // The higher confidence wins and brings its category along. If one name comes as general
        // at 0.4 and as character at 0.9, the result is character at 0.9 in either order; on a tie
        // the first stays.
        if (!inserted && it->second.second < value) it->second = {category, value};
    }
    std::vector<ValidatedTag> out;
    out.reserve(merged.size());
    for (auto& [name, entry] : merged) out.push_back({name, entry.first, entry.second});
    return out;
}

util::ApiResult<void> persist_auto_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                        const std::vector<ValidatedTag>& tags) {
    // Held to the end, recount included, so another worker cannot use or clean up the same new
    // tags halfway through.
    std::lock_guard lock(tag_persistence_lock);
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);
    TRY_WITH(directory, pool.get(), pool_error);
    // Checked before the library's database is touched, so an image that is gone leaves no new
    // tags behind.
    TRY_DB(exists,
           db::query_one(directory.get(), "SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)", first_int64, image_id));
    if (!exists || *exists == 0)
        return std::unexpected(
            ApiError::not_found(fmt::format("Image {} was not found in directory {}", image_id, directory_id)));
    // Back before library.db is asked for, and asked for again once library.db is back: a task
    // holds one pooled connection at a time, so it never waits on one pool while holding another.
    directory.release();
    std::vector<std::pair<std::int64_t, double>> pairs;
    std::vector<std::int64_t> created;
    {
        TRY_WITH(main, library.pool.get(), pool_error);
        auto& connection = main.get();
        TRY_DB(transaction, db::Transaction::begin(connection, db::TransactionMode::Deferred));
        for (const auto& tag : tags) {
            TRY_DB_OK(db::execute_bound(db::kept, connection,
                                        "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)", tag.name,
                                        tag.category));
            // Must be read before another write on this connection. An ignored insert changes 0
            // rows, so only names this call added enter created, and the clean-up cannot delete a
            // tag that existed before.
            const bool made = connection.changes() == 1;
            // Finds the id whether the name was new or not; an existing tag keeps its stored
            // category, whatever the prediction says.
            TRY_DB(id,
                   db::query_one(db::kept, connection, "SELECT id FROM tags WHERE name = ?1", first_int64, tag.name));
            if (!id) return std::unexpected(db_error(fmt::format("tag '{}' vanished after insert", tag.name)));
            if (made) created.push_back(*id);
            pairs.emplace_back(*id, tag.confidence);
        }
        TRY_DB_OK(transaction.commit());
    }
    std::unordered_set<std::int64_t> affected;
    // Starts with the tags being linked; replace_auto_tags adds those the image had before.
    for (const auto& pair : pairs) affected.insert(pair.first);
    // Run as a lambda so that a failure to get the connection returns into replaced; in the
    // function body it would leave at once and skip the clean-up below.
    auto replaced = [&]() -> util::ApiResult<void> {
        TRY_WITH(again, pool.get(), pool_error);
        return replace_auto_tags(again.get(), image_id, affected, pairs);
    }();
    // The caller gets the original error, and a failed clean-up is only logged. No recount is
    // needed, as the link changes were not committed.
    if (!replaced) {
        if (auto cleaned = delete_unlinked_new_tags(library, created); !cleaned)
            util::log::error(kLogTarget, "[TaskQueue] Failed to clean up tags after prediction rollback: {}",
                             cleaned.error().message);
        return replaced;
    }
    // The links are committed by now, so a failed recount is logged and the task still counts as
    // done.
    if (auto counted = refresh_tag_post_counts(library, affected); !counted)
        util::log::error(kLogTarget, "[TaskQueue] Failed to refresh tag post counts after tagging directory #{} image #{}: {}",
                         directory_id, image_id, counted.error().message);
    return {};
}

std::shared_ptr<const ImageTaskStore> library_image_store() {
    // Created on the first call, once even if several threads arrive together, and shared by all
    // callers.
    static const auto store = std::make_shared<const LibraryImageStore>();
    return store;
}

}  // namespace mirrowdale::services::task_queue
