#include "services/editing/image_carry.hpp"

#include <algorithm>
#include <initializer_list>
#include <optional>

#include <fmt/format.h>

#include "db/directory_counts.hpp"
#include "db/directory_db.hpp"
#include "db/transaction.hpp"
#include "util/api_error.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::editing {

namespace {

namespace fs = std::filesystem;
using db::Result;

constexpr std::string_view kFrom = "carry_from";
constexpr std::string_view kTo = "carry_to";

fs::path database_file(const db::Library& library, std::int64_t directory_id) {
    return library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
}

// Links kept from before they named a directory carry the bare id only. They mean this image
// when no other directory database holds an image of that id.
bool bare_links_mean_it(const db::Library& library, const ImageCarry& carry) {
    {
        auto connection = library.pool.get();
        if (!connection) return false;
        auto bare = db::query_one(
            connection->get(),
            "SELECT 1 WHERE EXISTS (SELECT 1 FROM collection_items WHERE image_id = ?1 AND directory_id IS NULL) OR "
            "EXISTS (SELECT 1 FROM watch_history WHERE image_id = ?1 AND library_id IS NULL AND directory_id IS NULL)",
            [](db::Statement&) { return true; }, carry.image_id);
        if (!bare || !*bare) return false;
    }
    // A directory that cannot be read may hold an image of that id: the links then stay as they are.
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        if (id == carry.from_directory) continue;
        auto held = db::directory_holds_image(library.directory_dbs, id, carry.image_id);
        if (!held || *held) return false;
    }
    return true;
}

// The columns of a table of an attached database, without the named ones, joined for a statement.
Result<std::string> columns_of(db::Connection& conn, std::string_view schema, std::string_view table,
                               std::initializer_list<std::string_view> skip) {
    TRY(names, db::query_all(
                   conn, "SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid",
                   [](db::Statement& row) { return row.column_string(0); }, table, schema));
    std::vector<std::string> kept;
    for (auto& name : names)
        if (std::find(skip.begin(), skip.end(), name) == skip.end()) kept.push_back("\"" + name + "\"");
    return fmt::format("{}", fmt::join(kept, ", "));
}

struct Flags {
    bool favourite = false;
    bool stands = false;
};

Result<std::optional<Flags>> flags_of(db::Connection& conn, std::string_view schema, std::int64_t image_id) {
    TRY(favourite, db::query_one(
                       conn, fmt::format("SELECT is_favorite FROM {}.images WHERE id = ?1", schema),
                       [](db::Statement& row) { return row.column_int64(0) != 0; }, image_id));
    if (!favourite) return std::optional<Flags>{};
    TRY(stands, db::image_stands(conn, image_id, schema));
    return std::optional<Flags>{Flags{*favourite, stands}};
}

// The SQL rank of a rating column, from the mildest (0) to the strictest.
std::string rating_rank(std::string_view column) {
    return fmt::format("(CASE {} WHEN 'pg13' THEN 1 WHEN 'r' THEN 2 WHEN 'x' THEN 3 WHEN 'xxx' THEN 4 ELSE 0 END)",
                       column);
}

// The target's image of the same content, when it has one.
Result<std::optional<std::int64_t>> twin_of(db::Connection& conn, std::int64_t image_id) {
    return db::query_one(
        conn,
        fmt::format("SELECT t.id FROM {}.images t JOIN {}.images s ON t.file_hash = s.file_hash WHERE s.id = ?1 "
                    "ORDER BY t.id LIMIT 1",
                    kTo, kFrom),
        [](db::Statement& row) { return row.column_int64(0); }, image_id);
}

