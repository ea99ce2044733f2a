/*
 * Copies generation metadata from an image file into the image's row. extract_metadata_task first
 * settles which database holds the row and which extraction settings apply, then parses the file,
 * and borrows a connection for the write only when something was found. The settings come from the
 * library's database even when the image row lives in a directory's own database. write_record
 * builds its UPDATE from the fields present.
 */
#include "services/task_queue/extract_metadata.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db/directory_db.hpp"
#include "services/metadata/generation_metadata.hpp"
#include "services/task_queue/log_target.hpp"
#include "util/api_error.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::task_queue {

namespace {

using metadata::GenerationMetadata;

// read_settings reads these columns by position, 0 to 2, so their order here and there has to
// change together.
constexpr std::string_view kSettingsQuery =
    "SELECT metadata_format, comfyui_prompt_node_ids, comfyui_negative_node_ids\n"
    "         FROM watch_directories WHERE id = ?1";

// The defaults serve an image without a directory and a directory id that has no row: automatic
// format and no node ids.
struct MetadataSettings {
    std::string format = "auto";
    std::vector<std::string> prompt_ids;
    std::vector<std::string> negative_ids;
};

// SQLite can store any type in a column, so NULL, text and the rest are told apart: NULL is an
// unset setting, and a number or blob is an error instead of being turned into text.
std::expected<std::optional<std::string>, std::string> optional_text(const db::Statement& statement, int column) {
    if (statement.column_is_null(column)) return std::nullopt;
    if (statement.column_type(column) != SQLITE_TEXT)
        return std::unexpected(std::string("Database error: a directory setting is not text"));
    return statement.column_string(column);
}

std::expected<MetadataSettings, std::string> read_settings(const db::Library& library, std::int64_t directory_id) {
    auto connection = library.pool.get();
    if (!connection) return std::unexpected(fmt::format("Connection pool error: {}", connection.error()));
    auto settings_of = [](db::Statement& statement) -> std::expected<MetadataSettings, std::string> {
        auto format = optional_text(statement, 0);
        auto prompt = optional_text(statement, 1);
        auto negative = optional_text(statement, 2);
        // All three columns are read before any is used. If several are bad, the first in column
        // order names the error.
        for (const auto* read : {&format, &prompt, &negative})
            if (!*read) return std::unexpected(read->error());
        MetadataSettings settings;
        // A NULL format means the same as a missing row, "auto".
        settings.format = format->value_or("auto");
        settings.prompt_ids = metadata::parse_comfyui_node_ids(*prompt);
        settings.negative_ids = metadata::parse_comfyui_node_ids(*negative);
        return settings;
    };
    TRY_DB(row, db::query_one(connection->get(), kSettingsQuery, settings_of, directory_id));
    // No row for the directory is not an error; extraction goes on with the defaults.
    if (!row) return MetadataSettings{};
    return std::move(*row);
}

// One UPDATE of the fields found, in column order, the image id last.
db::Result<void> write_record(db::Connection& connection, const GenerationMetadata& record, std::int64_t image_id) {
    std::vector<std::string> assignments;
    // Adds one "column = ?n" and returns n, so a placeholder's number is its position in the list.
    // With only a prompt and steps found, the statement is "UPDATE images SET prompt = ?1, steps =
    // ?2 WHERE id = ?3".
    auto assign = [&](const char* column) {
        assignments.push_back(fmt::format("{} = ?{}", column, assignments.size() + 1));
        return static_cast<int>(assignments.size());
    };
    struct Text {
        const char* column;
        const std::optional<std::string>* value;
    };
    const Text texts[] = {{"prompt", &record.prompt},
                          {"negative_prompt", &record.negative_prompt},
                          {"model_name", &record.model_name},
                          {"sampler", &record.sampler},
                          {"seed", &record.seed}};
    // Holds pointers into record, which the caller keeps alive until the statement has run.
    std::vector<std::pair<int, const std::string*>> bound_texts;
    for (const auto& t : texts)
        if (*t.value) bound_texts.emplace_back(assign(t.column), &**t.value);
    // SQLite numbers parameters from 1, so 0 is free to mean "not found", and the binds below test
    // for it.
    const int steps = record.steps ? assign("steps") : 0;
    const int cfg = record.cfg_scale ? assign("cfg_scale") : 0;
    // With no field found, the SET list would be empty and the SQL invalid, so the row is left
    // alone and the call succeeds.
    if (assignments.empty()) return {};
    // The column names come from the literals above; what was read from the file reaches the
    // statement only through binds.
    TRY(statement, connection.prepare(fmt::format("UPDATE images SET {} WHERE id = ?{}", fmt::join(assignments, ", "),
                                                  assignments.size() + 1)));
    for (const auto& [index, text] : bound_texts)
        if (auto r = statement.bind(index, std::string_view(*text)); !r) return r;
    if (steps)
        if (auto r = statement.bind(steps, static_cast<std::int64_t>(*record.steps)); !r) return r;
    if (cfg)
        if (auto r = statement.bind(cfg, *record.cfg_scale); !r) return r;
    // The id takes the number after the last assignment, the same size + 1 that was written into
    // the WHERE clause.
    if (auto r = statement.bind(static_cast<int>(assignments.size()) + 1, image_id); !r) return r;
    return statement.run();
}

}  // namespace

std::expected<void, std::string> extract_metadata_task(const db::Library& library, std::int64_t image_id,
                                                       std::optional<std::int64_t> directory_id,
                                                       const std::string& path) {
    MetadataSettings settings;
    // Starts as the library's own database, which is where the row of an image without a directory
    // is written.
    db::DbPool pool = library.pool;
    if (directory_id) {
        // Settings are read before the directory's database is opened, and a failure of either
        // ends the task before the file is touched.
        TRY(read, read_settings(library, *directory_id));
        settings = std::move(read);
        TRY(directory, db::get_directory_db(library.directory_dbs, *directory_id));
        pool = std::move(directory);
    }
    const auto result =
        metadata::extract_generation_metadata(path, settings.format, settings.prompt_ids, settings.negative_ids);
    // An unreadable file or one of another kind holds nothing to extract, and a row that cannot be
    // written is logged: none of these is retried, since a second reading finds the same.
    if (result.status == "success" && result.metadata) {
        // Borrowed for the write alone: the file is read with no connection held.
        auto connection = pool.get();
        if (!connection) return std::unexpected(fmt::format("Connection pool error: {}", connection.error()));
        if (auto written = write_record(**connection, *result.metadata, image_id); !written) {
            util::log::warn(kLogTarget, "[TaskQueue] Metadata extraction error for image #{}: {}", image_id,
                            fmt::format("Database update failed: {}", written.error()));
            return {};
        }
        util::log::info(kLogTarget, "[TaskQueue] Metadata extracted for image #{} (format: {})", image_id,
                        result.metadata->format);
    } else if (result.status == "no_metadata") {
        util::log::debug(kLogTarget, "[TaskQueue] No AI metadata found in image #{}", image_id);
    } else if (result.status == "config_mismatch") {
        // The message is optional in the result, so a missing one is logged as empty text.
        util::log::info(kLogTarget, "[TaskQueue] Metadata config mismatch for image #{}: {}", image_id,
                        result.message.value_or(""));
    }
    return {};
}

}  // namespace mirrowdale::services::task_queue
