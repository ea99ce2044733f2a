// Importing one file into its directory's database. The parts of this file, in order:
//
//   look-ups          statements on the directory database: a known path, an image of a hash,
//                     its references and their paths, the rank of a rating
//   same content      whole-content comparison before a path joins an image of the same hash
//   WriteSpan         the writes of one import: a transaction of its own or a batch's savepoint
//   AfterCommit       what an import does once committed: thumbnails, the event, the count
//   BatchCache        a directory connection set up for the length of one batch
//   Import            one import: reads before any write, then the writes (new image, duplicate,
//                     update in place, collision), then `finish` once the connection is back
//   entry points      status words and JSON, thumbnail paths, busy retries, `import_file` and
//                     `import_files`

#include "services/import/importer.hpp"

#include "db/directory_counts.hpp"
#include "db/directory_pragmas.hpp"
#include "services/media/path_text.hpp"

#include <chrono>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/import/content_elsewhere.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/directory_connection.hpp"
#include "services/import/file_reading.hpp"
#include "services/import/image_links.hpp"
#include "services/import/known_files.hpp"
#include "services/import/staged_file.hpp"
#include "services/import/thumbnail_location.hpp"
#include "services/import/thumbnail_use.hpp"
#include "services/media/media_files.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "services/media/thumbnails.hpp"
#include "services/media/video_preview.hpp"
#include "services/task_queue/library_image_store.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {
using util::db_error_text;

