/*
 * Compares the main database with the per-directory databases and removes rows or whole databases
 * on the strength of that comparison. Its three entry points walk the same list of directory
 * database ids and open each through `existing_directory_db`. Verification and source deletion
 * both rely on `missing_from_main` to judge a single database, while the cleanup matches images by
 * file hash alone. The cleanup needs the directory databases to still be there: once they are
 * deleted it has no hashes to go by and removes nothing.
 */
#include "services/migration/source_checks.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/migration/directory_copy.hpp"
#include "services/migration/runner.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::migration {
namespace {

using util::ApiError;
using util::json;

struct Counts {
    std::int64_t images = 0;
    std::int64_t files = 0;
    std::int64_t tags = 0;
};

// Answers the sizes of the three tables, with a count that cannot be read taken as 0.
Counts count_rows(db::Connection& connection) {
    auto count = [&](std::string_view sql) { return connection.query_int64(sql).value_or(0); };
    return {count("SELECT COUNT(*) FROM images"), count("SELECT COUNT(*) FROM image_files"),
            count("SELECT COUNT(*) FROM image_tags")};
}

json counts_json(const Counts& c) { return json{{"images", c.images}, {"files", c.files}, {"tags", c.tags}}; }

// Tag links and file records go before the image they refer to, so no statement leaves them
// pointing at a missing image. A failing statement returns before the commit.
db::Result<void> remove_image(db::Connection& main, std::int64_t image_id) {
    TRY(transaction, db::Transaction::begin(main));
    for (auto sql : {"DELETE FROM image_tags WHERE image_id = ?1", "DELETE FROM image_files WHERE image_id = ?1",
                     "DELETE FROM images WHERE id = ?1"})
        if (auto r = db::execute_bound(main, sql, image_id); !r) return r;
    return transaction.commit();
}

}  // namespace

util::ApiResult<json> verify_migration(const db::Library& library) {
    TRY_WITH(main, library.pool.get(), util::pool_error);
    const Counts in_main = count_rows(*main);
    Counts sums;
    json details = json::array();
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = existing_directory_db(library, id);
        // A database that cannot be opened adds neither to the sums nor to the details.
        if (!pool || !*pool) continue;
        auto connection = (*pool)->get();
        if (!connection) continue;
        const Counts c = count_rows(**connection);
        sums.images += c.images;
        sums.files += c.files;
        sums.tags += c.tags;
        auto missing = missing_from_main(*main, **connection);
        json detail = counts_json(c);
        detail["directory_id"] = id;
        // This flag comes from comparing rows, not counts, and a comparison that fails reads as
        // not fully migrated.
        detail["fully_migrated"] = missing && missing->none();
        details.push_back(std::move(detail));
    }
    // At least, not equal, because the main database may hold images that no directory database
    // has. With directories of 40 and 60 images, 120 in the main database match and 90 do not.
    // Counts cannot say which rows are missing; the details tell which directory is incomplete.
    const bool images_match = in_main.images >= sums.images;
    const bool files_match = in_main.files >= sums.files;
    const bool tags_match = in_main.tags >= sums.tags;
    return json{{"directory_dbs", counts_json(sums)},
                {"directory_details", std::move(details)},
                {"files_match", files_match},
                {"images_match", images_match},
                {"main_db", counts_json(in_main)},
                {"tags_match", tags_match},
                {"verified", images_match && files_match && tags_match}};
}

// There is no transaction around the whole walk. Each image is committed by itself, so an error
// further on leaves the earlier removals in place.
util::ApiResult<json> cleanup_migrated(const db::Library& library) {
    TRY_WITH(main, library.pool.get(), util::pool_error);
    std::int64_t removed = 0;
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = existing_directory_db(library, id);
        if (!pool || !*pool) continue;
        auto connection = (*pool)->get();
        if (!connection) continue;
        TRY_DB(hashes, db::query_all(connection->get(), "SELECT file_hash FROM images WHERE file_hash IS NOT NULL",
                                     [](db::Statement& st) {
                                         // A hash stored as something other than text becomes an
                                         // empty entry, which the loop below passes over.
                                         return st.column_type(0) == SQLITE_TEXT ? std::optional(st.column_string(0))
                                                                                 : std::nullopt;
                                     }));
        for (const auto& hash : hashes) {
            if (!hash) continue;
            // A look-up that fails removes nothing.
            auto found = db::query_one(
                main.get(), "SELECT id FROM images WHERE file_hash = ?1",
                [](db::Statement& st) { return st.column_int64(0); }, *hash);
            // A hash held by two directory databases usually lands here the second time: the first
            // pass removed the one main image, so `removed` grows by 1 and not by 2.
            if (!found || !*found) continue;
            TRY_DB_OK(remove_image(*main, **found));
            ++removed;
        }
    }
    return json{{"message", fmt::format("Cleaned up {} migrated records from main database", removed)},
                {"removed", removed},
                {"success", true}};
}

