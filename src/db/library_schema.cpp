/*
 * Builds the main database of a library from one schema text of CREATE ... IF NOT EXISTS
 * statements and an ordered list of migrations, which init_library_schema runs in that order on
 * one connection. The text is joined from a head, the image tables shared with directory
 * databases, and a tail. It leaves an existing table as it is, so a change meant for existing
 * databases also needs a migration. Migrations are SQL texts or functions; those that rebuild a
 * table copy its rows, carry its id counter over, drop the old table and remake indexes.
 */
#include "db/library_schema.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/image_tables.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {
namespace {

// Run again whenever a library is opened, so each statement has to do nothing where its table or
// index exists. A column added only here reaches new databases alone, which is why image_count
// stands both here and in add_cached_counts. An index on a column that a migration adds cannot
// stand here: in an older database it would fail on the missing column before the migrations run.
constexpr std::string_view kSchemaHead = R"sql(
-- Tags (global)
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),
    post_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_tags_name ON tags(name);
CREATE INDEX IF NOT EXISTS idx_tags_category ON tags(category);
CREATE INDEX IF NOT EXISTS idx_tag_post_count ON tags(post_count DESC);
CREATE INDEX IF NOT EXISTS idx_tag_name_post_count ON tags(name, post_count DESC);

-- Tag aliases
CREATE TABLE IF NOT EXISTS tag_aliases (
    alias TEXT PRIMARY KEY,
    target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE
);

-- Watch directories
CREATE TABLE IF NOT EXISTS watch_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    recursive INTEGER NOT NULL DEFAULT 1,
    auto_tag INTEGER NOT NULL DEFAULT 1,
    auto_age_detect INTEGER NOT NULL DEFAULT 0,
    last_scanned_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    comfyui_prompt_node_ids TEXT,
    comfyui_negative_node_ids TEXT,
    metadata_format TEXT NOT NULL DEFAULT 'auto',
    parent_path TEXT,
    public_access INTEGER NOT NULL DEFAULT 0,
    show_images INTEGER NOT NULL DEFAULT 1,
    show_videos INTEGER NOT NULL DEFAULT 1,
    family_safe INTEGER NOT NULL DEFAULT 1,
    lan_visible INTEGER NOT NULL DEFAULT 1,
    image_count INTEGER NOT NULL DEFAULT 0,
    tagged_count INTEGER NOT NULL DEFAULT 0,
    favorited_count INTEGER NOT NULL DEFAULT 0
);

-- Images (main/legacy - per-directory DBs are primary now)
)sql";

// The main database's image files also name their watch directory, and its image tags refer to
// its tags; the status index came to directory databases by a migration.
constexpr std::string_view kImageFilesWatchDirectory =
    "    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,\n";
// Has to follow the shared image_files text in schema_text, as the table must exist before its
// index.
constexpr std::string_view kImageFilesStatusIndex =
    "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);\n";
// Completes the tag_id line of the shared text, hence the leading space and no comma.
constexpr std::string_view kImageTagsTagReference = " REFERENCES tags(id) ON DELETE CASCADE";

// Some tables have their first form here, not their last: collections still has the key on
// cover_image_id, and collection_items has no directory_id or library_id until the migrations
// rebuild them. The task_type list is repeated in kTaskQueueRebuild and the two must agree: a type
// named only here would be refused once that rebuild has run.
constexpr std::string_view kSchemaTail = R"sql(
-- Task queue
CREATE TABLE IF NOT EXISTS task_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extract_metadata','complete_directory_imports')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','processing','completed','failed','cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);

-- Collections
CREATE TABLE IF NOT EXISTS collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);

-- Collection items (image_id has no foreign key: images live in the directory databases)
CREATE TABLE IF NOT EXISTS collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(collection_id, image_id)
);
CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);

-- Watch history (image_id has no foreign key, for the same reason)
CREATE TABLE IF NOT EXISTS watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT,
    UNIQUE(library_id, directory_id, image_id)
);
CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);

-- Users (for network access auth)
CREATE TABLE IF NOT EXISTS users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    access_level TEXT NOT NULL DEFAULT 'local_network' CHECK(access_level IN ('localhost','local_network','public')),
    can_write INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
);
CREATE INDEX IF NOT EXISTS idx_users_username ON users(username);

-- Mounted libraries (multi-library support)
CREATE TABLE IF NOT EXISTS mounted_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    auto_mount INTEGER NOT NULL DEFAULT 1,
    mount_order INTEGER NOT NULL DEFAULT 0,
    last_mounted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Rebuilding an AUTOINCREMENT table through a copy would start the copy's id counter at the