namespace {

constexpr std::string_view kLogTarget = "mirrowdale_lib::services::importer";
constexpr int kBusyAttempts = 3;

std::string file_extension_of(const std::string& path) {
    return lowercase_extension(std::filesystem::path(path)).value_or("");
}

// ---------------------------------------------------------------------------------------------
// Small statements on the directory connection.

// The known image of a path, with what the quick unchanged-file test needs.
struct KnownPath {
    KnownFile file;
    std::optional<std::string> hash;
};

// The look-ups are kept statements, reset once read: a statement left mid-way holds a read
// snapshot, and a connection with a stale snapshot cannot take the write lock (SQLite answers busy
// at once). A failure is an error, never "none": an import that cannot tell what the database
// holds must not decide as if it knew.
db::Result<std::optional<KnownPath>> lookup_path(db::Connection& conn, const std::string& path) {
    return db::query_one(
        db::kept, conn,
        "SELECT f.image_id, i.file_modified_at, i.file_size, i.file_hash FROM image_files f "
        "LEFT JOIN images i ON i.id = f.image_id WHERE f.original_path = ?1",
        [](db::Statement& s) {
            KnownPath known;
            known.file.image_id = s.column_int64(0);
            if (!s.column_is_null(1)) known.file.modified = stored_time_nanos(s.column_text(1));
            if (!s.column_is_null(2)) known.file.size = s.column_int64(2);
            known.hash = s.column_optional_text(3);
            return known;
        },
        path);
}

db::Result<std::optional<std::int64_t>> image_with_hash(db::Connection& conn, const std::string& hash) {
    return db::query_one(
        db::kept, conn, "SELECT id FROM images WHERE file_hash = ?1",
        [](db::Statement& s) { return s.column_int64(0); }, hash);
}

db::Result<std::int64_t> count_references(db::Connection& conn, std::int64_t image_id) {
    TRY(counted, db::query_one(
                     db::kept, conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1",
                     [](db::Statement& s) { return s.column_int64(0); }, image_id));
    return counted.value_or(0);
}

db::Result<std::vector<std::string>> reference_paths(db::Connection& conn, std::int64_t image_id) {
    return db::query_all(
        db::kept, conn, "SELECT original_path FROM image_files WHERE image_id = ?1 ORDER BY id",
        [](db::Statement& s) { return s.column_string(0); }, image_id);
}

// The SQL rank of a rating column, from the mildest (0) to the strictest.
std::string rating_rank(std::string_view column) {
    return fmt::format("(CASE {} WHEN 'pg13' THEN 1 WHEN 'r' THEN 2 WHEN 'x' THEN 3 WHEN 'xxx' THEN 4 ELSE 0 END)",
                       column);
}

// ---------------------------------------------------------------------------------------------
// Confirming that a path really holds the content of an image with the same content hash.

enum class SameContent { Confirmed, Differs, Unverifiable };

// Compares the whole file with the first of `candidates` that still carries the content hash.
// When none can be read any more (all gone, or on a drive that is away) there is nothing to
// compare with, and the content hash is trusted.
SameContent compare_whole_content(const std::vector<std::string>& candidates, const std::string& path,
                                  const std::string& hash, std::string& other_path) {
    std::optional<std::string> ours;
    for (const auto& candidate : candidates) {
        if (candidate == path) continue;
        auto candidate_hash = fast_file_hash(candidate);
        if (!candidate_hash || *candidate_hash != hash) continue;
        auto theirs = full_file_hash(candidate);
        if (!theirs) continue;
        if (!ours) {
            auto mine = full_file_hash(path);
            if (!mine) return SameContent::Unverifiable;
            ours = *mine;
        }
        other_path = candidate;
        return *theirs == *ours ? SameContent::Confirmed : SameContent::Differs;
    }
    return SameContent::Unverifiable;
}

// The same against the references of an image of the directory. A reference list that cannot be
// read is an error: with no candidate the hash would be trusted.
db::Result<SameContent> confirm_same_content(db::Connection& conn, std::int64_t image_id, const std::string& path,
                                             const std::string& hash, std::string& other_path) {
    TRY(candidates, reference_paths(conn, image_id));
    return compare_whole_content(candidates, path, hash, other_path);
}

// ---------------------------------------------------------------------------------------------
// The import itself.

ImportOutcome outcome(ImportStatus status, std::int64_t directory_id, std::optional<std::int64_t> image_id,
                      std::optional<std::string> filename, std::optional<std::string_view> message) {
    ImportOutcome out;
    out.status = status;
    out.directory_id = directory_id;
    out.image_id = image_id;
    out.filename = std::move(filename);
    if (message) out.message = std::string(*message);
    return out;
}

bool is_busy(int code) {
    int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// The writes of one import: a transaction of its own, or a savepoint inside the transaction of a
// batch. One that is not committed is rolled back, so a failed import leaves nothing behind.
using WriteSpan = db::Transaction;

// What an import does once its writes are committed: thumbnails to drop and to make, the event,
// and the change to the directory's image count.
struct AfterCommit {
    std::optional<std::string> dropped_thumbnail;  // content no image may hold any more
    std::optional<std::string> new_thumbnail;
    std::optional<std::string> changed_to;                       // the new content of a recorded file
    std::unordered_set<std::int64_t> tags;                       // tags whose links changed
    std::optional<std::pair<std::int64_t, std::int64_t>> links;  // image whose links go to another
    std::string event;  // none when empty
    nlohmann::json data;
    int count_change = 0;
};

// A directory connection set up for the length of one batch. Each new file adds an entry to every
// index of its two tables, most of them at places of their own: the small page cache a directory
// connection keeps would spill the batch's dirty pages to the log long before the commit, writing
// each page many times over, and each file's savepoint would keep the pages it changes in a
// temporary file of its own. A larger cache and savepoints kept in memory instead. The log is also
// folded into the database less often after a batch: the batches that follow one another rewrite
// the same index pages, which each fold would write to the database (and sync) again. All three go
// back to the connection's usual set-up afterwards (the cache shrinks at once).
class BatchCache {
public:
    static constexpr int kKib = 32 * 1024;
    // Pages of log after which a batch's commit folds it in (SQLite's own default is 1000).
    static constexpr int kCheckpointPages = 8000;
    explicit BatchCache(db::Connection& conn)
        : conn_(conn), usual_checkpoint_(conn.query_int64("PRAGMA wal_autocheckpoint").value_or(1000)) {
        (void)conn_.exec(
            fmt::format("PRAGMA cache_size = -{}; PRAGMA temp_store = MEMORY; PRAGMA wal_autocheckpoint = {}", kKib,
                        kCheckpointPages));
    }
    ~BatchCache() {
        (void)conn_.exec(
            fmt::format("PRAGMA cache_size = -{}; PRAGMA temp_store = DEFAULT; PRAGMA wal_autocheckpoint = {}",
                        db::kDirectoryCacheKib, usual_checkpoint_));
    }
    BatchCache(const BatchCache&) = delete;
    BatchCache& operator=(const BatchCache&) = delete;

private:
    db::Connection& conn_;
    std::int64_t usual_checkpoint_;
};

// The cached count of the directory in the main database; a failure is passed over, as the count
// is recounted from the directory database elsewhere.
void adjust_image_count(const db::Library& library, std::int64_t directory_id, int change) {
    if (change == 0) return;
    if (auto main = library.pool.get()) {
        (void)db::step_directory_counts(main->get(), directory_id, change, 0);
    }
}

class Import {
public:
    Import(const ImportContext& context, const db::Library& library, FileReading& file, std::int64_t directory_id,
           bool fast, db::Connection& conn, ContentElsewhere& elsewhere)
        : context_(context),
          library_(library),
          elsewhere_(elsewhere),
          file_(file),
          path_(file.path()),
          directory_id_(directory_id),
          fast_(fast),
          conn_(conn) {}

    // The whole import of a regular file, its writes in a transaction of its own; `finish` follows
    // once the directory connection is given back.
    std::expected<ImportOutcome, std::string> run(const FileFacts& facts);

    // The reads before any write, of a regular file with `facts`: an answer when the import ends
    // there, the content hash to write with otherwise.
    std::expected<std::string, std::expected<ImportOutcome, std::string>> prepare(const FileFacts& facts);
    // The writes, inside `span`; `finish` runs once they are committed and the connection is given
    // back (it makes thumbnails and looks into every database of the library), and answers the
    // change to the directory's image count. It never touches the connection.
    std::expected<ImportOutcome, std::string> write(WriteSpan& span, const std::string& hash);
    int finish();

private:
    std::expected<std::string, std::expected<ImportOutcome, std::string>> read_before_writes(const FileFacts& facts);
    std::expected<ImportOutcome, std::string> update_in_place(WriteSpan& tx, const KnownPath& known,
                                                              const std::string& hash);
    std::expected<ImportOutcome, std::string> attach_duplicate(WriteSpan& tx, std::int64_t image_id,
                                                               std::string_view label,
                                                               std::optional<std::string> filename,
                                                               std::string_view message, bool or_ignore);
    // Of the file's own content, which names its stored file.
    std::expected<const NewImage*, std::string> new_image();
    std::expected<std::optional<ImportOutcome>, std::string> collision(std::int64_t image_id, const std::string& hash);
    std::expected<std::optional<ImportOutcome>, std::string> collision_elsewhere(const std::string& hash);
    std::expected<std::optional<ImportOutcome>, std::string> own_key(const std::string& hash, const std::string& other);
    db::Result<void> insert_reference(std::int64_t image_id, std::string_view label, bool or_ignore);
    db::Result<void> insert_image(const std::string& hash, const NewImage& image);
    bool write_thumbnail(const std::string& hash);
    void drop_content(const std::optional<std::string>& hash);
    db::Result<void> clear_auto_tags(std::int64_t image_id);
    db::Result<void> carry_marks(std::int64_t from, std::int64_t to);
    ImportOutcome already_imported(std::int64_t image_id) const {
        return outcome(ImportStatus::Duplicate, directory_id_, image_id, std::nullopt,
                       import_messages::kAlreadyImported);
    }

    const ImportContext& context_;
    const db::Library& library_;
    ContentElsewhere& elsewhere_;
    FileReading& file_;
    const std::string& path_;
    std::int64_t directory_id_;
    bool fast_;
    db::Connection& conn_;
    std::optional<std::string> current_modified_;
    bool header_noted_ = false;                    // the log heard why the picture's size could not be read
    std::optional<std::int64_t> confirmed_image_;  // an image whose content this file was shown to hold
    // The file shares its content hash with an image of other bytes: its own image goes under
    // the hash of its whole content, which tells the two apart.
    std::optional<std::string> whole_key_;
    AfterCommit after_;
};

std::expected<ImportOutcome, std::string> Import::run(const FileFacts& facts) {
    auto hash = prepare(facts);
    if (!hash) return std::move(hash.error());
    std::optional<WriteSpan> span;
    auto begun = with_busy_retry(conn_, "begin import", [&]() -> db::Result<void> {
        TRY(t, db::Transaction::begin(conn_));
        span.emplace(std::move(t));
        return {};
    });
    TRY_DB_OK(begun);
    return write(*span, *hash);
}

std::expected<std::string, std::expected<ImportOutcome, std::string>> Import::prepare(const FileFacts& facts) {
    auto answer = read_before_writes(facts);
    // The first bytes served the header read of a new image; a batch keeps many imports at once.
    file_.drop_head();
    return answer;
}

std::expected<std::string, std::expected<ImportOutcome, std::string>> Import::read_before_writes(
    const FileFacts& facts) {
    using Answer = std::unexpected<std::expected<ImportOutcome, std::string>>;
    current_modified_ = facts.modified;
    auto looked_up = lookup_path(conn_, path_);
    if (!looked_up) return Answer(std::unexpected(db_error_text(looked_up.error())));
    const auto& known = *looked_up;
    if (known && unchanged_since_import(known->file, facts.stamp))
        return Answer(already_imported(known->file.image_id));

    const auto& content = file_.content();
    const auto& hash = content.hash;
    if (!hash) return Answer(std::unexpected(fmt::format("Hash error: {}", hash.error())));
    if (!content.media) {
        util::log::warn(kLogTarget, "[Importer] Not importing {}: {}", lossy_path_text(path_),
                        import_messages::kNotMedia);
        return Answer(
            outcome(ImportStatus::Error, directory_id_, std::nullopt, std::nullopt, import_messages::kNotMedia));
    }

    if (known && known->hash == *hash) {
        // Its time changed, so the file was written: a thumbnail it could not give before is tried again.
        forget_thumbnail_failure(library_.root, *hash);
        if (current_modified_) {
            (void)db::execute_bound(conn_, "UPDATE images SET file_modified_at = ?1 WHERE id = ?2", *current_modified_,
                                    known->file.image_id);
        }
        return Answer(already_imported(known->file.image_id));
    }

    // The slow reads (whole-file comparison, probe, header, sample hash) happen before the write
    // transaction, so other writers of the directory are not held up by them.
    auto existing = image_with_hash(conn_, *hash);
    if (!existing) return Answer(std::unexpected(db_error_text(existing.error())));
    if (*existing) {
        auto refused = collision(**existing, *hash);
        if (!refused) return Answer(std::unexpected(std::move(refused.error())));
        if (*refused) return Answer(**refused);
    } else {
        auto refused = collision_elsewhere(*hash);
        if (!refused) return Answer(std::unexpected(std::move(refused.error())));
        if (*refused) return Answer(**refused);
    }
    if (whole_key_) {
        // Another image of this file's own bytes holds the whole-content key already, or this file
        // starts one.
        auto twin = image_with_hash(conn_, *whole_key_);
        if (!twin) return Answer(std::unexpected(db_error_text(twin.error())));
        if (!*twin)
            if (auto described = new_image(); !described) return Answer(std::unexpected(described.error()));
        return *whole_key_;
    }
    if (!*existing)
        if (auto described = new_image(); !described) return Answer(std::unexpected(described.error()));
    return *hash;
}

int Import::finish() {
    drop_content(after_.dropped_thumbnail);
    // The file changed: a thumbnail its content could not give before is tried again.
    if (after_.changed_to) forget_thumbnail_failure(library_.root, *after_.changed_to);
    bool ready = after_.new_thumbnail && write_thumbnail(*after_.new_thumbnail);
    if (!after_.tags.empty()) {
        if (auto counted = task_queue::refresh_tag_post_counts(library_, after_.tags); !counted)
            util::log::warn(kLogTarget, "[Importer] Tag counts of {} are not recounted: {}", lossy_path_text(path_),
                            counted.error().message);
    }
    if (after_.links && context_.main_library) {
        auto [from, to] = *after_.links;
        if (auto carried = carry_image_links(*context_.main_library, library_.uuid, directory_id_, from, to); !carried)
            util::log::warn(kLogTarget, "[Importer] Collections and watch history of image {} stay behind: {}", from,
                            carried.error());
    }
    if (after_.event == "image_updated") after_.data["thumbnail_ready"] = ready;
    if (!after_.event.empty()) broadcast_event(context_.events.library_events, after_.event, std::move(after_.data));
    return std::exchange(after_, AfterCommit{}).count_change;
}

std::expected<ImportOutcome, std::string> Import::write(WriteSpan& span, const std::string& hash) {
    WriteSpan* tx = &span;
    // Decisions are taken again on what the database holds now, under the write lock: another
    // import may have changed this path or stored this content since the reads above.
    TRY_DB(known, lookup_path(conn_, path_));
    if (known && known->hash == hash) {
        TRY_DB_OK(tx->commit());
        return already_imported(known->file.image_id);
    }
    TRY_DB(existing, image_with_hash(conn_, hash));
    std::int64_t references = 0;
    if (known) {
        TRY_DB(counted, count_references(conn_, known->file.image_id));
        references = counted;
    }

    if (existing) {
        TRY(refused, collision(*existing, hash));
        if (refused) return *refused;
        // Found to differ only now (the image came in meanwhile): the writes go by the other key.
        if (whole_key_ && hash != *whole_key_) return write(span, *whole_key_);
    }
    if (known && !existing && references == 1) return update_in_place(*tx, *known, hash);

    std::optional<std::string> dropped_hash;
    if (known) {
        after_.changed_to = hash;
        TRY_DB_OK(db::execute_bound(conn_, "DELETE FROM image_files WHERE original_path = ?1", path_));
        if (references < 2) {
            if (existing && *existing != known->file.image_id) {
                TRY_DB_OK(carry_marks(known->file.image_id, *existing));
                after_.links = std::pair{known->file.image_id, *existing};
            }
            TRY_DB_OK(db::execute_bound(conn_, "DELETE FROM images WHERE id = ?1", known->file.image_id));
            dropped_hash = known->hash;
        }
    }

    if (existing) {
        auto answer = attach_duplicate(*tx, *existing, "insert duplicate file ref", std::nullopt,
                                       import_messages::kDuplicateAdded, false);
        if (answer && dropped_hash) {
            after_.dropped_thumbnail = dropped_hash;
            after_.count_change = -1;
        }
        return answer;
    }

    TRY(described, new_image());
    const NewImage& image = *described;
    if (auto inserted = insert_image(hash, image); !inserted) {
        if (inserted.error().find("UNIQUE constraint failed: images.file_hash") == std::string::npos) {
            return std::unexpected(db_error_text(inserted.error()));
        }
        TRY_DB(winner, image_with_hash(conn_, hash));
        if (!winner) return std::unexpected(fmt::format("Hash lookup after conflict: {}", "no image holds the hash"));
        TRY(refused, collision(*winner, hash));
        if (refused) return *refused;
        if (whole_key_ && hash != *whole_key_) return write(span, *whole_key_);
        auto answer = attach_duplicate(*tx, *winner, "insert duplicate file ref (race)", image.filename,
                                       import_messages::kDuplicateRace, true);
        if (answer && dropped_hash) {
            after_.dropped_thumbnail = dropped_hash;
            after_.count_change = -1;
        }
        return answer;
    }
    std::int64_t image_id = conn_.last_insert_rowid();
    TRY_DB_OK(insert_reference(image_id, "insert file reference", false));
    TRY_DB_OK(tx->commit());
    after_.dropped_thumbnail = dropped_hash;
    if (!fast_) after_.new_thumbnail = hash;
    after_.event = "image_added";
    after_.data =
        nlohmann::json{{"directory_id", directory_id_},
                       {"filename", image.filename},
                       {"image_id", image_id},
                       {"thumbnail", fmt::format("/api/images/{}/thumbnail?directory_id={}", image_id, directory_id_)}};
    // A changed file whose old image went with it leaves the number of images as it was.
    if (!dropped_hash) after_.count_change = 1;
    return outcome(ImportStatus::Imported, directory_id_, image_id, image.filename, std::nullopt);
}

// The file was this image's only reference and its new content is nowhere else: the image takes
// the new content and keeps everything the user gave it.
std::expected<ImportOutcome, std::string> Import::update_in_place(WriteSpan& tx, const KnownPath& known,
                                                                  const std::string& hash) {
    TRY(described, new_image());
    const NewImage& image = *described;
    auto updated = with_busy_retry(conn_, "update image content", [&] {
        return db::execute_bound(
            conn_,
            "UPDATE images SET filename = ?1, file_hash = ?2, perceptual_hash = ?3, width = ?4, "
            "height = ?5, file_size = ?6, duration = ?7, file_created_at = ?8, file_modified_at = ?9, "
            "updated_at = ?10 WHERE id = ?11",
            image.filename, hash, image.perceptual_hash, image.width, image.height, image.size, image.duration,
            image.file_created_at, image.file_modified_at, util::to_sqlite_datetime(context_.clock.now()),
            known.file.image_id);
    });
    TRY_DB_OK(updated);
    TRY_DB_OK(clear_auto_tags(known.file.image_id));
    TRY_DB_OK(tx.commit());
    after_.dropped_thumbnail = known.hash;
    after_.changed_to = hash;
    if (!fast_) after_.new_thumbnail = hash;
    after_.event = "image_updated";
    after_.data = nlohmann::json{{"directory_id", directory_id_}, {"image_id", known.file.image_id}};
    auto answer = outcome(ImportStatus::Imported, directory_id_, known.file.image_id, image.filename,
                          import_messages::kContentUpdated);
    answer.retag = !after_.tags.empty();
    return answer;
}

// The tagger's tags described the earlier picture; the user's own stay.
db::Result<void> Import::clear_auto_tags(std::int64_t image_id) {
    TRY(tags, db::query_all(
                  conn_, "SELECT tag_id FROM image_tags WHERE image_id = ?1 AND is_manual = 0",
                  [](db::Statement& st) { return st.column_int64(0); }, image_id));
    if (tags.empty()) return {};
    after_.tags.insert(tags.begin(), tags.end());
    return db::execute_bound(conn_, "DELETE FROM image_tags WHERE image_id = ?1 AND is_manual = 0", image_id);
}

// The image `from` goes because its only file now holds the content of `to`: the user's favourite
// mark, the stricter of the two ratings and the manual tags go to `to`. Its tagger's tags go with
// it; every tag it had is recounted.
db::Result<void> Import::carry_marks(std::int64_t from, std::int64_t to) {
    TRY(tags, db::query_all(
                  conn_, "SELECT tag_id FROM image_tags WHERE image_id = ?1",
                  [](db::Statement& st) { return st.column_int64(0); }, from));
    after_.tags.insert(tags.begin(), tags.end());
    if (auto done =
            db::execute_bound(conn_,
                              "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) "
                              "SELECT ?2, tag_id, confidence, 1 FROM image_tags WHERE image_id = ?1 AND is_manual = 1",
                              from, to);
        !done)
        return done;
    static const std::string stricter = fmt::format(
        "UPDATE images SET is_favorite = MAX(is_favorite, (SELECT is_favorite FROM images WHERE id = ?1)), "
        "rating = (SELECT CASE WHEN {} > {} THEN o.rating ELSE images.rating END FROM images o WHERE o.id = ?1) "
        "WHERE id = ?2",
        rating_rank("o.rating"), rating_rank("images.rating"));
    return db::execute_bound(conn_, stricter, from, to);
}

std::expected<ImportOutcome, std::string> Import::attach_duplicate(WriteSpan& tx, std::int64_t image_id,
                                                                   std::string_view label,
                                                                   std::optional<std::string> filename,
                                                                   std::string_view message, bool or_ignore) {
    TRY_DB_OK(insert_reference(image_id, label, or_ignore));
    TRY_DB_OK(tx.commit());
    return outcome(ImportStatus::Duplicate, directory_id_, image_id, std::move(filename), message);
}

std::expected<const NewImage*, std::string> Import::new_image() {
    const auto& described = file_.new_image(context_.tools, context_.clock, fast_);
    if (!described) return std::unexpected(described.error());
    if (described->unread_header && !std::exchange(header_noted_, true))
        util::log::warn(kLogTarget, "[Importer] Cannot read the picture in {}: {}", lossy_path_text(path_),
                        *described->unread_header);
    return &*described;
}

// Nothing when the file holds the image's content (or there is nothing left to compare with), or
// when it holds other bytes: it then goes under its whole-content key (`whole_key_`), so that it is
// an image of its own with a thumbnail, preview frames and failure marks of its own. The refusal
// only when that key cannot be read.
std::expected<std::optional<ImportOutcome>, std::string> Import::collision(std::int64_t image_id,
                                                                           const std::string& hash) {
    if (confirmed_image_ == image_id || (whole_key_ && hash == *whole_key_)) return std::nullopt;
    std::string other;
    TRY_DB(same, confirm_same_content(conn_, image_id, path_, hash, other));
    if (same != SameContent::Differs) {
        confirmed_image_ = image_id;
        return std::nullopt;
    }
    return own_key(hash, other);
}

// No image of this directory holds the hash, but an image of another directory (or of the main
// database) may: its thumbnail, preview frames and failure marks, named by the hash, would then
// stand for this file too. They are shared only by the same bytes, so a file that holds others
// goes under its whole-content key as a collision within the directory does. Nothing to compare
// with (no such image, or none of its files can be read) trusts the hash.
std::expected<std::optional<ImportOutcome>, std::string> Import::collision_elsewhere(const std::string& hash) {
    if (whole_key_) return std::nullopt;
    auto candidates = elsewhere_.paths_of(hash);
    if (candidates.empty()) return std::nullopt;
    std::string other;
    if (compare_whole_content(candidates, path_, hash, other) != SameContent::Differs) return std::nullopt;
    return own_key(hash, other);
}

// The file shares `hash` with `other` but not its bytes: it goes under the hash of its whole
// content, or is refused when that cannot be read.
std::expected<std::optional<ImportOutcome>, std::string> Import::own_key(const std::string& hash,
                                                                         const std::string& other) {
    util::log::warn(kLogTarget, "[Importer] Content hash collision: {} and {} share hash {} but hold different bytes",
                    path_, other, hash);
    auto whole = full_file_hash(path_);
    if (!whole)
        return outcome(ImportStatus::Error, directory_id_, std::nullopt, std::nullopt, import_messages::kHashCollision);
    whole_key_ = *whole;
    return std::nullopt;
}

db::Result<void> Import::insert_reference(std::int64_t image_id, std::string_view label, bool or_ignore) {
    std::string_view sql =
        or_ignore ? "INSERT OR IGNORE INTO image_files (image_id, original_path, file_extension, file_exists, "
                    "file_status) VALUES (?1, ?2, ?3, 1, 'available')"
                  : "INSERT INTO image_files (image_id, original_path, file_extension, file_exists, file_status) "
                    "VALUES (?1, ?2, ?3, 1, 'available')";
    std::string extension = file_extension_of(path_);
    return with_busy_retry(conn_, label,
                           [&] { return db::execute_bound(db::kept, conn_, sql, image_id, path_, extension); });
}

db::Result<void> Import::insert_image(const std::string& hash, const NewImage& image) {
    return with_busy_retry(conn_, "insert image record", [&] {
        return db::execute_bound(
            db::kept, conn_,
            "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, "
            "file_size, duration, import_source, created_at, file_created_at, file_modified_at)\n"
            "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            image.filename, image.original_filename, hash, image.perceptual_hash, image.width, image.height, image.size,
            image.duration, image.import_source, image.created_at, image.file_created_at, image.file_modified_at);
    });
}

// True when a thumbnail of the content is in place afterwards, made now or earlier.
bool Import::write_thumbnail(const std::string& hash) {
    auto destination = thumbnail_path(library_, hash);
    std::error_code ec;
    std::filesystem::create_directories(destination.parent_path(), ec);
    if (thumbnail_exists(destination)) return true;
    if (thumbnail_failed(library_.root, hash)) return false;
    std::filesystem::path source(path_);
    bool made = is_video_file(source)
                    ? generate_video_thumbnail(source, destination, kImportThumbnailSize, context_.tools)
                    : generate_image_thumbnail(source, destination, kImportThumbnailSize);
    if (!made) remember_thumbnail_failure(library_.root, hash, source);
    return made;
}

// Thumbnails, preview frames and remembered failures are named by content: they go once no image
// of the library holds it.
void Import::drop_content(const std::optional<std::string>& hash) {
    if (!hash || content_hashes_in_use(library_, {*hash}).contains(*hash)) return;
    std::error_code ec;
    std::filesystem::remove(thumbnail_path(library_, *hash), ec);
    remove_video_previews(library_.root, *hash);
    forget_thumbnail_failure(library_.root, *hash);
}

}  // namespace

std::string_view import_status_text(ImportStatus status) {
    switch (status) {
        case ImportStatus::Imported: return "imported";
        case ImportStatus::Duplicate: return "duplicate";
        case ImportStatus::Error: return "error";
    }
    return "error";
}

nlohmann::json import_outcome_json(const ImportOutcome& outcome) {
    auto optional = [](const auto& value) -> nlohmann::json {
        if (!value) return nullptr;
        return *value;
    };
    return nlohmann::json{{"directory_id", optional(outcome.directory_id)},
                          {"filename", optional(outcome.filename)},
                          {"image_id", optional(outcome.image_id)},
                          {"message", optional(outcome.message)},
                          {"status", import_status_text(outcome.status)}};
}

std::optional<std::string> file_time_text(util::SystemTime time) { return util::to_file_time(time); }

std::filesystem::path thumbnail_path(const db::Library& library, std::string_view file_hash) {
    // Joined as text, as `root / "thumbnails" / name` would join them: composing a path part by
    // part splits it anew at every step, which cost more than the look at the file it is made for.
    return std::filesystem::path(thumbnail_location(library.root, file_hash));
}

void fold_directory_log(const db::Library& library, std::int64_t directory_id) {
    auto opened = open_directory(library, directory_id);
    if (!opened) return;
    if (auto folded = opened->conn->exec("PRAGMA wal_checkpoint(PASSIVE)"); !folded)
        util::log::debug(kLogTarget, "[Importer] The log of directory #{} is folded in later: {}", directory_id,
                         folded.error());
}

db::Result<void> with_busy_retry(db::Connection& conn, std::string_view label,
                                 const std::function<db::Result<void>()>& write) {
    for (int attempt = 1;; ++attempt) {
        auto result = write();
        if (result || attempt == kBusyAttempts || !is_busy(conn.error_code())) return result;
        auto delay = std::chrono::milliseconds(100 << (attempt - 1));
        util::log::warn(kLogTarget, "Database busy during {}, retrying in {}ms (attempt {}/{})", label, delay.count(),
                        attempt, kBusyAttempts);
        std::this_thread::sleep_for(delay);
    }
}

std::expected<ImportOutcome, std::string> import_file(const ImportContext& context, const db::Library& library,
                                                      const std::string& path, std::int64_t directory_id,
                                                      bool fast) {
    FileReading file(path);
    const auto& facts = file.facts();
    if (!facts) {
        return outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, import_messages::kFileNotFound);
    }
    if (!facts->regular) {
        return outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, import_messages::kNotAFile);
    }
    std::optional<Import> import;
    std::expected<ImportOutcome, std::string> answer;
    ContentElsewhere elsewhere(library, directory_id);
    {
        TRY(opened, open_directory(library, directory_id));
        import.emplace(context, library, file, directory_id, fast, opened.conn.get(), elsewhere);
        answer = import->run(*facts);
    }
    // Thumbnails and the count in library.db with no directory connection held.
    if (answer) adjust_image_count(library, directory_id, import->finish());
    return answer;
}

