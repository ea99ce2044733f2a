#include "services/task_queue/library_image_store.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/tag_name.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::task_queue {

using util::db_error;
using util::pool_error;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using util::ApiError;

constexpr std::array<std::string_view, 5> kCategories = {"general", "character", "copyright", "artist", "meta"};

// Serialise tag writing and recounting across every task worker.
std::mutex tag_persistence_lock;
std::mutex tag_count_refresh_lock;

std::string normalise_name(std::string_view raw) { return util::tag_name_form(util::trim_unicode_white_space(raw)); }

// Rolls back a transaction left open when the work stops early.
struct OpenTransaction {
    db::Connection& connection;
    ~OpenTransaction() {
        if (!connection.autocommit()) (void)connection.exec("ROLLBACK");
    }
};

util::ApiResult<void> replace_auto_tags(db::Connection& connection, std::int64_t image_id,
                                        std::unordered_set<std::int64_t>& affected,
                                        const std::vector<std::pair<std::int64_t, double>>& pairs) {
    OpenTransaction guard{connection};
    if (auto began = connection.exec("BEGIN DEFERRED"); !began) return std::unexpected(db_error(began.error()));
    auto old = connection.prepare("SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0");
    if (!old) return std::unexpected(db_error(old.error()));
    if (auto bound = old->bind(1, image_id); !bound) return std::unexpected(db_error(bound.error()));
    while (true) {
        auto row = old->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) break;
        affected.insert(old->column_int64(0));
    }
    if (auto removed = db::execute_bound(connection, "DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0", image_id);
        !removed)
        return std::unexpected(db_error(removed.error()));
    auto insert = connection.prepare(
        "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual)\n                 VALUES (?1, ?2, ?3, 0)");
    if (!insert) return std::unexpected(db_error(insert.error()));
    for (const auto& [tag_id, confidence] : pairs) {
        insert->reset();
        auto ran = insert->bind(1, image_id);
        if (ran) ran = insert->bind(2, tag_id);
        if (ran) ran = insert->bind(3, confidence);
        if (ran) ran = insert->run();
        if (!ran) return std::unexpected(db_error(ran.error()));
    }
    if (auto committed = connection.exec("COMMIT"); !committed) return std::unexpected(db_error(committed.error()));
    return {};
}

util::ApiResult<void> delete_unlinked_new_tags(const db::Library& library, const std::vector<std::int64_t>& created) {
    for (std::int64_t tag_id : created) {
        bool used = false;
        for (std::int64_t directory_id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
            auto pool = db::get_directory_db(library.directory_dbs, directory_id);
            if (!pool) continue;
            auto connection = pool->get();
            if (!connection) continue;
            auto statement = (*connection)->prepare("SELECT COUNT(*) FROM image_tags WHERE tag_id = ?1");
            if (!statement) return std::unexpected(db_error(statement.error()));
            auto ran = statement->bind(1, tag_id);
            auto row = ran ? statement->step() : std::unexpected(ran.error());
            if (!row) return std::unexpected(db_error(row.error()));
            if (*row && statement->column_int64(0) > 0) {
                used = true;
                break;
            }
        }
        if (used) continue;
        auto connection = library.pool.get();
        if (!connection) return std::unexpected(pool_error(connection.error()));
        if (auto removed = db::execute_bound(connection->get(),
                                             "DELETE FROM tags\n                 WHERE id = ?1 AND post_count = 0\n"
                                             "                   AND NOT EXISTS (SELECT 1 FROM image_tags WHERE tag_id = ?1)",
                                             tag_id);
            !removed)
            return std::unexpected(db_error(removed.error()));
    }
    return {};
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

class LibraryImageStore final : public ImageTaskStore {
public:
    util::ApiResult<std::string> find_available_file(const db::Library& library, std::int64_t directory_id,
                                                       std::int64_t image_id) const override {
        auto pool = db::get_directory_db(library.directory_dbs, directory_id);
        if (!pool) return std::unexpected(ApiError::internal(pool.error()));
        auto connection = pool->get();
        if (!connection) return std::unexpected(pool_error(connection.error()));
        auto statement = (*connection)->prepare(
            "SELECT original_path FROM image_files\n             WHERE image_id = ?1 AND file_exists = 1\n"
            "               AND curation_discarded_at IS NULL\n"
            "               AND COALESCE(file_status, '') != 'drive_offline'\n             ORDER BY id");
        if (!statement) return std::unexpected(db_error(statement.error()));
        if (auto bound = statement->bind(1, image_id); !bound) return std::unexpected(db_error(bound.error()));
        std::vector<std::string> paths;
        while (true) {
            auto row = statement->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            paths.push_back(statement->column_string(0));
        }
        for (const auto& path : paths)
            if (is_regular_file(path)) return path;
        return std::unexpected(
            ApiError::not_found(fmt::format("No available file for image {} in directory {}", image_id, directory_id)));
    }

    std::optional<std::string> first_existing_file_path(const db::Library& library, std::int64_t directory_id,
                                                        std::int64_t image_id) const override {
        auto pool = db::get_directory_db(library.directory_dbs, directory_id);
        if (!pool) return std::nullopt;
        auto connection = pool->get();
        if (!connection) return std::nullopt;
        auto statement = (*connection)->prepare(
            "SELECT original_path FROM image_files WHERE image_id = ?1 AND file_exists = 1 ORDER BY id LIMIT 1");
        if (!statement || !statement->bind(1, image_id)) return std::nullopt;
        auto row = statement->step();
        if (!row || !*row) return std::nullopt;
        return statement->column_string(0);
    }

    util::ApiResult<void> store_auto_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                            const json& predictions) const override {
        auto validated = validate_tag_predictions(predictions);
        if (!validated) return std::unexpected(std::move(validated.error()));
        return persist_auto_tags(library, directory_id, image_id, *validated);
    }

    util::ApiResult<void> store_age_detection(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                                const AgeDetection& detection) const override {
        auto pool = db::get_directory_db(library.directory_dbs, directory_id);
        if (!pool) return std::unexpected(ApiError::internal(pool.error()));
        auto connection = pool->get();
        if (!connection) return std::unexpected(pool_error(connection.error()));
        auto statement = (*connection)->prepare(
            "UPDATE images SET num_faces = ?1, min_detected_age = ?2, max_detected_age = ?3,\n"
            "                 detected_ages = ?4, age_detection_data = ?5 WHERE id = ?6");
        if (!statement) return std::unexpected(db_error(statement.error()));
        auto ran = statement->bind(1, detection.num_faces);
        if (ran) ran = detection.min_age ? statement->bind(2, *detection.min_age) : statement->bind_null(2);
        if (ran) ran = detection.max_age ? statement->bind(3, *detection.max_age) : statement->bind_null(3);
        if (ran) ran = statement->bind(4, detection.detected_ages);
        if (ran) ran = statement->bind(5, detection.raw);
        if (ran) ran = statement->bind(6, image_id);
        if (ran) ran = statement->run();
        if (!ran) return std::unexpected(db_error(ran.error()));
        util::log::info(kLogTarget, "[TaskQueue] Age detection for image #{}: {} faces, ages {}", image_id,
                        detection.num_faces, detection.detected_ages);
        return {};
    }
};

}  // namespace