// The image's rows into the target: a new image, or into `twin`, the one of the same content
// already there.
Result<CarriedImage> carry_rows(db::Connection& conn, const ImageCarry& carry, std::optional<std::int64_t> twin) {
    CarriedImage carried{twin.value_or(0), twin.has_value()};
    if (!carried.joined) {
        TRY(columns, columns_of(conn, kFrom, "images", {"id"}));
        auto made = db::execute_bound(
            conn,
            fmt::format("INSERT INTO {1}.images ({0}) SELECT {0} FROM {2}.images WHERE id = ?1", columns, kTo, kFrom),
            carry.image_id);
        if (!made) return std::unexpected(made.error());
        carried.image_id = conn.last_insert_rowid();
    } else {
        // The twin keeps the user's marks of both, as a watched file that comes to hold another
        // image's content does: the favourite of either and the stricter rating.
        static const std::string marks = fmt::format(
            "UPDATE {0}.images SET is_favorite = MAX(is_favorite, (SELECT is_favorite FROM {1}.images WHERE id = ?1)), "
            "rating = (SELECT CASE WHEN {2} > {3} THEN s.rating ELSE images.rating END FROM {1}.images s "
            "WHERE s.id = ?1) WHERE id = ?2",
            kTo, kFrom, rating_rank("s.rating"), rating_rank("images.rating"));
        TRY_OK(db::execute_bound(conn, marks, carry.image_id, carried.image_id));
    }
    TRY(file_columns, columns_of(conn, kFrom, "image_files", {"id", "image_id"}));
    const std::string steps[] = {
        fmt::format(
            "INSERT INTO {1}.image_files (image_id, {0}) SELECT ?2, {0} FROM {2}.image_files WHERE image_id = ?1",
            file_columns, kTo, kFrom),
        fmt::format("INSERT OR IGNORE INTO {0}.image_tags (image_id, tag_id, confidence, is_manual) "
                    "SELECT ?2, tag_id, confidence, is_manual FROM {1}.image_tags WHERE image_id = ?1",
                    kTo, kFrom),
    };
    for (const auto& sql : steps) TRY_OK(db::execute_bound(conn, sql, carry.image_id, carried.image_id));
    for (const auto& [from, to] : carry.moved) {
        auto done = db::execute_bound(
            conn,
            fmt::format("UPDATE {}.image_files SET original_path = ?1 WHERE image_id = ?2 AND original_path = ?3", kTo),
            std::string_view(to), carried.image_id, std::string_view(from));
        if (!done) return std::unexpected(done.error());
    }
    return carried;
}

// The image's rows at its old place go.
Result<void> delete_source_rows(db::Connection& conn, const ImageCarry& carry) {
    for (auto table : {"image_tags", "image_files"})
        TRY_OK(db::execute_bound(conn, fmt::format("DELETE FROM {}.{} WHERE image_id = ?1", kFrom, table),
                                 carry.image_id));
    return db::execute_bound(conn, fmt::format("DELETE FROM {}.images WHERE id = ?1", kFrom), carry.image_id);
}

// Takes back the first step of a carry whose second one failed: the files it added to the target,
// and the image it made there (a twin that took them in keeps its own rows and marks).
Result<void> undo_target_rows(db::Connection& conn, const ImageCarry& carry, const CarriedImage& carried) {
    TRY(transaction, db::Transaction::begin(conn));
    for (const auto& [from, to] : carry.moved)
        TRY_OK(db::execute_bound(
            conn, fmt::format("DELETE FROM {}.image_files WHERE image_id = ?1 AND original_path = ?2", kTo),
            carried.image_id, std::string_view(to)));
    if (!carried.joined) {
        for (auto table : {"image_tags", "image_files"})
            TRY_OK(db::execute_bound(conn, fmt::format("DELETE FROM {}.{} WHERE image_id = ?1", kTo, table),
                                     carried.image_id));
        TRY_OK(db::execute_bound(conn, fmt::format("DELETE FROM {}.images WHERE id = ?1", kTo), carried.image_id));
    }
    return transaction.commit();
}