namespace {

// Why a directory database may not go yet, or nothing when the main database holds it in full.
std::optional<std::string> not_verified(const db::Library& library, const db::Result<db::PooledConnection>& main,
                                        std::int64_t id) {
    auto pool = existing_directory_db(library, id);
    // This comes before the check of the main connection, so a directory without a file never
    // counts as a failure.
    if (!pool) return std::nullopt;  // no database file: nothing to lose
    if (!main) return fmt::format("Failed to verify database for directory {}: {}", id, main.error());
    // An error from opening the database is turned into a failed connection, so the next check
    // reports both kinds of failure with the same text.
    auto connection = *pool ? (*pool)->get() : db::Result<db::PooledConnection>(std::unexpected(pool->error()));
    if (!connection) return fmt::format("Failed to verify database for directory {}: {}", id, connection.error());
    auto missing = missing_from_main(**main, **connection);
    if (!missing) return fmt::format("Failed to verify database for directory {}: {}", id, missing.error());
    if (!missing->none())
        return fmt::format(
            "Database for directory {} is not fully migrated: {} images, {} file records and {} tag links "
            "are missing from the main database",
            id, missing->images, missing->files, missing->tags);
    return std::nullopt;
}

}  // namespace

// Works in two passes: the first sorts every existing database into verified or kept and deletes
// nothing, the second deletes only if none was kept. Ids in `only` that have no database are never
// visited and cause no error.
json delete_verified_sources(const db::Library& library, const std::optional<std::vector<std::int64_t>>& only) {
    std::int64_t deleted = 0;
    std::vector<std::string> failures;
    // A failed connection is not answered at once. `not_verified` receives it and names the reason
    // for each database it had to keep.
    auto main = library.pool.get();
    // A database is deleted only once the main database holds every row of it; an unverified one
    // would take images, file records or tag links with it.
    std::vector<std::int64_t> verified, kept;
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        // A database outside `only` is kept without a failure of its own, yet it still holds back
        // the others. With databases 2 and 5 and `only` listing 2, nothing is deleted, and the
        // answer says 2 was kept because 5 still has a database.
        if (only && std::find(only->begin(), only->end(), id) == only->end()) {
            kept.push_back(id);
            continue;
        }
        if (auto reason = not_verified(library, main, id)) {
            failures.push_back(std::move(*reason));
            kept.push_back(id);
            continue;
        }
        verified.push_back(id);
    }
    // The library reads its images from the main database only once no directory database is left:
    // while one is, the gallery, the scans and the marks go by the directory databases, so a
    // migrated directory whose own database went would vanish from the gallery and come back from
    // its next scan as new images without their marks. Its database stays until all can go.
    if (!kept.empty()) {
        // Sorted only for the message, which then lists the directories in ascending order.
        std::sort(kept.begin(), kept.end());
        for (auto id : verified)
            failures.push_back(fmt::format(
                "Database for directory {} was kept: directories {} still have databases of their own, and the "
                "library reads its images from the main database only once every directory is migrated and "
                "none is left",
                id, fmt::join(kept, ", ")));
        // Emptying the list is what stops the deletion loop below from touching anything.
        verified.clear();
    }
    for (auto id : verified) {
        // A failed deletion is noted and the loop goes on, so `deleted` can be above 0 in an
        // answer whose `success` is false.
        if (auto r = db::delete_directory_database(library.directory_dbs, id); !r) {
            failures.push_back(fmt::format("Failed to delete database for directory {}: {}", id, r.error()));
            continue;
        }
        ++deleted;
        util::log::info(kLogTarget, "[Migration] Deleted source database for directory {}", id);
    }
    if (failures.empty())
        return json{{"deleted", deleted},
                    {"message", fmt::format("Deleted {} source database(s)", deleted)},
                    {"success", true}};
    // The answer carries the failures as one string, not an array: two of them read as "first;
    // second".
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return json{{"deleted", deleted},
                {"errors", joined},
                {"message", fmt::format("Deleted {} database(s) with {} error(s)", deleted, failures.size())},
                {"success", false}};
}

}  // namespace mirrowdale::services::migration