util::ApiResult<void> refresh_tag_post_counts(const db::Library& library,
                                              const std::unordered_set<std::int64_t>& affected) {
    if (affected.empty()) return {};
    std::lock_guard lock(tag_count_refresh_lock);
    std::vector<std::int64_t> ids(affected.begin(), affected.end());
    std::sort(ids.begin(), ids.end());
    std::string placeholders;
    for (std::size_t i = 0; i < ids.size(); ++i) placeholders += i ? ", ?" : "?";
    const std::string sql = fmt::format(
        "SELECT tag_id, COUNT(*) FROM image_tags\n         WHERE tag_id IN ({}) GROUP BY tag_id", placeholders);
    std::map<std::int64_t, std::int64_t> counts;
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
        for (std::size_t i = 0; i < ids.size(); ++i)
            if (auto bound = statement->bind(static_cast<int>(i + 1), ids[i]); !bound)
                return std::unexpected(db_error(bound.error()));
        while (true) {
            auto row = statement->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            counts[statement->column_int64(0)] += statement->column_int64(1);
        }
    }
    auto connection = library.pool.get();
    if (!connection) return std::unexpected(pool_error(connection.error()));
    auto& main = connection->get();
    OpenTransaction guard{main};
    if (auto began = main.exec("BEGIN DEFERRED"); !began) return std::unexpected(db_error(began.error()));
    for (const auto& [id, count] : counts)
        if (auto updated = db::execute_bound(main, "UPDATE tags SET post_count = ?1 WHERE id = ?2", count, id);
            !updated)
            return std::unexpected(db_error(updated.error()));
    if (auto committed = main.exec("COMMIT"); !committed) return std::unexpected(db_error(committed.error()));
    return {};
}