std::vector<std::expected<ImportOutcome, std::string>> import_files(const ImportContext& context,
                                                                    const db::Library& library,
                                                                    std::span<const std::string> paths,
                                                                    std::int64_t directory_id, bool fast) {
    std::vector<FileReading> files;
    files.reserve(paths.size());
    for (const auto& path : paths) files.emplace_back(path);
    return import_files(context, library, std::span<FileReading>(files), directory_id, fast);
}

std::vector<std::expected<ImportOutcome, std::string>> import_files(const ImportContext& context,
                                                                    const db::Library& library,
                                                                    std::span<FileReading> files,
                                                                    std::int64_t directory_id, bool fast) {
    std::vector<std::expected<ImportOutcome, std::string>> answers(files.size());
    std::vector<const FileFacts*> facts(files.size());
    bool any = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& read = files[i].facts();
        if (!read) {
            answers[i] =
                outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, import_messages::kFileNotFound);
        } else if (!read->regular) {
            answers[i] =
                outcome(ImportStatus::Error, directory_id, std::nullopt, std::nullopt, import_messages::kNotAFile);
        } else {
            facts[i] = &*read;
            any = true;
        }
    }
    if (!any) return answers;
    auto opening = open_directory(library, directory_id);
    if (!opening) {
        for (std::size_t i = 0; i < files.size(); ++i)
            if (facts[i]) answers[i] = std::unexpected(opening.error());
        return answers;
    }
    std::optional<DirectoryConnection> opened(std::move(*opening));
    db::Connection& conn = opened->conn.get();
    std::optional<BatchCache> cache(std::in_place, conn);

    // The reads of every file first, as each import makes them before its writes, in one read
    // transaction rather than one for each statement.
    auto reading = db::Transaction::begin_read(conn);
    ContentElsewhere elsewhere(library, directory_id);
    std::vector<std::optional<Import>> imports(files.size());
    std::vector<std::string> hashes(files.size());
    std::vector<std::size_t> writing;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!facts[i]) continue;
        auto& import = imports[i].emplace(context, library, files[i], directory_id, fast, conn, elsewhere);
        auto hash = import.prepare(*facts[i]);
        if (!hash) {
            answers[i] = std::move(hash.error());
            continue;
        }
        hashes[i] = std::move(*hash);
        writing.push_back(i);
    }
    // SQLite may have ended the transaction itself after a failure; one that cannot commit only
    // held the passing time update of a touched file.
    if (reading && !reading->commit()) (void)reading->rollback();
    if (writing.empty()) return answers;

    // Then the writes, each in a savepoint of one transaction: a file whose writes fail leaves
    // nothing of itself and takes nothing of the others with it.
    std::optional<WriteSpan> batch;
    auto begun = with_busy_retry(conn, "begin import", [&]() -> db::Result<void> {
        TRY(t, db::Transaction::begin(conn));
        batch.emplace(std::move(t));
        return {};
    });
    if (!begun) {
        for (auto i : writing) answers[i] = std::unexpected(db_error_text(begun.error()));
        return answers;
    }
    for (auto i : writing) {
        auto span = db::Transaction::savepoint(conn, "import_file");
        answers[i] = span ? imports[i]->write(*span, hashes[i]) : std::unexpected(db_error_text(span.error()));
    }
    // Nothing is announced before the commit: a batch that cannot commit is rolled back whole,
    // and every file of it that reached the writes fails.
    if (auto done = batch->commit(); !done) {
        for (auto i : writing) answers[i] = std::unexpected(db_error_text(done.error()));
        return answers;
    }
    // Thumbnails and the count in library.db with no directory connection held.
    batch.reset();
    cache.reset();
    opened.reset();
    int change = 0;
    for (auto i : writing)
        if (answers[i]) change += imports[i]->finish();
    adjust_image_count(library, directory_id, change);
    return answers;
}

}  // namespace mirrowdale::services
