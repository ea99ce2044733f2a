#include "services/migration/directory_copy.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <ranges>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "db/memory_rows.hpp"
#include "db/transaction.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::migration {
namespace {

// Images copied per main-database transaction: large enough that the copy is not bound by
// commits, small enough that other writers of the main database wait only briefly.
constexpr std::size_t kBatchSize = 2000;

// How a source column must read; a row with a value that does not fit is passed over.
enum class Kind { Int, OptInt, OptInt32, Int32, Real, OptReal, Text, OptText, Bool };

using Value = db::MemoryValue;
// One row read from a directory database: its values, in the order of the query's columns.
using Row = std::span<const Value>;

// The texts of the rows read from a directory database, kept in large blocks that never move, so
// that the rows can refer to them: a directory is read with a few large allocations rather than
// several small ones per row.  The blocks may be lent by the caller, to be filled again by the
// next directory (see `CopyBuffers`); `clear` starts over in the blocks already there.
class TextStore {
public:
    using Blocks = std::vector<std::unique_ptr<char[]>>;
    TextStore() : blocks_(own_) {}
    explicit TextStore(Blocks& lent) : blocks_(lent) {}
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    std::string_view keep(std::string_view text) {
        if (text.empty()) return std::string_view("", 0);
        if (text.size() > kBlock / 4) return copy_into(large_.emplace_back(new char[text.size()]).get(), text);
        if (used_ + text.size() > kBlock) {
            if (next_ == blocks_.size()) blocks_.emplace_back(new char[kBlock]);
            block_ = blocks_[next_++].get();
            used_ = 0;
        }
        auto kept = copy_into(block_ + used_, text);
        used_ += text.size();
        return kept;
    }
    // Forgets every text kept so far (views of them must no longer be used).
    void clear() {
        large_.clear();
        next_ = 0;
        block_ = nullptr;
        used_ = kBlock;
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    static std::string_view copy_into(char* at, std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        return {at, text.size()};
    }
    Blocks own_;
    Blocks& blocks_;
    Blocks large_;
    std::size_t next_ = 0;  // the block after the one being filled
    char* block_ = nullptr;
    std::size_t used_ = kBlock;  // full, so that the first text takes a block
};

// Appends column `index` of the statement's current row to `out` as `kind` reads it; false,
// appending nothing, when the value does not fit.
bool read_value(db::Statement& statement, int index, Kind kind, TextStore& texts, std::vector<Value>& out) {
    const int type = statement.column_type(index);
    const bool optional =
        kind == Kind::OptInt || kind == Kind::OptInt32 || kind == Kind::OptReal || kind == Kind::OptText;
    if (type == SQLITE_NULL) {
        if (optional) out.emplace_back();
        return optional;
    }
    switch (kind) {
        case Kind::Int:
        case Kind::OptInt:
        case Kind::Int32:
        case Kind::OptInt32:
        case Kind::Bool: {
            if (type != SQLITE_INTEGER) return false;
            std::int64_t v = statement.column_int64(index);
            if ((kind == Kind::Int32 || kind == Kind::OptInt32) &&
                (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()))
                return false;
            if (kind == Kind::Bool) v = v != 0 ? 1 : 0;
            out.emplace_back(std::in_place_type<std::int64_t>, v);
            return true;
        }
        case Kind::Real:
        case Kind::OptReal:
            if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
            out.emplace_back(std::in_place_type<double>, statement.column_double(index));
            return true;
        case Kind::Text:
        case Kind::OptText:
            if (type != SQLITE_TEXT) return false;
            out.emplace_back(std::in_place_type<std::string_view>, texts.keep(statement.column_text(index)));
            return true;
    }
    return false;
}

// The readable rows of one query, one value per column, one row after the other, in storage
// lent by the caller (emptied first).
class SourceTable {
public:
    SourceTable(std::span<const Kind> kinds, std::vector<Value>& storage) : kinds_(kinds), values_(storage) {
        values_.clear();
    }

