#pragma once
// One SQLite database per watched directory, "{id}.db" in the library's `directories` folder,
// holding that directory's images, file paths and tag links. `DirectoryDbCache` opens each on
// first use, prepares its schema, and keeps its pool until the cache goes or the database is
// deleted.
//
// What the cache promises: a lookup of a database that is already open takes a shared lock and a
// map probe and never waits for another directory's database being created or migrated; the
// preparation of one directory's database is done by one caller at a time, while callers of the
// same id wait for it; a failed preparation caches nothing, so the next call tries again.
//
// A database found damaged (a file that is not a database, or one whose quick check reports
// damage) is moved aside as the start-up probe moves damaged sidecars, logged, and remembered as
// damaged for the rest of the run: lookups of its id fail at once, and no new database is made in
// its place behind the user's back.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "db/connection.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"

namespace mirrowdale::db {

class DirectoryDbCache {
public:
    // `directories_folder` is the library's `directories` folder; it is not created here.
    explicit DirectoryDbCache(std::filesystem::path directories_folder,
                              PoolOptions options = PoolOptions::directory_db());
    ~DirectoryDbCache();
    DirectoryDbCache(DirectoryDbCache&&) noexcept;
    DirectoryDbCache& operator=(DirectoryDbCache&&) noexcept;

    // The pool of the directory's database, opening and preparing it on first use. Any id gets a
    // database; whether it belongs to a watched directory is the caller's concern.
    Result<DbPool> get(std::int64_t directory_id) const;
    // The pool of a directory whose database is open already; nothing otherwise. Opens nothing.
    std::optional<DbPool> find_open(std::int64_t directory_id) const;
    // Forgets the pool and deletes "{id}.db", then its "-wal" and "-shm" files; missing files are
    // no error. Answers the file system's error of the first file that could not be removed.
    Result<void> remove(std::int64_t directory_id) const;
    // The same for a directory removed from its library: its id is remembered for the rest of the
    // run, and lookups of it fail ("Directory {} was removed") instead of making a new, empty
    // database for work that was still under way when it went.
    Result<void> retire(std::int64_t directory_id) const;
    bool is_retired(std::int64_t directory_id) const;

    // Checks a directory whose database failed a read: when the file is damaged it is set aside
    // as above.  Answers whether the directory's database is damaged (now or before).
    bool check_damage(std::int64_t directory_id) const;
    bool is_damaged(std::int64_t directory_id) const;
    // The directories whose database was set aside as damaged during this run, in id order.
    std::vector<std::int64_t> damaged() const;

    const std::filesystem::path& directories_folder() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The cache of a library whose root folder is `root`: creates `root/directories` (with missing
// parents) and ignores a failure to do so; opening a database there then fails instead.
DirectoryDbCache new_directory_db_cache(const std::filesystem::path& root);
DirectoryDbCache new_directory_db_cache(const std::filesystem::path& root, PoolOptions options);

Result<DbPool> get_directory_db(const DirectoryDbCache& cache, std::int64_t directory_id);

// Whether the database of the directory holds an image of that id: the one answer to that question
// wherever an image is looked for by its id. A directory without a database file holds none (and
// none is made by asking); a database that is there but cannot be opened or read is an error,
// never a "no", since the image may well be in it.
Result<bool> directory_holds_image(const DirectoryDbCache& cache, std::int64_t directory_id, std::int64_t image_id);
Result<void> delete_directory_database(const DirectoryDbCache& cache, std::int64_t directory_id);
Result<void> retire_directory_database(const DirectoryDbCache& cache, std::int64_t directory_id);

// The schema batch of a directory database and then its migrations. Changes nothing on a database
// that is up to date, so code that has just made a directory may run it again.
Result<void> init_directory_schema(Connection& connection);
std::string_view directory_schema_sql();
std::span<const Migration> directory_migrations();

// The times an import records for an image (`created_at`, `file_created_at`, `file_modified_at`)
// are RFC 3339 texts (util::to_image_time); libraries written before hold SQLite's datetime form
// there. Since those columns are ordered and compared as text, one database must hold one form:
// this rewrites every value that reads as the old form ("2026-12-15 03:25:18", with or without a
// fraction, UTC) to the new form of the same instant. NULLs, values already in the new form and
// any other text stay as they are, so running it again changes nothing. Runs inside the caller's
// transaction (a step of directory_migrations).
Result<void> rewrite_image_times(Connection& connection);

// Ids that have a database file in the folder ("{id}.db", the id a decimal 64-bit integer with an
// optional sign), in listing order. An unreadable folder lists none.
std::vector<std::int64_t> list_directory_db_ids(const std::filesystem::path& directories_folder);

}  // namespace mirrowdale::db