util::ApiResult<std::vector<ValidatedTag>> validate_tag_predictions(const json& predictions) {
    std::map<std::string, std::pair<std::string, double>> merged;
    for (const auto& element : predictions) {
        if (!element.is_object() || !element.contains("name") || !element["name"].is_string())
            return std::unexpected(ApiError::internal("Auto Tagger returned a tag without a name"));
        const std::string name = normalise_name(element["name"].get_ref<const std::string&>());
        if (name.empty()) return std::unexpected(ApiError::internal("Auto Tagger returned a tag without a name"));
        const json confidence = element.value("confidence", json());
        const bool valid = confidence.is_number() && std::isfinite(confidence.get<double>()) &&
                           confidence.get<double>() >= 0.0 && confidence.get<double>() <= 1.0;
        if (!valid)
            return std::unexpected(
                ApiError::internal(fmt::format("Auto Tagger returned invalid confidence for tag '{}'", name)));
        const json raw_category = element.value("category", json());
        const std::string category = raw_category.is_string() ? raw_category.get<std::string>() : "general";
        if (std::find(kCategories.begin(), kCategories.end(), category) == kCategories.end())
            return std::unexpected(ApiError::internal(
                fmt::format("Auto Tagger returned invalid category '{}' for tag '{}'", category, name)));
        const double value = confidence.get<double>();
        auto [it, inserted] = merged.try_emplace(name, category, value);
        if (!inserted && it->second.second < value) it->second = {category, value};
    }
    std::vector<ValidatedTag> out;
    out.reserve(merged.size());
    for (auto& [name, entry] : merged) out.push_back({name, entry.first, entry.second});
    return out;
}

util::ApiResult<void> persist_auto_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                        const std::vector<ValidatedTag>& tags) {
    std::lock_guard lock(tag_persistence_lock);
    auto pool = db::get_directory_db(library.directory_dbs, directory_id);
    if (!pool) return std::unexpected(ApiError::internal(pool.error()));
    auto directory = pool->get();
    if (!directory) return std::unexpected(pool_error(directory.error()));
    {
        auto exists = (*directory)->prepare("SELECT EXISTS(SELECT 1 FROM images WHERE id = ?1)");
        if (!exists) return std::unexpected(db_error(exists.error()));
        auto ran = exists->bind(1, image_id);
        auto row = ran ? exists->step() : std::unexpected(ran.error());
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row || exists->column_int64(0) == 0)
            return std::unexpected(ApiError::not_found(
                fmt::format("Image {} was not found in directory {}", image_id, directory_id)));
    }
    // Back before library.db is asked for, and asked for again once library.db is back: a task
    // holds one pooled connection at a time, so it never waits on one pool while holding another.
    { const db::PooledConnection released = std::move(*directory); }
    std::vector<std::pair<std::int64_t, double>> pairs;
    std::vector<std::int64_t> created;
    {
        auto main = library.pool.get();
        if (!main) return std::unexpected(pool_error(main.error()));
        auto& connection = main->get();
        OpenTransaction guard{connection};
        if (auto began = connection.exec("BEGIN DEFERRED"); !began) return std::unexpected(db_error(began.error()));
        auto insert = connection.prepare("INSERT OR IGNORE INTO tags (name, category) VALUES (?1, ?2)");
        auto select = connection.prepare("SELECT id FROM tags WHERE name = ?1");
        if (!insert) return std::unexpected(db_error(insert.error()));
        if (!select) return std::unexpected(db_error(select.error()));
        for (const auto& tag : tags) {
            insert->reset();
            auto ran = insert->bind(1, tag.name);
            if (ran) ran = insert->bind(2, tag.category);
            if (ran) ran = insert->run();
            if (!ran) return std::unexpected(db_error(ran.error()));
            const bool made = connection.changes() == 1;
            select->reset();
            if (auto bound = select->bind(1, tag.name); !bound) return std::unexpected(db_error(bound.error()));
            auto row = select->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) return std::unexpected(db_error(fmt::format("tag '{}' vanished after insert", tag.name)));
            const std::int64_t id = select->column_int64(0);
            if (made) created.push_back(id);
            pairs.emplace_back(id, tag.confidence);
        }
        if (auto committed = connection.exec("COMMIT"); !committed) return std::unexpected(db_error(committed.error()));
    }
    std::unordered_set<std::int64_t> affected;
    for (const auto& pair : pairs) affected.insert(pair.first);
    auto replaced = [&]() -> util::ApiResult<void> {
        auto again = pool->get();
        if (!again) return std::unexpected(pool_error(again.error()));
        return replace_auto_tags(again->get(), image_id, affected, pairs);
    }();
    if (!replaced) {
        if (auto cleaned = delete_unlinked_new_tags(library, created); !cleaned)
            util::log::error(kLogTarget, "[TaskQueue] Failed to clean up tags after prediction rollback: {}",
                             cleaned.error().message);
        return replaced;
    }
    if (auto counted = refresh_tag_post_counts(library, affected); !counted)
        util::log::error(kLogTarget, "[TaskQueue] Failed to refresh tag post counts after tagging directory #{} image #{}: {}",
                         directory_id, image_id, counted.error().message);
    return {};
}

std::shared_ptr<const ImageTaskStore> library_image_store() {
    static const auto store = std::make_shared<const LibraryImageStore>();
    return store;
}

}  // namespace mirrowdale::services::task_queue