// What names the image in `library.db` names it at its new place. A collection or history that
// already holds the target image keeps that entry and drops the moved one's.
Result<void> carry_links(db::Connection& conn, const std::string& library_uuid, const ImageCarry& carry,
                         const CarriedImage& carried, bool bare_links) {
    // ?1 old id, ?2 old directory, ?3 library, ?4 new id, ?5 new directory, ?6 whether bare links count.
    constexpr std::string_view kOldItem =
        "image_id = ?1 AND ((directory_id = ?2 AND library_id = ?3) OR (?6 AND directory_id IS NULL))";
    constexpr std::string_view kOldHistory =
        "image_id = ?1 AND ((library_id = ?3 AND directory_id = ?2) OR (library_id IS NULL AND directory_id = ?2) "
        "OR (?6 AND library_id IS NULL AND directory_id IS NULL))";
    const std::string statements[] = {
        fmt::format("UPDATE collections SET cover_image_id = ?4 WHERE cover_image_id = ?1 AND id IN (SELECT "
                    "collection_id FROM collection_items WHERE {}) AND NOT EXISTS (SELECT 1 FROM collection_items c "
                    "WHERE c.collection_id = collections.id AND c.image_id = ?1 AND NOT ({}))",
                    kOldItem, kOldItem),
        fmt::format("UPDATE collections SET item_count = MAX(0, item_count - 1) WHERE id IN (SELECT collection_id FROM "
                    "collection_items o WHERE {} AND EXISTS (SELECT 1 FROM collection_items n WHERE n.collection_id = "
                    "o.collection_id AND n.image_id = ?4 AND n.directory_id = ?5 AND n.library_id = ?3))",
                    kOldItem),
        fmt::format("DELETE FROM collection_items WHERE {} AND EXISTS (SELECT 1 FROM collection_items n WHERE "
                    "n.collection_id = collection_items.collection_id AND n.image_id = ?4 AND n.directory_id = ?5 AND "
                    "n.library_id = ?3)",
                    kOldItem),
        fmt::format("UPDATE collection_items SET image_id = ?4, directory_id = ?5, library_id = ?3 WHERE {}", kOldItem),
        fmt::format("DELETE FROM watch_history WHERE {} AND EXISTS (SELECT 1 FROM watch_history n WHERE n.image_id = "
                    "?4 AND n.directory_id = ?5 AND n.library_id = ?3)",
                    kOldHistory),
        fmt::format("UPDATE watch_history SET image_id = ?4, directory_id = ?5, library_id = ?3 WHERE {}", kOldHistory),
    };
    const std::int64_t bare = bare_links ? 1 : 0;
    for (const auto& sql : statements)
        if (auto done = db::execute_bound(conn, sql, carry.image_id, carry.from_directory,
                                          std::string_view(library_uuid), carried.image_id, carry.to_directory, bare);
            !done)
            return done;
    // Work queued for the image at its old place is done at its new one.
    if (auto done = db::execute_bound(
            conn,
            "UPDATE task_queue SET payload = json_set(payload, '$.directory_id', ?4, '$.image_id', ?3) "
            "WHERE status = 'pending' AND json_valid(payload) AND json_type(payload, '$.directory_id') = 'integer' "
            "AND json_extract(payload, '$.directory_id') = ?1 AND json_extract(payload, '$.image_id') = ?2 "
            "AND COALESCE(json_extract(payload, '$.library_id'), 'primary') IN ('primary', ?5)",
            carry.from_directory, carry.image_id, carried.image_id, carry.to_directory, std::string_view(library_uuid));
        !done)
        return done;
    for (const auto& [from, to] : carry.moved) {
        auto done = db::execute_bound(
            conn,
            "UPDATE task_queue SET payload = json_set(payload, '$.image_path', ?1) WHERE status = 'pending' AND "
            "json_valid(payload) AND json_extract(payload, '$.directory_id') = ?2 AND "
            "json_extract(payload, '$.image_id') = ?3 AND json_extract(payload, '$.image_path') = ?4",
            std::string_view(to), carry.to_directory, carried.image_id, std::string_view(from));
        if (!done) return done;
    }
    return {};
}

// Attaches the two directory databases for the life of the value, the lower id first.
class Attached {
public:
    static Result<Attached> attach(db::Connection& conn, const db::Library& library, const ImageCarry& carry) {
        Attached attached(conn);
        std::pair<std::int64_t, std::string_view> order[] = {{carry.from_directory, kFrom}, {carry.to_directory, kTo}};
        if (order[1].first < order[0].first) std::swap(order[0], order[1]);
        for (const auto& [id, name] : order) {
            auto file = database_file(library, id).string();
            if (auto done =
                    db::execute_bound(conn, fmt::format("ATTACH DATABASE ?1 AS {}", name), std::string_view(file));
                !done)
                return std::unexpected(done.error());
            attached.names_.push_back(name);
        }
        return attached;
    }
    Attached(Attached&& other) noexcept : conn_(other.conn_), names_(std::move(other.names_)) { other.names_.clear(); }
    Attached& operator=(Attached&&) = delete;
    ~Attached() {
        for (auto name : names_) (void)conn_.exec(fmt::format("DETACH DATABASE {}", name));
    }

private:
    explicit Attached(db::Connection& conn) : conn_(conn) {}
    db::Connection& conn_;
    std::vector<std::string_view> names_;
};

}  // namespace

