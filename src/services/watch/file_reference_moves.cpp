/*
 * Rewrites the paths stored in a directory's database after a rename on disk, for one file or for
 * a whole folder, and lists the paths recorded below a folder. The public functions open the
 * directory's database themselves and run their SQL on that one connection. A single-file move
 * first clears the record at the target and then updates the row, while a folder move rewrites
 * path prefixes in bulk. The folder functions share one byte range to select what lies below a
 * folder.
 */
#include "services/watch/file_reference_moves.hpp"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/import/directory_connection.hpp"
#include "services/import/thumbnail_use.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/api_error.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {

namespace {

// The half-open byte range of the paths below a folder: [folder + "/", folder + "0").
struct Range {
    std::string low;
    std::string high;
};

// For "/p/a" this gives "/p/a/" up to "/p/a0": in byte order "/p/a/x.png" falls inside, while the
// siblings "/p/a-1" and "/p/ab" fall outside.
Range below(const std::string& folder) {
    std::string low = folder;
    if (low.empty() || low.back() != '/') low.push_back('/');
    std::string high = low;
    high.back() = '0';  // the byte after '/'
    return {low, high};
}

std::string parent_text(const std::string& path) {
    return lossy_path_text(std::filesystem::path(path).parent_path().native());
}

struct Reference {
    std::int64_t id;
    std::int64_t image_id;
};

// The outer result carries a database error, the inner optional is empty when no row has this
// path.
std::expected<std::optional<Reference>, std::string> find_reference(db::Connection& conn, const std::string& path) {
    TRY_DB(found, db::query_one(
                      conn, "SELECT id, image_id FROM image_files WHERE original_path = ?1",
                      [](db::Statement& st) {
                          return Reference{st.column_int64(0), st.column_int64(1)};
                      },
                      path));
    return found;
}

template <class... Values>
std::expected<void, std::string> execute(db::Connection& conn, std::string_view sql, const Values&... values) {
    TRY_DB_OK(db::execute_bound(conn, sql, values...));
    return {};
}

}  // namespace

namespace {

// The move on a connection held for it; the hash of an image that the replaced record took with
// it lands in `dropped_hash`.
std::expected<MoveOutcome, std::string> move_reference_on(db::Connection& conn, const std::string& from,
                                                          const std::string& to,
                                                          std::optional<std::string>& dropped_hash) {
    TRY(source, find_reference(conn, from));
    // Checked before the drop below, so a move of an unrecorded file leaves the target's record
    // alone.
    if (!source) return MoveOutcome::NotRecorded;
    // Without this exit the drop below would delete the very reference being moved.
    if (from == to) return MoveOutcome::Moved;

    // The rename replaced whatever stood at the new path: that record goes by the usual rule, on
    // this same connection (a second one from the directory's pool could wait on ourselves).
    TRY(dropped, drop_file_reference(conn, to));
    // Handed out now because the drop has already committed: the caller can clear the thumbnail
    // even when a later step fails. An image that both paths refer to is not dropped, as the
    // source row still counts.
    dropped_hash = std::move(dropped);

    TRY_DB(tx, db::Transaction::begin(conn));
    // A rename can change the extension too, so it is taken from the new path; a name without one
    // stores an empty text.
    std::string extension = lowercase_extension(std::filesystem::path(to)).value_or("");
    TRY_OK(execute(conn, "UPDATE image_files SET original_path = ?1, file_extension = ?2 WHERE id = ?3", to, extension,
                   source->id));
    // Only an import source equal to the old parent folder follows the file; an image imported
    // from elsewhere keeps its own.
    TRY_OK(execute(conn, "UPDATE images SET import_source = ?1 WHERE id = ?2 AND import_source = ?3", parent_text(to),
                   source->image_id, parent_text(from)));
    TRY_DB_OK(tx.commit());
    return MoveOutcome::Moved;
}

}  // namespace

std::expected<MoveOutcome, std::string> move_file_reference(const db::Library& library, std::int64_t directory_id,
                                                            const std::string& from, const std::string& to) {
    std::optional<std::string> dropped_hash;
    std::expected<MoveOutcome, std::string> outcome;
    {
        TRY(opened, open_directory(library, directory_id));
        // Kept rather than returned on error, so that the thumbnail step below runs either way.
        outcome = move_reference_on(opened.conn.get(), from, to, dropped_hash);
    }
    // The replaced image's thumbnail is looked at once the connection is back.
    if (dropped_hash) remove_unused_thumbnail(library, *dropped_hash);
    return outcome;
}

// Swaps the prefix `from` for `to`: with "/p/a" and "/p/b", "/p/a/x.png" is cut after 4 characters
// and becomes "/p/b/x.png". Both folders must agree on having a trailing slash, or the separator
// is lost or doubled. File names stay, so the extensions need no update.
std::expected<std::uint64_t, std::string> move_folder_references(const db::Library& library,
                                                                 std::int64_t directory_id, const std::string& from,
                                                                 const std::string& to) {
    TRY(opened, open_directory(library, directory_id));
    db::Connection& conn = opened.conn.get();
    Range range = below(from);
    TRY_DB(tx, db::Transaction::begin(conn));
    // substr and length count characters, so the cut is right for any UTF-8 name.
    TRY_OK(execute(conn,
                   "UPDATE image_files SET original_path = ?1 || substr(original_path, length(?2) + 1) "
                   "WHERE original_path >= ?3 AND original_path < ?4",
                   to, from, range.low, range.high));
    // Read before the next update, which would replace it with the number of changed images.
    auto count = static_cast<std::uint64_t>(conn.changes());
    // Images directly in the folder hold `from` itself, which lies outside the range, hence the
    // extra equality; the cut then leaves nothing and the result is `to`.
    TRY_OK(execute(conn,
                   "UPDATE images SET import_source = ?1 || substr(import_source, length(?2) + 1) "
                   "WHERE import_source = ?2 OR (import_source >= ?3 AND import_source < ?4)",
                   to, from, range.low, range.high));
    TRY_DB_OK(tx.commit());
    return count;
}

// Covers any depth and file status, in no set order; empty when nothing is recorded there.
std::expected<std::vector<std::string>, std::string> references_below(const db::Library& library,
                                                                      std::int64_t directory_id,
                                                                      const std::string& folder) {
    TRY(opened, open_directory(library, directory_id));
    Range range = below(folder);
    TRY_DB(paths, db::query_all(
                      opened.conn.get(),
                      "SELECT original_path FROM image_files WHERE original_path >= ?1 AND original_path < ?2",
                      [](db::Statement& st) { return st.column_string(0); }, range.low, range.high));
    return paths;
}

}  // namespace mirrowdale::services
