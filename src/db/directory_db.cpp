#include "db/directory_db.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "db/image_records.hpp"
#include "db/image_tables.hpp"
#include "db/resilience.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {
namespace {

constexpr std::string_view kDirectoryDbLogTarget = "mirrowdale_lib::db::directory_db";

constexpr std::string_view kDirectorySchemaHead = R"sql(
-- Images in this directory
)sql";

// The image list reads a directory in the order of its sort and stops at the end of the page; an
// index on each order's exact expression (rowid breaks ties, in either direction) lets SQLite walk
// it instead of sorting every row. The partial index answers "has a file that is neither missing
// nor discarded" by itself, and (tag_id, image_id) answers tag filters without touching the table.
// Every statement is IF NOT EXISTS, so the step is safe to run on any database, again.
constexpr std::string_view kListIndexNames[] = {
    "idx_images_list_date",     "idx_images_list_filename", "idx_images_list_folder",
    "idx_images_list_pixels",   "idx_images_list_file_size", "idx_images_list_duration",
    "idx_images_list_duration_known", "idx_image_files_listable", "idx_image_tags_tag_image",
};
constexpr std::string_view kListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_images_list_date ON images(COALESCE(file_modified_at, created_at));
CREATE INDEX IF NOT EXISTS idx_images_list_filename ON images(LOWER(original_filename));
CREATE INDEX IF NOT EXISTS idx_images_list_folder ON images(COALESCE(LOWER(import_source), ''));
CREATE INDEX IF NOT EXISTS idx_images_list_pixels ON images(COALESCE(width, 0) * COALESCE(height, 0));
CREATE INDEX IF NOT EXISTS idx_images_list_file_size ON images(COALESCE(file_size, 0));
CREATE INDEX IF NOT EXISTS idx_images_list_duration ON images(COALESCE(duration, 0));
CREATE INDEX IF NOT EXISTS idx_images_list_duration_known
    ON images(CASE WHEN duration IS NULL THEN 1 ELSE 0 END, COALESCE(duration, 0));
CREATE INDEX IF NOT EXISTS idx_image_files_listable ON image_files(image_id)
    WHERE file_status != 'missing' AND curation_discarded_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_image ON image_tags(tag_id, image_id);
)sql";