// highest surviving id, so ids of deleted rows could come back. These carry the old counter over.
#define MIRROWDALE_CARRY_SEQUENCE(FROM, TO)                                                              \
    "UPDATE sqlite_sequence SET seq = (SELECT seq FROM sqlite_sequence WHERE name = '" FROM "') "        \
    "WHERE name = '" TO "' AND seq < (SELECT seq FROM sqlite_sequence WHERE name = '" FROM "');\n"       \
    "INSERT INTO sqlite_sequence (name, seq) SELECT '" TO "', seq FROM sqlite_sequence WHERE name = '"  \
    FROM "' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = '" TO "');\n"

// Moves the rows into a table identified by library_id, directory_id and image_id together. Copied
// rows get no library_id, and SQLite counts NULLs as distinct in a UNIQUE constraint, so the copy
// cannot fail on it. The old indexes follow the renamed table and keep their names, so the CREATE
// INDEX lines must come after the DROP; before it they would find the names taken and do nothing.
// The counter is carried before the DROP, which deletes the old table's row in sqlite_sequence.
constexpr std::string_view kWatchHistoryIdentity =
    "ALTER TABLE watch_history RENAME TO watch_history_legacy;\n"
    "CREATE TABLE watch_history (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    playback_position REAL NOT NULL DEFAULT 0.0,\n"
    "    duration REAL NOT NULL DEFAULT 0.0,\n"
    "    completed INTEGER NOT NULL DEFAULT 0,\n"
    "    last_watched TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    directory_id INTEGER,\n"
    "    library_id TEXT,\n"
    "    UNIQUE(library_id, directory_id, image_id)\n"
    ");\n"
    "INSERT INTO watch_history (id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id)\n"
    "    SELECT id, image_id, playback_position, duration, completed, last_watched, created_at, directory_id\n"
    "    FROM watch_history_legacy;\n"
    MIRROWDALE_CARRY_SEQUENCE("watch_history_legacy", "watch_history")
    "DROP TABLE watch_history_legacy;\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_image_id ON watch_history(image_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_completed ON watch_history(completed);\n"
    "CREATE INDEX IF NOT EXISTS idx_watch_history_locator ON watch_history(library_id, directory_id, image_id);\n";

// A stray copy left by an interrupted rebuild elsewhere would make CREATE fail with "already
// exists", which counts as applied and would skip the rebuild for good; the original table still
// holds every row, so the stray copy goes first.
constexpr std::string_view kCollectionItemsWithoutImageKey =
    "DROP TABLE IF EXISTS collection_items_new;\n"
    "CREATE TABLE collection_items_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    UNIQUE(collection_id, image_id)\n"
    ");\n"
    "INSERT INTO collection_items_new (id, collection_id, image_id, sort_order, added_at)\n"
    "    SELECT id, collection_id, image_id, sort_order, added_at FROM collection_items;\n"
    MIRROWDALE_CARRY_SEQUENCE("collection_items", "collection_items_new")
    "DROP TABLE collection_items;\n"
    "ALTER TABLE collection_items_new RENAME TO collection_items;\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);\n";

// An item names its image by the directory and library it was added from, since image ids are
// counted per directory database. Rows kept from before carry neither and are found by search.
// Uniqueness moves from the bare image id to the whole locator.
constexpr std::string_view kCollectionItemLocator =
    "DROP TABLE IF EXISTS collection_items_new;\n"
    "CREATE TABLE collection_items_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    image_id INTEGER NOT NULL,\n"
    "    sort_order INTEGER NOT NULL DEFAULT 0,\n"
    "    added_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    directory_id INTEGER,\n"
    "    library_id TEXT\n"
    ");\n"
    "INSERT INTO collection_items_new (id, collection_id, image_id, sort_order, added_at)\n"
    "    SELECT id, collection_id, image_id, sort_order, added_at FROM collection_items;\n"
    MIRROWDALE_CARRY_SEQUENCE("collection_items", "collection_items_new")
    "DROP TABLE collection_items;\n"
    "ALTER TABLE collection_items_new RENAME TO collection_items;\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_collection_id ON collection_items(collection_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_collection_items_locator ON collection_items(collection_id, image_id, "
    "COALESCE(directory_id, -1), COALESCE(library_id, ''));\n";

