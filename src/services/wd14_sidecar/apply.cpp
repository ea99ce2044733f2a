/*
 * Applies one sidecar's tags to one image in three steps: the names become tag ids in library.db,
 * the ids become links in the directory database, and the counters are recounted across the
 * directory databases. The first two steps commit on their own before the recount begins, so a
 * failed recount leaves the links in place and reports how many were added. The recount locks
 * library.db first and the directory databases after it, and it commits in the same order.
 */
#include "services/wd14_sidecar/apply.hpp"

#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/transaction.hpp"
#include "services/wd14_sidecar/grouping.hpp"
#include "util/tag_name.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::wd14_sidecar {

using util::ApiError;

namespace {

// A directory database held write-locked for the recount.
struct LockedDirectoryConnection {
    std::int64_t directory_id;
    db::PooledConnection connection;
};

// SQLite refuses a ROLLBACK outside a transaction, and a failed COMMIT may or may not have ended
// it, so autocommit is asked first.
void rollback_if_open(db::Connection& connection) {
    if (!connection.autocommit()) (void)connection.exec("ROLLBACK");
}

// Failures of the rollback change nothing for the caller: the connections go back to their pools,
// which roll back whatever is still open.
void rollback_locked_directories(std::vector<LockedDirectoryConnection>& locked) {
    // The list may hold connections whose COMMIT already went through; for those the ROLLBACK
    // merely fails, and the result is dropped.
    for (auto& held : locked) (void)held.connection->exec("ROLLBACK");
    locked.clear();
}

// The recount only reads from these databases, so a commit here releases a lock and stores
// nothing. If the third of five fails, the first two stay committed and a ROLLBACK is sent to all
// five.
util::ApiResult<void> commit_locked_directories(std::vector<LockedDirectoryConnection>& locked) {
    for (auto& held : locked) {
        if (auto done = held.connection->exec("COMMIT"); !done) {
            rollback_locked_directories(locked);
            return std::unexpected(util::db_error(done.error()));
        }
    }
    locked.clear();
    return {};
}

// Runs `work` inside a deferred transaction on `connection`, rolling back on any failure.
template <class Work>
util::ApiResult<void> in_transaction(db::Connection& connection, Work&& work) {
    TRY_DB(transaction, db::Transaction::begin(connection, db::TransactionMode::Deferred));
    TRY_OK(work());
    TRY_DB_OK(transaction.commit());
    return {};
}

// Answers one id per written name, so ids can repeat: "blue eyes" and "blue_eyes" both lead to the
// same tag. That does no harm later, as a repeated link is ignored and the recount keeps its ids
// in a map.
util::ApiResult<std::vector<std::int64_t>> store_tag_names(const db::Library& library, const TagSet& names) {
    TRY_WITH(connection, library.pool.get(), util::pool_error);
    std::vector<std::int64_t> ids;
    auto stored = in_transaction(connection.get(), [&]() -> util::ApiResult<void> {
        for (const auto& written : names) {
            // A sidecar writes "blue eyes" where the library names the tag "blue_eyes".
            const std::string name = util::tag_name_form(written);
            TRY_DB_OK(db::execute_bound(db::kept, connection.get(),
                                        "INSERT OR IGNORE INTO tags (name, category) VALUES (?1, 'general')", name));
            // The id is looked up by name because an ignored insert adds no row and so yields no
            // new row id.
            TRY_DB(id, db::query_one(
                           db::kept, connection.get(), "SELECT id FROM tags WHERE name = ?1",
                           [](db::Statement& st) { return st.column_int64(0); }, name));
            if (!id) return std::unexpected(util::db_error("tag row missing after insert"));
            ids.push_back(*id);
        }
        return {};
    });
    TRY_OK(stored);
    return ids;
}

util::ApiResult<std::uint64_t> link_tags(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                         const std::vector<std::int64_t>& tag_ids) {
    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), api_internal_error_from_boxed);
    TRY_WITH(connection, pool.get(), util::pool_error);
    std::uint64_t added = 0;
    auto linked = in_transaction(connection.get(), [&]() -> util::ApiResult<void> {
        if (tag_ids.empty()) return {};
        for (auto tag_id : tag_ids) {
            TRY_DB_OK(db::execute_bound(
                db::kept, connection.get(),
                "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, NULL, 1)",
                image_id, tag_id));
            // An ignored insert changes 0 rows, so a link the image already had is not counted as
            // added.
            added += static_cast<std::uint64_t>(connection.get().changes());
        }
        return {};
    });
    TRY_OK(linked);
    return added;
}

// `sql` must hold one placeholder for each id. Counts are added to `totals`, so one call per
// directory builds the sum: a tag with 3 links in one directory and 2 in the next ends at 5.
util::ApiResult<void> count_in(db::Connection& connection, const std::string& sql, const std::vector<std::int64_t>& ids,
                               std::map<std::int64_t, std::int64_t>& totals) {
    TRY_DB(statement, connection.prepare(sql));
    for (std::size_t i = 0; i < ids.size(); ++i) TRY_DB_OK(statement.bind(static_cast<int>(i + 1), ids[i]));
    for (;;) {
        TRY_DB(row, statement.step());
        if (!row) return {};
        totals[statement.column_int64(0)] += statement.column_int64(1);
    }
}

