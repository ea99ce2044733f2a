#include "services/migration/directory_copy.hpp"

#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <span>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "db/transaction.hpp"

namespace mirrowdale::services::migration {
namespace {

// Images copied per main-database transaction: large enough that the copy is not bound by
// commits, small enough that other writers of the main database wait only briefly.
constexpr std::size_t kBatchSize = 2000;

// How a source column must read; a row with a value that does not fit is passed over.
enum class Kind { Int, OptInt, OptInt32, Int32, Real, OptReal, Text, OptText, Bool };

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

std::optional<Value> read_value(db::Statement& statement, int index, Kind kind) {
    const int type = sqlite3_column_type(statement.handle(), index);
    const bool optional =
        kind == Kind::OptInt || kind == Kind::OptInt32 || kind == Kind::OptReal || kind == Kind::OptText;
    if (type == SQLITE_NULL) return optional ? std::optional<Value>(Value{}) : std::nullopt;
    switch (kind) {
        case Kind::Int:
        case Kind::OptInt:
        case Kind::Int32:
        case Kind::OptInt32:
        case Kind::Bool: {
            if (type != SQLITE_INTEGER) return std::nullopt;
            std::int64_t v = statement.column_int64(index);
            if ((kind == Kind::Int32 || kind == Kind::OptInt32) &&
                (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()))
                return std::nullopt;
            if (kind == Kind::Bool) v = v != 0 ? 1 : 0;
            return Value{v};
        }
        case Kind::Real:
        case Kind::OptReal:
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
            return Value{statement.column_double(index)};
        case Kind::Text:
        case Kind::OptText:
            if (type != SQLITE_TEXT) return std::nullopt;
            return Value{statement.column_string(index)};
    }
    return std::nullopt;
}

std::optional<Row> read_row(db::Statement& statement, std::span<const Kind> kinds) {
    Row row;
    row.reserve(kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto value = read_value(statement, static_cast<int>(i), kinds[i]);
        if (!value) return std::nullopt;
        row.push_back(std::move(*value));
    }
    return row;
}

db::Result<void> bind_value(db::Statement& statement, int index, const Value& value) {
    return std::visit(
        [&](const auto& v) -> db::Result<void> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return statement.bind_null(index);
            else
                return statement.bind(index, v);
        },
        value);
}

// The source query: `id` and then the 29 copied columns, which the insert names in the same order.
constexpr std::string_view kSelectImages =
    "SELECT id, filename, original_filename, file_hash, perceptual_hash, width, height, file_size, duration, "
    "rating, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, num_faces, "
    "min_detected_age, max_detected_age, detected_ages, age_detection_data, is_favorite, import_source, "
    "view_count, created_at, updated_at, file_created_at, file_modified_at FROM images";
constexpr std::string_view kInsertImage =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
    "duration, rating, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, "
    "num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data, is_favorite, "
    "import_source, view_count, created_at, updated_at, file_created_at, file_modified_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
    "?23, ?24, ?25, ?26, ?27, ?28, ?29)";
constexpr std::array kImageKinds{
    Kind::Int,      Kind::Text,     Kind::OptText,  Kind::Text,     Kind::OptText, Kind::OptInt32,
    Kind::OptInt32, Kind::OptInt,   Kind::OptReal,  Kind::Text,     Kind::OptText, Kind::OptText,
    Kind::OptText,  Kind::OptText,  Kind::OptText,  Kind::OptInt32, Kind::OptReal, Kind::OptText,
    Kind::OptInt32, Kind::OptInt32, Kind::OptInt32, Kind::OptText,  Kind::OptText, Kind::Bool,
    Kind::OptText,  Kind::Int32,    Kind::Text,     Kind::OptText,  Kind::OptText, Kind::OptText,
};
constexpr int kHashColumn = 3;
constexpr int kFilenameColumn = 1;

// File records and tag links are read for the whole directory at once, keyed by their image: the
// first column is the source image id, the rest is what is copied.
constexpr std::string_view kSelectFiles =
    "SELECT image_id, original_path, file_exists, file_status, last_verified_at, created_at FROM image_files";
constexpr std::array kFileKinds{Kind::Int, Kind::Text, Kind::Bool, Kind::Text, Kind::OptText, Kind::Text};
constexpr std::string_view kSelectTags = "SELECT image_id, tag_id, confidence, is_manual FROM image_tags";
constexpr std::array kTagKinds{Kind::Int, Kind::Int, Kind::OptReal, Kind::Bool};
constexpr std::string_view kInsertFile =
    "INSERT INTO image_files (image_id, original_path, file_exists, file_status, last_verified_at, "
    "watch_directory_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertTag =
    "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (?1, ?2, ?3, ?4)";

constexpr std::string_view kFindByHash = "SELECT id FROM images WHERE file_hash = ?1";
constexpr std::string_view kCountPath = "SELECT COUNT(*) FROM image_files WHERE original_path = ?1";

// Readable rows of a whole-table query, grouped by the image id of their first column (which is
// dropped), each group in the order the table gives them.  A query that fails gives what it read.
using RowsByImage = std::unordered_map<std::int64_t, std::vector<Row>>;
RowsByImage rows_by_image(db::Connection& connection, std::string_view sql, std::span<const Kind> kinds) {
    RowsByImage rows;
    auto statement = connection.prepare(sql);
    if (!statement) return rows;
    while (true) {
        auto step = statement->step();
        if (!step || !*step) break;
        auto row = read_row(*statement, kinds);
        if (!row) continue;
        const std::int64_t image_id = std::get<std::int64_t>(row->front());
        row->erase(row->begin());
        rows[image_id].push_back(std::move(*row));
    }
    return rows;
}

const std::vector<Row>& rows_of(const RowsByImage& rows, std::int64_t image_id) {
    static const std::vector<Row> kNone;
    auto found = rows.find(image_id);
    return found == rows.end() ? kNone : found->second;
}

// The main image holding `hash`; nothing when there is none or the look-up fails.
std::optional<std::int64_t> main_image_of(db::Connection& main, std::string_view hash) {
    auto statement = main.cached(kFindByHash);
    if (!statement || !(*statement)->bind(1, hash)) return std::nullopt;
    auto step = (*statement)->step();
    std::optional<std::int64_t> id;
    if (step && *step) id = (*statement)->column_int64(0);
    (*statement)->reset();
    return id;
}

// Whether the main database has a file record of `path`; a failed count reads as no.
bool main_has_path(db::Connection& main, std::string_view path) {
    auto statement = main.cached(kCountPath);
    if (!statement || !(*statement)->bind(1, path)) return false;
    auto step = (*statement)->step();
    bool found = step && *step && (*statement)->column_int64(0) > 0;
    (*statement)->reset();
    return found;
}

bool main_has_tag(db::Connection& main, std::int64_t image_id, std::int64_t tag_id) {
    auto statement = main.cached("SELECT 1 FROM image_tags WHERE image_id = ?1 AND tag_id = ?2");
    if (!statement || !(*statement)->bind(1, image_id) || !(*statement)->bind(2, tag_id)) return false;
    auto step = (*statement)->step();
    bool found = step && *step;
    (*statement)->reset();
    return found;
}

// The statements of a copy, prepared once on the main connection.
struct CopyStatements {
    db::Statement find_by_hash, insert_image, count_path, insert_file, insert_tag;
};

db::Result<CopyStatements> prepare_copy(db::Connection& main) {
    CopyStatements s;
    for (auto [statement, sql] : {std::pair{&s.find_by_hash, kFindByHash}, std::pair{&s.insert_image, kInsertImage},
                                  std::pair{&s.count_path, kCountPath}, std::pair{&s.insert_file, kInsertFile},
                                  std::pair{&s.insert_tag, kInsertTag}}) {
        auto prepared = main.prepare(sql);
        if (!prepared) return std::unexpected(prepared.error());
        *statement = std::move(*prepared);
    }
    return s;
}

// Binds `values` from ?1 on and runs the statement.
db::Result<void> run_with(db::Statement& statement, std::span<const Value> values) {
    statement.reset();
    statement.clear_bindings();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (auto b = bind_value(statement, static_cast<int>(i) + 1, values[i]); !b) return b;
    auto ran = statement.run();
    statement.reset();
    return ran;
}

std::optional<std::int64_t> find_by_hash(CopyStatements& s, std::string_view hash) {
    s.find_by_hash.reset();
    if (!s.find_by_hash.bind(1, hash)) return std::nullopt;
    auto step = s.find_by_hash.step();
    std::optional<std::int64_t> id;
    if (step && *step) id = s.find_by_hash.column_int64(0);
    s.find_by_hash.reset();
    return id;
}

db::Result<std::int64_t> insert_image(db::Connection& main, CopyStatements& s, const Row& row) {
    if (auto ran = run_with(s.insert_image, std::span(row).subspan(1)); !ran) return std::unexpected(ran.error());
    return main.last_insert_rowid();
}

// Whether the main database has a file record of `path`; a failed count reads as no.
bool has_path(CopyStatements& s, std::string_view path) {
    s.count_path.reset();
    if (!s.count_path.bind(1, path)) return false;
    auto step = s.count_path.step();
    bool found = step && *step && s.count_path.column_int64(0) > 0;
    s.count_path.reset();
    return found;
}

// File records and tag links of one source image onto the main image `target`; failures are
// passed over, as the copy of an image's extras never stops the directory.
void copy_extras(CopyStatements& s, const std::vector<Row>& files, const std::vector<Row>& tags, std::int64_t target,
                 std::int64_t directory_id) {
    for (const auto& file : files) {
        if (has_path(s, std::get<std::string>(file[0]))) continue;
        const std::array<Value, 7> values{target, file[0], file[1], file[2], file[3], directory_id, file[4]};
        (void)run_with(s.insert_file, values);
    }
    for (const auto& tag : tags) {
        const std::array<Value, 4> values{target, tag[0], tag[1], tag[2]};
        (void)run_with(s.insert_tag, values);
    }
}

}  // namespace