std::expected<CarriedImage, std::string> carry_image(const db::Library& library, const ImageCarry& carry) {
    // Both databases exist with their schema up to date before they are attached.
    for (auto id : {carry.from_directory, carry.to_directory}) TRY_OK(db::get_directory_db(library.directory_dbs, id));
    const bool bare_links = bare_links_mean_it(library, carry);

    auto connection = library.pool.get();
    if (!connection) return std::unexpected(fmt::format("Connection pool error: {}", connection.error()));
    auto& conn = connection->get();
    auto attached = Attached::attach(conn, library, carry);
    if (!attached) return std::unexpected(util::db_error_text(attached.error()));
    // A transaction over files in WAL mode is atomic in each file, not across them: a process that
    // ends in its commit may leave some files committed and others not. So the carry commits in
    // two steps, each of which the start-up can tell and build on: first the rows at the new place
    // (the target's file alone), then what names the image and the rows at its old place. Until
    // the second step lands, the old rows still hold everything of the image.
    std::int64_t from_change_stands = 0, from_change_favourite = 0, to_change_stands = 0, to_change_favourite = 0;
    auto carried = [&]() -> Result<CarriedImage> {
        TRY(transaction, db::Transaction::begin(conn));
        TRY(source, flags_of(conn, kFrom, carry.image_id));
        if (!source) return std::unexpected(std::string("the image row is gone"));
        TRY(twin, twin_of(conn, carry.image_id));
        Flags before;
        if (twin) {
            TRY(flags, flags_of(conn, kTo, *twin));
            before = flags.value_or(Flags{});
        }
        auto rows = carry_rows(conn, carry, twin);
        if (!rows) return rows;
        TRY(after, flags_of(conn, kTo, rows->image_id));
        // Each directory's card moves by what the carry changed of its images.
        const Flags now = after.value_or(Flags{});
        const auto change = [](bool to, bool from) { return std::int64_t{to} - std::int64_t{from}; };
        from_change_stands = -std::int64_t{source->stands};
        from_change_favourite = -std::int64_t{source->favourite};
        to_change_stands = change(now.stands, before.stands);
        to_change_favourite = change(now.favourite, before.favourite);
        TRY_OK(transaction.commit());
        return rows;
    }();
    if (!carried) return std::unexpected(util::db_error_text(carried.error()));
    auto followed = [&]() -> Result<void> {
        TRY(transaction, db::Transaction::begin(conn));
        TRY_OK(carry_links(conn, library.uuid, carry, *carried, bare_links));
        TRY_OK(db::step_directory_counts(conn, carry.from_directory, from_change_stands, from_change_favourite));
        TRY_OK(db::step_directory_counts(conn, carry.to_directory, to_change_stands, to_change_favourite));
        TRY_OK(delete_source_rows(conn, carry));
        return transaction.commit();
    }();
    if (!followed) {
        // The new rows go again, so the image stays whole at its old place.
        (void)undo_target_rows(conn, carry, *carried);
        return std::unexpected(util::db_error_text(followed.error()));
    }
    return *carried;
}

std::expected<void, std::string> finish_carry(const db::Library& library, const ImageCarry& carry,
                                              std::int64_t carried_id) {
    for (auto id : {carry.from_directory, carry.to_directory}) TRY_OK(db::get_directory_db(library.directory_dbs, id));
    const bool bare_links = bare_links_mean_it(library, carry);
    auto connection = library.pool.get();
    if (!connection) return std::unexpected(fmt::format("Connection pool error: {}", connection.error()));
    auto& conn = connection->get();
    auto attached = Attached::attach(conn, library, carry);
    if (!attached) return std::unexpected(util::db_error_text(attached.error()));
    // What names the image follows it again (those statements find nothing that already did) and
    // its old rows go; the directories' counts are left as the first step left them.
    auto finished = [&]() -> Result<void> {
        TRY(transaction, db::Transaction::begin(conn));
        TRY_OK(carry_links(conn, library.uuid, carry, CarriedImage{carried_id, false}, bare_links));
        TRY_OK(delete_source_rows(conn, carry));
        return transaction.commit();
    }();
    if (!finished) return std::unexpected(util::db_error_text(finished.error()));
    return {};
}

}  // namespace mirrowdale::services::editing