// A database that was analysed before holds figures for its older indexes only, and SQLite would
// keep preferring those over indexes it knows nothing about; such a database gets figures for the
// new ones too. One never analysed stays so: SQLite's defaults already favour these indexes.
Result<void> add_list_indexes(Connection& connection) {
    if (auto r = connection.exec(kListIndexes); !r) return r;
    TRY(analysed, connection.query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'"));
    if (analysed == 0) return {};
    for (auto name : kListIndexNames)
        if (auto r = connection.exec(fmt::format("ANALYZE {};", name)); !r) return r;
    return {};
}

// The list merges directories by walking each order's index alone where it can, which tells
// nothing of whether a row reads; this index holds the few rows that do not (usually none), so the
// merge can leave them out as a read of the rows would.
Result<void> add_unreadable_index(Connection& connection) {
    return connection.exec(fmt::format("CREATE INDEX IF NOT EXISTS {} ON images(id) WHERE {};", kUnreadableImagesIndex,
                                       kUnreadableImageRow));
}

// Rows are read a batch at a time in id order and rewritten after each read, so no statement
// steps over rows that are being changed and memory stays bounded on large libraries.
constexpr std::int64_t kImageTimesBatch = 1000;

// A blank where RFC 3339 has its 'T' marks the old form; the parser decides the rest.
constexpr std::string_view kOldImageTimeRows =
    "SELECT id, created_at, file_created_at, file_modified_at FROM images WHERE id > ?1 AND "
    "(substr(created_at, 11, 1) = ' ' OR substr(file_created_at, 11, 1) = ' ' OR "
    "substr(file_modified_at, 11, 1) = ' ') ORDER BY id LIMIT ?2";
constexpr std::string_view kRewriteImageTimes =
    "UPDATE images SET created_at = COALESCE(?1, created_at), file_created_at = COALESCE(?2, file_created_at), "
    "file_modified_at = COALESCE(?3, file_modified_at) WHERE id = ?4";

struct ImageTimesRow {
    std::int64_t id = 0;
    std::array<std::optional<std::string>, 3> times;  // nothing where the value stays
};

std::optional<std::string> image_time_in_new_form(const Statement& statement, int column) {
    if (statement.column_type(column) != SQLITE_TEXT) return std::nullopt;
    auto time = util::parse_sqlite_datetime(statement.column_text(column));
    if (!time) return std::nullopt;
    return util::to_image_time(*time);
}

const Migration kDirectoryMigrations[] = {
    {"Add index on image_files.file_status for directory DB",
     "CREATE INDEX IF NOT EXISTS idx_image_files_file_status ON image_files(file_status);"},
    {"Add file_extension column and index to image_files", detail::kFileExtensionStep},
    {"Add curation original path to image_files", "ALTER TABLE image_files ADD COLUMN curation_original_path TEXT;"},
    {"Add curation discarded timestamp to image_files",
     "ALTER TABLE image_files ADD COLUMN curation_discarded_at TEXT;"},
    {"Index curation discard state",
     "CREATE INDEX IF NOT EXISTS idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);"},
    {"Index import_source for grouped folder queries",
     "CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);"},
    {"Index the image list's orders, listable files and tag lookups", {}, add_list_indexes},
    {"Store the import times of images as RFC 3339 texts", {}, rewrite_image_times},
    {"Index the images the list cannot read", {}, add_unreadable_index},
};

std::filesystem::path database_file(const std::filesystem::path& folder, std::int64_t id) {
    return folder / fmt::format("{}.db", id);
}

// A decimal 64-bit signed integer: an optional sign, then digits only.
std::optional<std::int64_t> parse_id(std::string_view text) {
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Removes `file` when it exists; answers whether it did, or the error.
Result<bool> remove_if_present(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(file, ec))) return false;
    if (!std::filesystem::remove(file, ec) && ec) return std::unexpected(ec.message());
    return true;
}

}  // namespace

// One directory's slot in the cache. `preparing` is held by whoever creates or deletes the
// database, so those never overlap for one id; `pool` and `removed` change only under the cache's
// map lock, so lookups read them under the shared lock alone.
struct DirectoryEntry {
    std::mutex preparing;
    std::optional<DbPool> pool;
    bool removed = false;
};

struct DirectoryDbCache::Impl {
    std::filesystem::path folder;
    PoolOptions options;
    mutable std::shared_mutex map_mutex;
    mutable std::unordered_map<std::int64_t, std::shared_ptr<DirectoryEntry>> entries;
    // Damaged databases set aside in this run, with where each went.
    mutable std::map<std::int64_t, std::filesystem::path> damaged;
    // Directories removed for good in this run: their databases are never made again.
    mutable std::set<std::int64_t> retired;

    std::string damaged_text(std::int64_t id) const {
        return fmt::format("Directory database {} is damaged and was set aside", id);
    }

    bool damaged_locked(std::int64_t id) const { return damaged.contains(id); }

    // Sets the damaged file aside and remembers it; called with the entry's `preparing` held, so
    // no one opens the file meanwhile.
    void set_aside(std::int64_t id, const std::shared_ptr<DirectoryEntry>& entry) const {
        std::optional<DbPool> dropped;
        {
            std::unique_lock lock(map_mutex);
            if (damaged_locked(id)) return;
            dropped = std::move(entry->pool);
            entry->pool.reset();
            forget_locked(id, entry);
        }
        dropped.reset();
        auto file = database_file(folder, id);
        auto aside = quarantine_database(file);
        std::unique_lock lock(map_mutex);
        damaged[id] = aside ? *aside : file;
    }

    std::optional<DbPool> cached(std::int64_t id) const {
        std::shared_lock lock(map_mutex);
        auto it = entries.find(id);
        if (it == entries.end() || !it->second->pool) return std::nullopt;
        return *it->second->pool;
    }

    std::shared_ptr<DirectoryEntry> entry_for(std::int64_t id) const {
        std::unique_lock lock(map_mutex);
        auto& slot = entries[id];
        if (!slot) slot = std::make_shared<DirectoryEntry>();
        return slot;
    }