std::string directory_display_name(std::string_view path, const std::optional<std::string>& name) {
    if (name) return *name;
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    std::string_view last = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (last.empty() || last == "." || last == ".." || trimmed == "/") return std::string(path);
    return std::string(last);
}

std::optional<db::Result<db::DbPool>> existing_directory_db(const db::Library& library, std::int64_t directory_id) {
    if (auto open = library.directory_dbs.find_open(directory_id)) {
        std::error_code ec;
        // A pool whose file was removed behind its back would write into nothing.
        auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
        if (std::filesystem::exists(file, ec)) return db::Result<db::DbPool>(*open);
        return std::nullopt;
    }
    std::error_code ec;
    auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id);
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    return db::get_directory_db(library.directory_dbs, directory_id);
}

std::uint64_t count_source_images(const db::Library& library, const std::vector<std::int64_t>& ids) {
    std::uint64_t total = 0;
    for (auto id : ids) {
        auto pool = existing_directory_db(library, id);
        if (!pool || !*pool) continue;
        auto connection = (*pool)->get();
        if (!connection) continue;
        auto count = (*connection)->query_int64("SELECT COUNT(*) FROM images");
        if (count && *count > 0) total += static_cast<std::uint64_t>(*count);
    }
    return total;
}

DirectoryMigrationResult migrate_directory(const db::Library& library, std::string_view name, std::int64_t id,
                                           const std::function<bool()>& stop_requested) {
    DirectoryMigrationResult result;
    auto fail = [&](std::string text) {
        result.errors.push_back(std::move(text));
        return result;
    };
    auto pool = existing_directory_db(library, id);
    if (!pool) return result;  // no database: nothing to copy, and none is made
    if (!*pool) return fail(fmt::format("Failed to open DB for directory '{}': {}", name, pool->error()));
    // Both are held for the copy, library.db taken first as everywhere that holds the two.
    auto main = library.pool.get();
    if (!main) return fail(fmt::format("Failed to get main DB connection: {}", main.error()));
    auto source = (*pool)->get();
    if (!source) return fail(fmt::format("Failed to get connection for directory '{}': {}", name, source.error()));

    // The whole source is read at once, in one read transaction, so that the copy sees one state
    // of it and the directory database is not locked again for every image.
    std::vector<Row> rows;
    RowsByImage files, tags;
    {
        const bool snapshot = (*source)->exec("BEGIN").has_value();
        auto statement = (*source)->prepare(kSelectImages);
        if (!statement) {
            if (snapshot) (void)(*source)->exec("ROLLBACK");
            return fail(fmt::format("Failed to prepare query for '{}': {}", name, statement.error()));
        }
        while (true) {
            auto step = statement->step();
            if (!step || !*step) break;
            if (auto row = read_row(*statement, kImageKinds)) rows.push_back(std::move(*row));
        }
        statement = db::Statement{};
        if (!rows.empty()) {
            files = rows_by_image(**source, kSelectFiles, kFileKinds);
            tags = rows_by_image(**source, kSelectTags, kTagKinds);
        }
        if (snapshot) (void)(*source)->exec("ROLLBACK");
    }
    if (rows.empty()) return result;
    auto statements = prepare_copy(**main);
    if (!statements) return fail(fmt::format("Failed to get main DB connection: {}", statements.error()));

    for (std::size_t start = 0; start < rows.size(); start += kBatchSize) {
        if (stop_requested && stop_requested()) break;
        auto transaction = db::Transaction::begin(**main);
        if (!transaction) return fail(fmt::format("Failed to get main DB connection: {}", transaction.error()));
        const std::size_t end = std::min(rows.size(), start + kBatchSize);
        // Counted once the batch is committed: a batch that does not commit kept nothing.
        std::uint64_t kept = 0, present = 0;
        for (std::size_t i = start; i < end; ++i) {
            const Row& row = rows[i];
            const auto& hash = std::get<std::string>(row[kHashColumn]);
            std::optional<std::int64_t> target = find_by_hash(*statements, hash);
            if (target) {
                ++present;
            } else if (auto inserted = insert_image(**main, *statements, row)) {
                target = *inserted;
            } else {
                result.errors.push_back(fmt::format("Failed to insert image '{}' (hash={}): {}",
                                                    std::get<std::string>(row[kFilenameColumn]), hash,
                                                    inserted.error()));
                continue;
            }
            ++kept;
            const std::int64_t source_id = std::get<std::int64_t>(row[0]);
            copy_extras(*statements, rows_of(files, source_id), rows_of(tags, source_id), *target, id);
        }
        if (auto committed = transaction->commit(); !committed) {
            result.errors.push_back(fmt::format("Failed to commit images of '{}': {}", name, committed.error()));
            return result;
        }
        result.migrated += kept;
        result.skipped += present;
    }
    return result;
}