    void reserve(std::int64_t rows) {
        if (rows > 0) values_.reserve(static_cast<std::size_t>(rows) * kinds_.size());
    }
    // Reads the statement's rows to the end (or to a failed step, keeping what it read); a row
    // with a value that does not read is passed over.
    void read_rows(db::Statement& statement, TextStore& texts) {
        while (true) {
            auto step = statement.step();
            if (!step || !*step) break;
            const std::size_t start = values_.size();
            for (std::size_t i = 0; i < kinds_.size(); ++i) {
                if (!read_value(statement, static_cast<int>(i), kinds_[i], texts, values_)) {
                    values_.resize(start);
                    break;
                }
            }
        }
    }
    // Reads every row of `sql`; a query that fails gives what it read.
    void read_all(db::Connection& connection, std::string_view sql, TextStore& texts) {
        auto statement = connection.prepare(sql);
        if (statement) read_rows(*statement, texts);
    }

    std::size_t size() const { return values_.size() / kinds_.size(); }
    Row row(std::size_t i) const { return Row(values_).subspan(i * kinds_.size(), kinds_.size()); }

private:
    std::span<const Kind> kinds_;
    std::vector<Value>& values_;
};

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

// Readable rows of a whole-table query, found by the image id of their first column (which is
// dropped), each image's rows in the order the table gives them.
class RowsByImage {
public:
    using Entry = CopyBuffers::Storage::Entry;  // source image id, row
    RowsByImage(std::span<const Kind> kinds, std::vector<Value>& values, std::vector<Entry>& index)
        : table_(kinds, values), index_(index) {
        index_.clear();
    }

    void read_all(db::Connection& connection, std::string_view sql, std::string_view count_sql, TextStore& texts) {
        table_.reserve(connection.query_int64(count_sql).value_or(0));
        table_.read_all(connection, sql, texts);
        index_.reserve(table_.size());
        for (std::size_t i = 0; i < table_.size(); ++i)
            index_.push_back({std::get<std::int64_t>(table_.row(i)[0]), static_cast<std::uint32_t>(i)});
        std::sort(index_.begin(), index_.end());
    }