    void forget_locked(std::int64_t id, const std::shared_ptr<DirectoryEntry>& entry) const {
        entry->removed = true;
        if (auto it = entries.find(id); it != entries.end() && it->second == entry) entries.erase(it);
    }

    Result<DbPool> prepare(std::int64_t id) const {
        auto pool = DbPool::build(database_file(folder, id), options);
        TRY(connection, pool.get());
        TRY_OK(init_directory_schema(*connection));
        return pool;
    }

    Result<DbPool> get(std::int64_t id) const {
        if (auto pool = cached(id)) return *pool;
        for (;;) {
            auto entry = entry_for(id);
            std::lock_guard preparing(entry->preparing);
            {
                std::shared_lock lock(map_mutex);
                if (damaged_locked(id)) return std::unexpected(damaged_text(id));
                if (retired.contains(id)) return std::unexpected(fmt::format("Directory {} was removed", id));
                if (entry->pool) return *entry->pool;
                if (entry->removed) continue;  // deleted or failed meanwhile: start over
            }
            // A file that is not a database is known without opening it.
            if (!has_database_header(database_file(folder, id))) {
                set_aside(id, entry);
                return std::unexpected(damaged_text(id));
            }
            auto prepared = prepare(id);
            if (!prepared && confirm_database_damage(database_file(folder, id))) {
                set_aside(id, entry);
                return std::unexpected(damaged_text(id));
            }
            std::unique_lock lock(map_mutex);
            if (!prepared) {
                forget_locked(id, entry);
                return std::unexpected(prepared.error());
            }
            entry->pool = *prepared;
            return *prepared;
        }
    }

    bool check_damage(std::int64_t id) const {
        {
            std::shared_lock lock(map_mutex);
            if (damaged_locked(id)) return true;
        }
        auto entry = entry_for(id);
        std::lock_guard preparing(entry->preparing);
        {
            std::shared_lock lock(map_mutex);
            if (damaged_locked(id)) return true;
        }
        if (!confirm_database_damage(database_file(folder, id))) return false;
        set_aside(id, entry);
        return true;
    }

    Result<void> remove(std::int64_t id, bool for_good) const {
        auto entry = entry_for(id);
        // Held to the end, so no one prepares this id while its files go.
        std::lock_guard preparing(entry->preparing);
        std::optional<DbPool> dropped;
        {
            std::unique_lock lock(map_mutex);
            if (for_good) retired.insert(id);
            damaged.erase(id);  // the directory goes; its damaged copy stays where it was set
            dropped = std::move(entry->pool);
            entry->pool.reset();
            entry->removed = true;
        }
        // Closes the idle connections unless a caller still holds a copy of the pool.
        dropped.reset();
        auto result = remove_files(id);
        std::unique_lock lock(map_mutex);
        forget_locked(id, entry);
        return result;
    }

    Result<void> remove_files(std::int64_t id) const {
        auto file = database_file(folder, id);
        TRY(removed, remove_if_present(file));
        if (removed) util::log::info(kDirectoryDbLogTarget, "[DirectoryDB] Deleted database for directory {}", id);
        for (const char* suffix : {"-wal", "-shm"}) {
            auto companion = file;
            companion += suffix;
            TRY_OK(remove_if_present(companion));
        }
        return {};
    }
};

DirectoryDbCache::DirectoryDbCache(std::filesystem::path directories_folder, PoolOptions options)
    : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(directories_folder);
    impl_->options = std::move(options);
}

DirectoryDbCache::~DirectoryDbCache() = default;
DirectoryDbCache::DirectoryDbCache(DirectoryDbCache&&) noexcept = default;
DirectoryDbCache& DirectoryDbCache::operator=(DirectoryDbCache&&) noexcept = default;

Result<DbPool> DirectoryDbCache::get(std::int64_t directory_id) const { return impl_->get(directory_id); }
std::optional<DbPool> DirectoryDbCache::find_open(std::int64_t directory_id) const { return impl_->cached(directory_id); }
Result<void> DirectoryDbCache::remove(std::int64_t directory_id) const { return impl_->remove(directory_id, false); }
Result<void> DirectoryDbCache::retire(std::int64_t directory_id) const { return impl_->remove(directory_id, true); }