// Counts and writes `post_count` of the tags and `tagged_count` of the directory while every
// database of the library is write-locked.
util::ApiResult<void> recount(const db::Library& library, const std::vector<std::int64_t>& listed,
                              std::int64_t directory_id, const std::vector<std::int64_t>& tag_ids) {
    TRY_WITH(main, library.pool.get(), util::pool_error);
    // IMMEDIATE takes the write lock now and not at the first write. With library.db locked first,
    // a second recount of the same library waits here before it holds any directory database, so
    // the two cannot block each other.
    TRY_DB_OK(main.get().exec("BEGIN IMMEDIATE"));
    std::vector<LockedDirectoryConnection> locked;
    auto fail = [&](ApiError error) -> util::ApiResult<void> {
        rollback_locked_directories(locked);
        rollback_if_open(main.get());
        return std::unexpected(std::move(error));
    };
    for (auto id : listed) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) return fail(api_internal_error_from_boxed(std::move(pool.error())));
        auto connection = pool->get();
        if (!connection) return fail(util::pool_error(connection.error()));
        if (auto begun = connection->get().exec("BEGIN IMMEDIATE"); !begun) return fail(util::db_error(begun.error()));
        // A connection joins the list only once its BEGIN has succeeded, so each entry has a
        // transaction for the rollback or commit to end.
        locked.push_back({id, std::move(*connection)});
    }
    auto find_locked = [&](std::int64_t id) -> db::Connection* {
        for (auto& held : locked)
            if (held.directory_id == id) return &held.connection.get();
        return nullptr;
    };

    std::map<std::int64_t, std::int64_t> totals;
    // Each tag starts at 0 because GROUP BY gives no row for a tag without links; without the seed
    // such a tag would keep its old count.
    for (auto id : tag_ids) totals.emplace(id, 0);
    if (!totals.empty()) {
        std::vector<std::int64_t> distinct;
        for (const auto& [id, total] : totals) distinct.push_back(id);
        // One question mark per distinct id: three ids give IN (?,?,?).
        const auto sql = fmt::format("SELECT tag_id, COUNT(*) FROM image_tags WHERE tag_id IN ({}) GROUP BY tag_id",
                                     fmt::join(std::vector<std::string_view>(distinct.size(), "?"), ","));
        for (auto id : listed) {
            auto* connection = find_locked(id);
            if (!connection) return fail(ApiError::internal("Missing locked directory database"));
            if (auto counted = count_in(*connection, sql, distinct, totals); !counted)
                return fail(std::move(counted.error()));
        }
    }
    // `listed` was read before any lock was taken, so a directory database that was not in the
    // folder then has no lock here and the recount is refused.
    auto* selected = find_locked(directory_id);
    if (!selected) return fail(ApiError::internal("Missing selected directory lock"));
    // DISTINCT counts an image with several tags once.
    auto tagged = selected->query_int64("SELECT COUNT(DISTINCT image_id) FROM image_tags");
    if (!tagged) return fail(util::db_error(tagged.error()));

    for (const auto& [id, total] : totals) {
        if (auto ran =
                db::execute_bound(db::kept, main.get(), "UPDATE tags SET post_count = ?1 WHERE id = ?2", total, id);
            !ran)
            return fail(util::db_error(ran.error()));
    }
    if (auto ran = db::execute_bound(main.get(), "UPDATE watch_directories SET tagged_count = ?1 WHERE id = ?2",
                                     *tagged, directory_id);
        !ran)
        return fail(util::db_error(ran.error()));
    // library.db commits while the directory databases are still locked, so the links cannot
    // change before the new counts are stored.
    if (auto committed = main.get().exec("COMMIT"); !committed) return fail(util::db_error(committed.error()));
    return commit_locked_directories(locked);
}

}  // namespace

std::expected<std::uint64_t, ApplyFailure> apply_sidecar_tags(const db::Library& library, std::int64_t directory_id,
                                                              std::int64_t image_id, const TagSet& names,
                                                              std::uint64_t& budget) {
    const auto listed = db::list_directory_db_ids(library.directory_dbs.directories_folder());
    // Tested before anything is written, so a refusal leaves no tags or links behind. The cost is
    // not given back on a later failure. With 40 databases and 100 units left, two calls pass and
    // the third is refused with 20 left.
    if (budget < listed.size())
        return std::unexpected(ApplyFailure{ApiError::bad_request(
            fmt::format("WD14 count reconciliation exceeds the {}-query operation limit", kRecountQueryBudget))});
    budget -= listed.size();

    // Without names the default result is a success with an empty list; the steps below still run,
    // so `tagged_count` is refreshed even then.
    auto tag_ids = names.empty() ? util::ApiResult<std::vector<std::int64_t>>{} : store_tag_names(library, names);
    if (!tag_ids) return std::unexpected(ApplyFailure{std::move(tag_ids.error())});
    auto added = link_tags(library, directory_id, image_id, *tag_ids);
    if (!added) return std::unexpected(ApplyFailure{std::move(added.error())});
    if (auto counted = recount(library, listed, directory_id, *tag_ids); !counted)
        return std::unexpected(ApplyFailure{std::move(counted.error()), *added});
    return *added;
}

}  // namespace mirrowdale::services::wd14_sidecar