    // The rows of `image_id`, a range of `Row`s.
    auto of(std::int64_t image_id) const {
        auto [first, last] = std::equal_range(index_.begin(), index_.end(), Entry{image_id, 0},
                                              [](const Entry& a, const Entry& b) { return a.first < b.first; });
        return std::ranges::subrange(first, last) |
               std::views::transform([this](const Entry& e) { return table_.row(e.second).subspan(1); });
    }

private:
    SourceTable table_;
    std::vector<Entry>& index_;
};

// The statements of a copy, prepared once on the main connection.
struct CopyStatements {
    db::Statement find_by_hash, insert_image, count_path, insert_file, insert_tag;
};

db::Result<CopyStatements> prepare_copy(db::Connection& main) {
    CopyStatements s;
    for (auto [statement, sql] : {std::pair{&s.find_by_hash, kFindByHash}, std::pair{&s.insert_image, kInsertImage},
                                  std::pair{&s.count_path, kCountPath}, std::pair{&s.insert_file, kInsertFile},
                                  std::pair{&s.insert_tag, kInsertTag}}) {
        TRY(prepared, main.prepare(sql));
        *statement = std::move(prepared);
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

db::Result<std::int64_t> insert_image(db::Connection& main, CopyStatements& s, Row row) {
    TRY_OK(run_with(s.insert_image, row.subspan(1)));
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
void copy_extras(CopyStatements& s, const auto& files, const auto& tags, std::int64_t target,
                 std::int64_t directory_id) {
    for (const Row file : files) {
        if (has_path(s, std::get<std::string_view>(file[0]))) continue;
        const std::array<Value, 7> values{target, file[0], file[1], file[2], file[3], directory_id, file[4]};
        (void)run_with(s.insert_file, values);
    }
    for (const Row tag : tags) {
        const std::array<Value, 4> values{target, tag[0], tag[1], tag[2]};
        (void)run_with(s.insert_tag, values);
    }
}

// The images of one batch as the main database took them.
struct BatchCounts {
    std::uint64_t kept = 0;     // rows whose image the main database holds after the batch
    std::uint64_t present = 0;  // of them, rows whose content it held already
};

// The row path: one look-up and insert per image, file record and tag link.  A refused image is
// reported and passed over; extras that fail are passed over silently.
BatchCounts copy_by_rows(db::Connection& main, CopyStatements& s, std::span<const Row> batch, const RowsByImage& files,
                         const RowsByImage& tags, std::int64_t directory_id, std::vector<std::string>& errors) {
    BatchCounts counts;
    for (const Row row : batch) {
        const auto hash = std::get<std::string_view>(row[kHashColumn]);
        std::optional<std::int64_t> target = find_by_hash(s, hash);
        if (target) {
            ++counts.present;
        } else if (auto inserted = insert_image(main, s, row)) {
            target = *inserted;
        } else {
            errors.push_back(fmt::format("Failed to insert image '{}' (hash={}): {}",
                                         std::get<std::string_view>(row[kFilenameColumn]), hash, inserted.error()));
            if (main.autocommit()) break;  // the failure took the batch's transaction with it
            continue;
        }
        ++counts.kept;
        const std::int64_t source_id = std::get<std::int64_t>(row[0]);
        copy_extras(s, files.of(source_id), tags.of(source_id), *target, directory_id);
        // Whatever came after a lost transaction would be committed row by row, outside the batch.
        if (main.autocommit()) break;
    }
    return counts;
}

// The set path: a batch moves with a few statements over `memory_rows`, each reading the whole
// batch.  Rows keep the order, and so the ids, that the row path gives them: images in source
// order, file records in the order of their images.  The batch's copies of file records and tag
// links carry their image's hash, by which they find the main image.
constexpr std::string_view kImagesHeld =
    "SELECT r.seq FROM memory_rows(?1) r WHERE EXISTS (SELECT 1 FROM images m WHERE m.file_hash = r.c2)";
constexpr std::string_view kInsertImages =
    "INSERT INTO images (filename, original_filename, file_hash, perceptual_hash, width, height, file_size, "
    "duration, rating, prompt, negative_prompt, model_name, sampler, seed, steps, cfg_scale, source_url, "
    "num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data, is_favorite, "
    "import_source, view_count, created_at, updated_at, file_created_at, file_modified_at) SELECT c0, c1, c2, "
    "c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c13, c14, c15, c16, c17, c18, c19, c20, c21, c22, c23, c24, c25, "
    "c26, c27, c28 FROM memory_rows(?1) ORDER BY seq";
constexpr std::string_view kFilesHeld =
    "SELECT r.seq FROM memory_rows(?1) r WHERE EXISTS (SELECT 1 FROM image_files e WHERE e.original_path = r.c1)";
constexpr std::string_view kInsertFiles =
    "INSERT INTO image_files (image_id, original_path, file_exists, file_status, last_verified_at, "
    "watch_directory_id, created_at) SELECT m.id, r.c1, r.c2, r.c3, r.c4, ?2, r.c5 FROM memory_rows(?1) r "
    "JOIN images m ON m.file_hash = r.c0 ORDER BY r.seq";
constexpr std::string_view kTagsHeld =
    "SELECT COUNT(*) FROM memory_rows(?1) r JOIN images m ON m.file_hash = r.c0 "
    "JOIN image_tags e ON e.image_id = m.id AND e.tag_id = r.c1";
constexpr std::string_view kInsertTags =
    "INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) SELECT m.id, r.c1, r.c2, r.c3 "
    "FROM memory_rows(?1) r JOIN images m ON m.file_hash = r.c0 ORDER BY r.seq";

struct BatchStatements {
    db::Statement images_held, insert_images, files_held, insert_files, tags_held, insert_tags;
};

// Nothing when the connection cannot run them (it lacks `memory_rows`): every batch then takes
// the row path.
std::optional<BatchStatements> prepare_batch(db::Connection& main) {
    BatchStatements s;
    for (auto [statement, sql] : {std::pair{&s.images_held, kImagesHeld}, std::pair{&s.insert_images, kInsertImages},
                                  std::pair{&s.files_held, kFilesHeld}, std::pair{&s.insert_files, kInsertFiles},
                                  std::pair{&s.tags_held, kTagsHeld}, std::pair{&s.insert_tags, kInsertTags}}) {
        auto prepared = main.prepare(sql);
        if (!prepared) return std::nullopt;
        *statement = std::move(*prepared);
    }
    return s;
}

// Runs `statement` over `rows` and leaves it reset, so that it keeps no pointer into the batch.
template <class Read>
db::Result<void> run_over(db::Statement& statement, const db::MemoryRows& rows, Read&& read) {
    statement.reset();
    db::Result<void> outcome = db::bind_memory_rows(statement, 1, rows);
    while (outcome) {
        auto step = statement.step();
        if (!step) outcome = std::unexpected(step.error());
        if (!step || !*step) break;
        read(statement);
    }
    statement.reset();
    return outcome;
}

// Marks in `held` (one entry per row) the rows of `rows` that the query (answering their `seq`)
// finds held by the main database.
db::Result<void> held_rows(db::Statement& statement, const db::MemoryRows& rows, std::vector<bool>& held) {
    held.assign(rows.size(), false);
    return run_over(statement, rows, [&](db::Statement& s) {
        const auto seq = s.column_int64(0);
        if (seq >= 0 && static_cast<std::size_t>(seq) < held.size()) held[static_cast<std::size_t>(seq)] = true;
    });
}

// Inserts `rows`, which must add exactly `expected` rows: fewer means a row was passed over (a
// trigger, a conflict clause), which only the row path handles as it should.
db::Result<void> insert_rows(db::Connection& main, db::Statement& statement, const db::MemoryRows& rows,
                             std::size_t expected) {
    if (rows.empty()) return {};
    if (auto ran = run_over(statement, rows, [](db::Statement&) {}); !ran) return ran;
    if (static_cast<std::size_t>(main.changes()) != expected)
        return std::unexpected(fmt::format("{} of {} rows inserted", main.changes(), expected));
    return {};
}

// The rows one batch hands to the set path's statements, kept from batch to batch so that each
// batch fills memory the last one used.  They refer into the directory's rows as read.
struct BatchRows {
    db::MemoryRows images, fresh, files, new_files, tags;
    std::vector<bool> images_held, files_held;
    void clear() {
        for (auto* rows : {&images, &fresh, &files, &new_files, &tags}) rows->clear();
    }
};

db::Result<BatchCounts> insert_batch(db::Connection& main, BatchStatements& s, BatchRows& r, std::span<const Row> batch,
                                     const RowsByImage& files, const RowsByImage& tags, std::int64_t directory_id) {
    auto copied = [](Row row) { return row.subspan(1); };
    auto hash_of = [](Row row) { return row.subspan(kHashColumn, 1); };
    BatchCounts counts{batch.size(), 0};
    r.clear();

    r.images.reserve(batch.size());
    r.fresh.reserve(batch.size());
    for (const Row row : batch) r.images.add({copied(row)});
    TRY_OK(held_rows(s.images_held, r.images, r.images_held));
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (r.images_held[i])
            ++counts.present;
        else
            r.fresh.add({copied(batch[i])});
    TRY_OK(insert_rows(main, s.insert_images, r.fresh, r.fresh.size()));

    for (const Row row : batch) {
        const std::int64_t source_id = std::get<std::int64_t>(row[0]);
        for (const Row file : files.of(source_id)) r.files.add({hash_of(row), file});
        for (const Row tag : tags.of(source_id)) r.tags.add({hash_of(row), tag});
    }
    if (!r.files.empty()) {
        TRY_OK(held_rows(s.files_held, r.files, r.files_held));
        std::size_t f = 0;
        for (const Row row : batch)
            for (const Row file : files.of(std::get<std::int64_t>(row[0])))
                if (!r.files_held[f++]) r.new_files.add({hash_of(row), file});
        TRY_OK(s.insert_files.bind(2, directory_id));
        TRY_OK(insert_rows(main, s.insert_files, r.new_files, r.new_files.size()));
    }
    if (!r.tags.empty()) {
        std::int64_t held = 0;
        auto counted = run_over(s.tags_held, r.tags, [&](db::Statement& st) { held = st.column_int64(0); });
        if (!counted) return std::unexpected(counted.error());
        // Links the main database holds already, every one of them: the insert would add none.
        const std::size_t expected = r.tags.size() - static_cast<std::size_t>(held);
        if (expected > 0) TRY_OK(insert_rows(main, s.insert_tags, r.tags, expected));
    }
    return counts;
}

// The set path inside a savepoint: the batch goes in whole, or nothing of it stays and the answer
// is nothing, for the row path to take the batch over.  When the failure took the whole
// transaction with it, the connection is left outside a transaction.
std::optional<BatchCounts> copy_at_once(db::Connection& main, BatchStatements& s, BatchRows& rows,
                                        std::span<const Row> batch, const RowsByImage& files, const RowsByImage& tags,
                                        std::int64_t directory_id) {
    if (!main.exec("SAVEPOINT batch_at_once")) return std::nullopt;
    auto counts = insert_batch(main, s, rows, batch, files, tags, directory_id);
    if (counts && main.exec("RELEASE batch_at_once")) return *counts;
    if (!main.autocommit() && !main.exec("ROLLBACK TO batch_at_once; RELEASE batch_at_once"))
        (void)main.exec("ROLLBACK");  // what went in could not be taken out alone: drop the transaction
    return std::nullopt;
}

// A check of `missing_from_main`: rows of the directory database, read as they come (no type
// filter: a row the copy could not read must count as missing, never as present), and a count of
// the batch's rows that the main database lacks.  File records and tag links are read with their
// image's hash; those of no image are not counted.
struct MissingCheck {
    std::string_view source;
    std::array<bool, 2> text;  // per column: read as text, else as an integer
    std::size_t width;
    std::string_view count;
};
constexpr MissingCheck kImagesMissing{
    "SELECT file_hash FROM images",
    {true, true},
    1,
    "SELECT COUNT(*) FROM memory_rows(?1) r WHERE NOT EXISTS (SELECT 1 FROM images m WHERE m.file_hash = r.c0)"};
constexpr MissingCheck kFilesMissing{
    "SELECT i.file_hash, f.original_path FROM image_files f JOIN images i ON i.id = f.image_id",
    {true, true},
    2,
    "SELECT COUNT(*) FROM memory_rows(?1) r WHERE NOT EXISTS (SELECT 1 FROM images m WHERE m.file_hash = r.c0) "
    "OR NOT EXISTS (SELECT 1 FROM image_files e WHERE e.original_path = r.c1)"};
constexpr MissingCheck kTagsMissing{
    "SELECT i.file_hash, t.tag_id FROM image_tags t JOIN images i ON i.id = t.image_id",
    {true, false},
    2,
    "SELECT COUNT(*) FROM memory_rows(?1) r WHERE NOT EXISTS (SELECT 1 FROM images m "
    "JOIN image_tags t ON t.image_id = m.id WHERE m.file_hash = r.c0 AND t.tag_id = r.c1)"};

// Rows are held a chunk at a time, so that a large directory does not have to fit in memory.
constexpr std::size_t kMissingChunk = 10'000;

db::Result<std::int64_t> count_missing(db::Connection& main, db::Connection& directory, const MissingCheck& check) {
    TRY(source, directory.prepare(check.source));
    TRY(count, main.prepare(check.count));
    std::int64_t missing = 0;
    std::vector<Value> values;
    values.reserve(kMissingChunk * check.width);
    TextStore texts;
    auto count_chunk = [&]() -> db::Result<void> {
        db::MemoryRows rows;
        rows.reserve(values.size() / check.width);
        for (std::size_t i = 0; i < values.size(); i += check.width)
            rows.add({std::span(values).subspan(i, check.width)});
        auto ran = run_over(count, rows, [&](db::Statement& s) { missing += s.column_int64(0); });
        values.clear();
        texts.clear();
        return ran;
    };
    while (true) {
        TRY(step, source.step());
        if (!step) break;
        for (std::size_t c = 0; c < check.width; ++c) {
            const int column = static_cast<int>(c);
            if (check.text[c])
                values.emplace_back(texts.keep(source.column_text(column)));
            else
                values.emplace_back(source.column_int64(column));
        }
        if (values.size() >= kMissingChunk * check.width) TRY_OK(count_chunk());
    }
    if (!values.empty()) TRY_OK(count_chunk());
    return missing;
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

CopyBuffers::CopyBuffers() : storage_(std::make_unique<Storage>()) {}
CopyBuffers::~CopyBuffers() = default;

DirectoryMigrationResult migrate_directory(const db::Library& library, std::string_view name, std::int64_t id,
                                           const std::function<bool()>& stop_requested, CopyBuffers* buffers) {
    std::optional<CopyBuffers> own_buffers;
    if (!buffers) buffers = &own_buffers.emplace();
    CopyBuffers::Storage& storage = buffers->storage();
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
    TextStore texts(storage.text_blocks);
    SourceTable images(kImageKinds, storage.images);
    RowsByImage files(kFileKinds, storage.files, storage.file_index), tags(kTagKinds, storage.tags, storage.tag_index);
    {
        // Only fixes what the reads see: rolled back as the block ends, whichever way it ends.
        const auto snapshot = db::Transaction::begin_read(**source);
        auto statement = (*source)->prepare(kSelectImages);
        if (!statement) return fail(fmt::format("Failed to prepare query for '{}': {}", name, statement.error()));
        images.reserve((*source)->query_int64("SELECT COUNT(*) FROM images").value_or(0));
        images.read_rows(*statement, texts);
        statement = db::Statement{};
        if (images.size() > 0) {
            files.read_all(**source, kSelectFiles, "SELECT COUNT(*) FROM image_files", texts);
            tags.read_all(**source, kSelectTags, "SELECT COUNT(*) FROM image_tags", texts);
        }
    }
    std::vector<Row>& rows = storage.rows;
    rows.clear();
    rows.reserve(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) rows.push_back(images.row(i));
    if (rows.empty()) return result;
    auto statements = prepare_copy(**main);
    if (!statements) return fail(fmt::format("Failed to get main DB connection: {}", statements.error()));
    auto at_once = prepare_batch(**main);
    BatchRows batch_rows;

    for (std::size_t start = 0; start < rows.size(); start += kBatchSize) {
        if (stop_requested && stop_requested()) break;
        auto begun = db::Transaction::begin(**main);
        if (!begun) return fail(fmt::format("Failed to get main DB connection: {}", begun.error()));
        std::optional<db::Transaction> transaction(std::move(*begun));
        const std::span<const Row> batch(rows.data() + start, std::min(rows.size(), start + kBatchSize) - start);
        std::optional<BatchCounts> counts;
        if (at_once) counts = copy_at_once(**main, *at_once, batch_rows, batch, files, tags, id);
        if (!counts) {
            if ((*main)->autocommit()) {
                // The set path's failure ended the transaction: the row path starts a fresh one.
                transaction.reset();
                auto again = db::Transaction::begin(**main);
                if (!again) return fail(fmt::format("Failed to get main DB connection: {}", again.error()));
                transaction.emplace(std::move(*again));
            }
            counts = copy_by_rows(**main, *statements, batch, files, tags, id, result.errors);
        }
        // Counted once the batch is committed: a batch that does not commit kept nothing.
        if (auto committed = transaction->commit(); !committed) {
            result.errors.push_back(fmt::format("Failed to commit images of '{}': {}", name, committed.error()));
            return result;
        }
        result.migrated += counts->kept;
        result.skipped += counts->present;
    }
    return result;
}

db::Result<MissingRows> missing_from_main(db::Connection& main, db::Connection& directory) {
    // One state of the directory for the three passes, given up when they are done.
    std::optional<db::Transaction> snapshot;
    if (directory.autocommit()) {
        if (auto begun = db::Transaction::begin_read(directory)) snapshot.emplace(std::move(*begun));
    }
    auto missing = [&]() -> db::Result<MissingRows> {
        MissingRows m;
        for (auto [count, check] : {std::pair{&m.images, &kImagesMissing}, std::pair{&m.files, &kFilesMissing},
                                    std::pair{&m.tags, &kTagsMissing}}) {
            TRY(counted, count_missing(main, directory, *check));
            *count = counted;
        }
        return m;
    }();
    return missing;
}

}  // namespace mirrowdale::services::migration