bool DirectoryDbCache::is_retired(std::int64_t directory_id) const {
    std::shared_lock lock(impl_->map_mutex);
    return impl_->retired.contains(directory_id);
}
const std::filesystem::path& DirectoryDbCache::directories_folder() const { return impl_->folder; }
bool DirectoryDbCache::check_damage(std::int64_t directory_id) const { return impl_->check_damage(directory_id); }

bool DirectoryDbCache::is_damaged(std::int64_t directory_id) const {
    std::shared_lock lock(impl_->map_mutex);
    return impl_->damaged_locked(directory_id);
}

std::vector<std::int64_t> DirectoryDbCache::damaged() const {
    std::shared_lock lock(impl_->map_mutex);
    std::vector<std::int64_t> ids;
    for (const auto& [id, aside] : impl_->damaged) ids.push_back(id);
    return ids;
}

DirectoryDbCache new_directory_db_cache(const std::filesystem::path& root) {
    return new_directory_db_cache(root, PoolOptions::directory_db());
}

DirectoryDbCache new_directory_db_cache(const std::filesystem::path& root, PoolOptions options) {
    auto folder = root / "directories";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return DirectoryDbCache(std::move(folder), std::move(options));
}

Result<DbPool> get_directory_db(const DirectoryDbCache& cache, std::int64_t directory_id) {
    return cache.get(directory_id);
}

Result<bool> directory_holds_image(const DirectoryDbCache& cache, std::int64_t directory_id, std::int64_t image_id) {
    struct stat st {};
    const auto file = cache.directories_folder() / fmt::format("{}.db", directory_id);
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return false;
    TRY(pool, cache.get(directory_id));
    TRY(connection, pool.get());
    return holds_image(connection.get(), image_id);
}

Result<void> delete_directory_database(const DirectoryDbCache& cache, std::int64_t directory_id) {
    return cache.remove(directory_id);
}

Result<void> retire_directory_database(const DirectoryDbCache& cache, std::int64_t directory_id) {
    return cache.retire(directory_id);
}

std::string_view directory_schema_sql() {
    static const std::string text = std::string(kDirectorySchemaHead) + std::string(detail::kImagesTableSql) +
                                    detail::image_files_table_sql({}) + detail::image_tags_table_sql({});
    return text;
}

std::span<const Migration> directory_migrations() { return kDirectoryMigrations; }

Result<void> rewrite_image_times(Connection& connection) {
    TRY(select, connection.prepare(kOldImageTimeRows));
    TRY(update, connection.prepare(kRewriteImageTimes));
    std::int64_t after = 0;
    for (;;) {
        std::vector<ImageTimesRow> rows;
        select.reset();
        if (auto bound = bind_all(select, after, kImageTimesBatch); !bound) return bound;
        for (;;) {
            TRY(row, select.step());
            if (!row) break;
            ImageTimesRow rewritten{.id = select.column_int64(0), .times = {}};
            for (int i = 0; i < 3; ++i) rewritten.times[i] = image_time_in_new_form(select, i + 1);
            rows.push_back(std::move(rewritten));
        }
        select.reset();
        if (rows.empty()) return {};
        for (const auto& row : rows) {
            update.reset();
            if (auto bound = bind_all(update, row.times[0], row.times[1], row.times[2], row.id); !bound) return bound;
            if (auto done = update.run(); !done) return done;
        }
        after = rows.back().id;
    }
}

Result<void> init_directory_schema(Connection& connection) {
    if (auto r = connection.exec(directory_schema_sql()); !r) return r;
    return run_migrations(connection, directory_migrations());
}

std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& directories_folder) {
    std::vector<std::int64_t> ids;
    std::error_code ec;
    std::filesystem::directory_iterator it(directories_folder, ec), end;
    if (ec) return ids;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const auto name = it->path().filename();
        if (name.extension() != ".db") continue;
        if (auto id = parse_id(name.stem().string())) ids.push_back(*id);
    }
    return ids;
}

}  // namespace mirrowdale::db