db::Result<MissingRows> missing_from_main(db::Connection& main, db::Connection& directory) {
    MissingRows missing;
    auto images = directory.prepare("SELECT id, file_hash FROM images");
    if (!images) return std::unexpected(images.error());
    std::vector<std::pair<std::int64_t, std::string>> sources;
    while (true) {
        auto step = images->step();
        if (!step) return std::unexpected(step.error());
        if (!*step) break;
        sources.emplace_back(images->column_int64(0), images->column_string(1));
    }
    for (const auto& [source_id, hash] : sources) {
        auto target = main_image_of(main, hash);
        if (!target) ++missing.images;
        // Values are read as they come (no type filter): a row the copy could not read must count
        // as missing, never as present.
        auto files = directory.cached("SELECT original_path FROM image_files WHERE image_id = ?1");
        if (!files || !(*files)->bind(1, source_id)) return std::unexpected(files ? "bind failed" : files.error());
        std::vector<std::string> paths;
        while (true) {
            auto step = (*files)->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            paths.push_back((*files)->column_string(0));
        }
        (*files)->reset();
        for (const auto& path : paths)
            if (!target || !main_has_path(main, path)) ++missing.files;
        auto tags = directory.cached("SELECT tag_id FROM image_tags WHERE image_id = ?1");
        if (!tags || !(*tags)->bind(1, source_id)) return std::unexpected(tags ? "bind failed" : tags.error());
        std::vector<std::int64_t> tag_ids;
        while (true) {
            auto step = (*tags)->step();
            if (!step) return std::unexpected(step.error());
            if (!*step) break;
            tag_ids.push_back((*tags)->column_int64(0));
        }
        (*tags)->reset();
        for (auto tag_id : tag_ids)
            if (!target || !main_has_tag(main, *target, tag_id)) ++missing.tags;
    }
    return missing;
}

}  // namespace mirrowdale::services::migration