// Copies the queue, ids included, into a table with the CHECK lists below. The CASE rewrites
// extractmetadata, which the CHECK would refuse; another type outside the list makes the INSERT
// fail. If ids 1 to 9 were given out and 1 to 4 are left, the copy's counter starts at 4 and is
// raised to 9, so the next task gets 10 and not a used 5. DROP TABLE removes the old indexes, so
// one that is not listed here is lost.
constexpr std::string_view kTaskQueueRebuild =
    "DROP TABLE IF EXISTS task_queue_new;\n"
    "CREATE TABLE task_queue_new (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extract_metadata','complete_directory_imports')),\n"
    "    payload TEXT,\n"
    "    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','processing','completed','failed','cancelled')),\n"
    "    priority INTEGER NOT NULL DEFAULT 0,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    error_message TEXT,\n"
    "    next_attempt_at TEXT,\n"
    "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    started_at TEXT,\n"
    "    completed_at TEXT\n"
    ");\n"
    "INSERT INTO task_queue_new (id, task_type, payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at)\n"
    "    SELECT id, CASE WHEN task_type = 'extractmetadata' THEN 'extract_metadata' ELSE task_type END,\n"
    "           payload, status, priority, attempts, error_message, next_attempt_at, created_at, started_at, completed_at\n"
    "    FROM task_queue;\n"
    MIRROWDALE_CARRY_SEQUENCE("task_queue", "task_queue_new")
    "DROP TABLE task_queue;\n"
    "ALTER TABLE task_queue_new RENAME TO task_queue;\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_task_type ON task_queue(task_type);\n"
    "CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, COALESCE(next_attempt_at, created_at), created_at);\n";

#undef MIRROWDALE_CARRY_SEQUENCE

// The unique fingerprint in paired_devices also covers revoked rows, so a key cannot be inserted
// again while its revoked row remains; grants may repeat a fingerprint. The audit table has no
// foreign key, so its rows outlast the device they name. The columns authorized_by_user_id and
// authorized_by_device_id are added by later migrations.
constexpr std::string_view kDevicePairing = R"sql(
CREATE TABLE IF NOT EXISTS paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT,
    revoked_at TEXT
);
CREATE TABLE IF NOT EXISTS device_pairing_grants (
    grant_id TEXT PRIMARY KEY,
    grant_secret_hash TEXT NOT NULL,
    desktop_session_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL,
    challenge TEXT NOT NULL,
    authorized_by TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_expiry ON device_pairing_grants(expires_at, consumed_at);
CREATE TABLE IF NOT EXISTS device_pairing_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    device_id TEXT,
    public_key_fingerprint TEXT,
    detail TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_device_pairing_audit_created ON device_pairing_audit(created_at DESC);
)sql";

// New databases have both columns from kSchemaHead, and a plain ALTER TABLE ADD COLUMN fails on a
// column that exists. SQLite also demands a non-null default for an added NOT NULL column; rows
// already there read it, here 1.
Result<void> add_visibility_flags(Connection& connection) {
    static constexpr ColumnAddition columns[] = {
        {"watch_directories", "family_safe", "INTEGER NOT NULL DEFAULT 1"},
        {"watch_directories", "lan_visible", "INTEGER NOT NULL DEFAULT 1"},
    };
    return add_missing_columns(connection, columns);
}

// Directories already stored start at 0, whatever they hold, since nothing here counts their
// images. The definitions must match those in kSchemaHead, or old and new databases would differ.
Result<void> add_cached_counts(Connection& connection) {
    static constexpr ColumnAddition columns[] = {
        {"watch_directories", "image_count", "INTEGER NOT NULL DEFAULT 0"},
        {"watch_directories", "tagged_count", "INTEGER NOT NULL DEFAULT 0"},
        {"watch_directories", "favorited_count", "INTEGER NOT NULL DEFAULT 0"},
    };
    return add_missing_columns(connection, columns);
}

