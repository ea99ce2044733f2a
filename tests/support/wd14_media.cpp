/*
 * Fills a library with the rows that the tag-file tests need and offers raw SQL for setup and
 * checks. Every helper gets its database through connection_of(), which turns a failure into an
 * exception. A test registers a folder first, then uses the returned id to add media or run
 * statements there.
 */
#include "support/wd14_media.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "support/files.hpp"

namespace mirrowdale::testing {

namespace {

// Directory 0 selects the library's main pool; any other id goes through the pool of that
// directory's own database.
db::PooledConnection connection_of(const db::Library& library, std::int64_t directory_id) {
    if (directory_id == 0) {
        auto connection = library.pool.get();
        if (!connection) throw std::runtime_error(connection.error());
        return std::move(*connection);
    }
    auto pool = db::get_directory_db(library.directory_dbs, directory_id);
    if (!pool) throw std::runtime_error(pool.error());
    auto connection = pool->get();
    if (!connection) throw std::runtime_error(connection.error());
    return std::move(*connection);
}

}  // namespace

std::int64_t add_watched_directory(const db::Library& library, const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto main = connection_of(library, 0);
    if (auto ran = db::execute_bound(main.get(), "INSERT INTO watch_directories (path, name) VALUES (?1, ?2)",
                                     folder.string(), folder.filename().string());
        !ran)
        throw std::runtime_error(ran.error());
    // The row id belongs to the connection that made the insert, so it is read from the same one.
    // Taking a connection for the new id then opens the directory's database, so a failure shows
    // up here.
    const auto id = main->last_insert_rowid();
    (void)connection_of(library, id);
    return id;
}

std::int64_t add_media(const db::Library& library, std::int64_t directory_id, const std::filesystem::path& path,
                       bool write) {
    if (write) write_file(path, "media");
    auto connection = connection_of(library, directory_id);
    static std::int64_t counter = 0;
    // The hash is a running number, not a digest of the file: the first call stores
    // 0000000000000001. The counter is shared by all directories, so no two images added here get
    // the same value.
    const auto hash = fmt::format("{:016x}", ++counter);
    if (auto ran = db::execute_bound(connection.get(), "INSERT INTO images (filename, file_hash) VALUES (?1, ?2)",
                                     path.filename().string(), hash);
        !ran)
        throw std::runtime_error(ran.error());
    // Must be read before the next insert on this connection, which would replace it with the id
    // of the file row.
    const auto image_id = connection->last_insert_rowid();
    // The extension is stored without its dot: a.png gives .png, then png. An empty one is passed
    // on unchanged, because substr(1) would throw on it.
    const auto extension = path.extension().string();
    if (auto ran = db::execute_bound(
            connection.get(), "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (?1, ?2, ?3)",
            image_id, path.string(), extension.empty() ? extension : extension.substr(1));
        !ran)
        throw std::runtime_error(ran.error());
    return image_id;
}

void exec_sql(const db::Library& library, std::int64_t directory_id, std::string_view sql) {
    auto connection = connection_of(library, directory_id);
    if (auto ran = connection->exec(sql); !ran) throw std::runtime_error(ran.error());
}

std::int64_t query_count(const db::Library& library, std::int64_t directory_id, std::string_view sql) {
    auto connection = connection_of(library, directory_id);
    auto value = connection->query_int64(sql);
    if (!value) throw std::runtime_error(value.error());
    return *value;
}

}  // namespace mirrowdale::testing