// Lists the columns in declared order through the table-valued form of table_info, which can take
// the table name as a bound value. An unknown table gives an empty list, not an error.
Result<std::vector<std::string>> column_names(Connection& connection, std::string_view table) {
    TRY(info, connection.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid"));
    TRY_OK(info.bind(1, table));
    std::vector<std::string> names;
    for (;;) {
        TRY(row, info.step());
        if (!row) return names;
        names.push_back(info.column_string(0));
    }
}

// Doubles each quote inside the name, so a"b becomes "a""b". Identifiers cannot be bound as
// parameters, so column names read from the database pass through here before they enter a
// statement.
std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// Collection covers are images of directory databases, which `library.db` cannot reference, so
// the old key made every cover of a directory image fail. The table is rebuilt without it, with
// its rows, its id counter, and any index or trigger made on it.
Result<void> drop_collection_cover_key(Connection& connection) {
    std::vector<std::string> dependents;
    {
        // Read before the rebuild, because DROP TABLE also removes the table's indexes and
        // triggers. Indexes that SQLite makes for constraints have a NULL sql and come back with
        // the new table. The statement ends with this block, as an unfinished read would make the
        // DROP fail with a locked table.
        TRY(list, connection.prepare(
                      "SELECT sql FROM sqlite_master WHERE tbl_name = 'collections' AND type IN ('index', 'trigger') "
                      "AND sql IS NOT NULL ORDER BY type, name"));
        for (;;) {
            TRY(row, list.step());
            if (!row) break;
            dependents.push_back(list.column_string(0));
        }
    }
    TRY(old_columns, column_names(connection, "collections"));

    // Must name the same columns as the CREATE TABLE below: one declared there but absent here
    // would be declared twice when the old table has it.
    static constexpr std::array<std::string_view, 7> kKnown = {
        "id", "name", "description", "cover_image_id", "item_count", "created_at", "updated_at"};
    std::string extra_columns;  // columns some other version added; kept rather than lost
    std::string copied;
    for (const auto& name : old_columns) {
        bool known = std::find(kKnown.begin(), kKnown.end(), name) != kKnown.end();
        // Declared without a type, so SQLite stores the copied values as they are. The leading
        // comma lets the text follow the last declared column, or be empty.
        if (!known) extra_columns += fmt::format(",\n    {}", quote_identifier(name));
        // One list serves both the INSERT and the SELECT, so values are matched by name and not by
        // position. With id, name and an added note, copied is "id", "name", "note", and note
        // alone also goes into extra_columns.
        copied += (copied.empty() ? "" : ", ") + quote_identifier(name);
    }
    // The UPDATE raises a counter the copy already has; the INSERT supplies one when no rows were
    // copied. If the table was emptied after id 5, the INSERT writes 5 and the next collection
    // gets 6. Both read the old counter, so they precede the DROP.
    const std::string rebuild = fmt::format(
        "DROP TABLE IF EXISTS collections_new;\n"
        "CREATE TABLE collections_new (\n"
        "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "    name TEXT NOT NULL,\n"
        "    description TEXT,\n"
        "    cover_image_id INTEGER,\n"
        "    item_count INTEGER NOT NULL DEFAULT 0,\n"
        "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
        "    updated_at TEXT{}\n"
        ");\n"
        "INSERT INTO collections_new ({}) SELECT {} FROM collections;\n"
        "UPDATE sqlite_sequence SET seq = (SELECT seq FROM sqlite_sequence WHERE name = 'collections') "
        "WHERE name = 'collections_new' AND seq < (SELECT seq FROM sqlite_sequence WHERE name = 'collections');\n"
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'collections_new', seq FROM sqlite_sequence "
        "WHERE name = 'collections' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'collections_new');\n"
        "DROP TABLE collections;\n"
        "ALTER TABLE collections_new RENAME TO collections;\n",
        extra_columns, copied, copied);
    // The check works whether or not foreign keys are enforced, and gives one row for each broken
    // reference.
    auto dangling = [&] { return connection.query_int64("SELECT count(*) FROM pragma_foreign_key_check('collection_items')"); };
    TRY(dangling_before, dangling());
    // Has to run with foreign keys unenforced: otherwise DROP TABLE first deletes the rows of
    // collections, and ON DELETE CASCADE takes their items along. This function does not switch
    // enforcement off itself, and SQLite ignores that switch inside a transaction, so it has to
    // happen before one begins.
    if (auto r = connection.exec(rebuild); !r) return r;
    // Their SQL names collections, so they run only after the rename.
    for (const auto& sql : dependents) {
        if (auto r = connection.exec(sql); !r) return r;
    }
    // Items that pointed at a collection must still do; ones that were already dangling are no
    // reason to refuse the library.
    TRY(dangling_after, dangling());
    // With 2 dangling before, 2 after pass and 3 fail. The text is the one SQLite gives for a
    // broken key.
    if (dangling_after > dangling_before) return std::unexpected(std::string("FOREIGN KEY constraint failed"));
    return {};
}

// The order matters. directory_id must be in watch_history before the composite identity copies
// it, and next_attempt_at in task_queue before the rebuild selects it. A second run of
// kTaskQueueRebuild copies the rows unchanged, but it does not remake idx_task_queue_image, so
// that index comes after both runs. kCollectionItemsWithoutImageKey must stay ahead of
// kCollectionItemLocator: it copies neither directory_id nor library_id, and run later it would
// strip them from the items.
const Migration kLibraryMigrations[] = {
    {"Add index on collection_items.image_id",
     "CREATE INDEX IF NOT EXISTS idx_collection_items_image_id ON collection_items(image_id);"},
    {"Add family_safe and lan_visible to watch_directories", {}, add_visibility_flags},
    {"Add directory_id to watch_history for visibility filtering",
     "ALTER TABLE watch_history ADD COLUMN directory_id INTEGER;"},
    {"Fix NULL attempts in task_queue", "UPDATE task_queue SET attempts = 0 WHERE attempts IS NULL;"},
    {"Add file_extension column and index to image_files (main DB)", detail::kFileExtensionStep},
    {"Add cached counts to watch_directories for fast /directories responses", {}, add_cached_counts},
    {"Add curation original path to image_files (main DB)",
     "ALTER TABLE image_files ADD COLUMN curation_original_path TEXT;"},
    {"Add curation discarded timestamp to image_files (main DB)",
     "ALTER TABLE image_files ADD COLUMN curation_discarded_at TEXT;"},
    {"Index curation discard state (main DB)",
     "CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);"},
    {"Use composite identity for watch history", kWatchHistoryIdentity},
    {"Add durable task retry eligibility", "ALTER TABLE task_queue ADD COLUMN next_attempt_at TEXT;"},
    {"Index eligible task claims",
     "CREATE INDEX IF NOT EXISTS idx_task_queue_claim ON task_queue(status, priority DESC, "
     "COALESCE(next_attempt_at, created_at), created_at);"},
    {"Remove foreign key constraint from collection_items.image_id", kCollectionItemsWithoutImageKey},
    {"Repair legacy task queue metadata constraint", kTaskQueueRebuild},
    {"Allow deferred directory completion tasks in task queue", kTaskQueueRebuild},
    {"Add revocable device pairing credentials", kDevicePairing},
    {"Bind device pairing grants to their authorizer",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_user_id INTEGER;"},
    {"Bind device pairing grants to authorizing devices",
     "ALTER TABLE device_pairing_grants ADD COLUMN authorized_by_device_id TEXT;\n"
     "CREATE INDEX IF NOT EXISTS idx_device_pairing_grants_authorizer_device ON "
     "device_pairing_grants(authorized_by_device_id, consumed_at);"},
    {"Remove foreign key constraint from collections.cover_image_id", {}, drop_collection_cover_key, true},
    {"Store the directory and library of collection items", kCollectionItemLocator},
    {"Index waiting tasks by image",
     "CREATE INDEX IF NOT EXISTS idx_task_queue_image ON task_queue(task_type, "
     "(CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END)) "
     "WHERE status IN ('pending', 'processing');"},
    // Tag names are looked up in one written form, spaces as underscores; WD14 sidecars once stored
    // "blue eyes" beside the tagger's "blue_eyes". A name whose written form is taken already stays.
    {"Write tag names with underscores for spaces",
     "UPDATE OR IGNORE tags SET name = replace(name, ' ', '_') WHERE instr(name, ' ') > 0;"},
    // When a user's password last changed (Unix seconds): tokens issued before it are refused.
    {"Record when each user's password last changed", "ALTER TABLE users ADD COLUMN password_changed_at INTEGER;"},
};

// Joined once, on the first call, even when several threads arrive together. Each index has to
// follow its table, while tables may refer to later ones: SQLite does not look for the table
// behind a REFERENCES when it creates the one that holds it.
const std::string& schema_text() {
    static const std::string text = std::string(kSchemaHead) + std::string(detail::kImagesTableSql) +
                                    detail::image_files_table_sql(kImageFilesWatchDirectory) +
                                    std::string(kImageFilesStatusIndex) +
                                    detail::image_tags_table_sql(kImageTagsTagReference) + std::string(kSchemaTail);
    return text;
}

}  // namespace

// The view points into the static string, so it stays valid after the call.
std::string_view library_schema_sql() { return schema_text(); }

std::span<const Migration> library_migrations() { return kLibraryMigrations; }

// On a new database the text makes the tables and the migrations bring them forward; on an older
// one it adds just the tables and indexes that are missing. When the text fails no migration runs,
// since they rely on its tables: the first already indexes collection_items.
Result<void> init_library_schema(Connection& connection) {
    if (auto r = connection.exec(library_schema_sql()); !r) return r;
    return run_migrations(connection, library_migrations());
}

}  // namespace mirrowdale::db
