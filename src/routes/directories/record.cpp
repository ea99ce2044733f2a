/*
 * Turns a row of the directory list into JSON and adds notes on files that are not shown, with
 * small path and percentage helpers shared by both. A row is read column by column under type
 * rules; one misfit marks the whole row unreadable, which is checked once at the end. The notes
 * come from three sources: failed thumbnails matched against the directory's own database, scan
 * refusals and import retries. If the database lookup for the first fails, the answer carries an
 * empty list instead of an error.
 */
#include "routes/directories/record.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <sqlite3.h>

#include "db/directory_db.hpp"
#include "db/directory_records.hpp"
#include "routes/prelude.hpp"
#include "services/import/import_retries.hpp"
#include "services/import/scan_refusals.hpp"
#include "services/media/thumbnail_failures.hpp"

namespace mirrowdale::routes::directories {
namespace {

// What a column may hold.
enum class Accepts { Integer, Text, TextOrNull, IntegerOrNull };

// A value read under the rules, or nothing when the stored type is not accepted.
struct Reader {
    const db::Statement& s;
    // Goes false at the first misfit and stays false, whatever later columns hold.
    bool ok = true;

    int type(int column) const { return s.column_type(column); }

    // Returns whether there is a value to read, which is not the same as whether the column fits.
    // Under TextOrNull, a NULL returns false and leaves ok alone, while an integer returns false
    // and clears ok. Callers hand back the same default in both cases, so only ok tells them
    // apart.
    bool accepts(int column, Accepts rule) {
        int t = type(column);
        bool fits = false;
        switch (rule) {
            case Accepts::Integer: fits = t == SQLITE_INTEGER; break;
            case Accepts::Text: fits = t == SQLITE_TEXT; break;
            case Accepts::TextOrNull: fits = t == SQLITE_TEXT || t == SQLITE_NULL; break;
            case Accepts::IntegerOrNull: fits = t == SQLITE_INTEGER || t == SQLITE_NULL; break;
        }
        ok = ok && fits;
        return fits && t != SQLITE_NULL;
    }
    std::int64_t integer(int column) { return accepts(column, Accepts::Integer) ? s.column_int64(column) : 0; }
    std::string text(int column) { return accepts(column, Accepts::Text) ? s.column_string(column) : std::string(); }
    std::optional<std::string> text_or_null(int column) {
        if (!accepts(column, Accepts::TextOrNull)) return std::nullopt;
        return s.column_string(column);
    }
    bool flag(int column) { return integer(column) != 0; }
    bool flag_or(int column, bool fallback) {
        return accepts(column, Accepts::IntegerOrNull) ? s.column_int64(column) != 0 : fallback;
    }
    // A NULL count reads as 0 and does not spoil the row.
    std::int64_t count(int column) { return accepts(column, Accepts::IntegerOrNull) ? s.column_int64(column) : 0; }
};

json text_or_json_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::optional<json> watch_directory_json(const db::Statement& statement, const db::Library& library) {
    Reader r{statement, true};
    auto id = r.integer(0);
    auto path = r.text(1);
    auto name = r.text_or_null(2);
    // These four allow no NULL, so a NULL in one makes the whole row unreadable; the flags from
    // column 9 on fall back to a default instead.
    bool enabled = r.flag(3), recursive = r.flag(4), auto_tag = r.flag(5), auto_age_detect = r.flag(6);
    auto last_scanned_at = r.text_or_null(7);
    auto created_at = r.text_or_null(8);
    bool public_access = r.flag_or(9, false), show_images = r.flag_or(10, true), show_videos = r.flag_or(11, true);
    (void)r.text_or_null(12);  // parent_path: read for its type only, never shown
    auto metadata_format = r.text_or_null(13);
    bool family_safe = r.flag_or(14, true), lan_visible = r.flag_or(15, true);
    auto image_count = r.count(16), tagged_count = r.count(17), favorited_count = r.count(18);
    // Until this check passes, the values above may be mere defaults for columns that did not fit.
    if (!r.ok) return std::nullopt;

    return json{
        {"auto_age_detect", auto_age_detect},
        {"auto_tag", auto_tag},
        {"created_at", text_or_json_null(created_at)},
        {"enabled", enabled},
        {"family_safe", family_safe},
        {"favorited_count", favorited_count},
        {"favorited_pct", share_percent(favorited_count, image_count)},
        {"id", id},
        {"image_count", image_count},
        {"lan_visible", lan_visible},
        {"last_scanned_at", text_or_json_null(last_scanned_at)},
        {"library_id", library.uuid},
        {"metadata_format", metadata_format.value_or("auto")},
        {"name", name ? *name : directory_name_from_path(path)},
        {"path", path},
        {"path_exists", path_exists(path)},
        {"public_access", public_access},
        {"recursive", recursive},
        {"show_images", show_images},
        {"show_videos", show_videos},
        {"tagged_count", tagged_count},
        {"tagged_pct", share_percent(tagged_count, image_count)},
        {"uses_per_directory_db", true},
    };
}

namespace {

struct Unavailable {
    std::int64_t count = 0;
    json files = json::array();
};

// Finds the directory's images whose hash is among the failed keys. Each early return gives count
// 0 and an empty list, so the caller cannot tell a database that failed to open from one with no
// such images.
Unavailable unavailable_files(const db::Library& library, std::int64_t directory_id,
                              const std::vector<std::string>& failed_keys) {
    Unavailable found;
    if (failed_keys.empty()) return found;
    // With an error code, exists() returns false on failure instead of throwing, so a file that
    // cannot be checked is treated as absent.
    std::error_code ec;
    // A directory without a database has no images; the count does not create one.
    if (!std::filesystem::exists(library.directory_dbs.directories_folder() / fmt::format("{}.db", directory_id), ec))
        return found;
    auto pool = db::get_directory_db(library.directory_dbs, directory_id);
    if (!pool) return found;
    auto connection = pool->get();
    if (!connection) return found;
    // A database that cannot be read whole names none: never a count of part of them.
    auto images = db::images_of_hash_keys(connection->get(), json(failed_keys).dump());
    if (!images) return found;
    // Taken before the list is capped: 250 matches give a count of 250 and 200 named files.
    found.count = static_cast<std::int64_t>(images->size());
    for (const auto& image : *images) {
        if (found.files.size() >= kListedFiles) break;
        // Looked up after the cap test, so at most kListedFiles reasons are fetched. A missing or
        // empty reason leaves the plain sentence.
        auto reason = services::thumbnail_failure_reason(library.root, image.file_hash);
        found.files.push_back(
            {{"path", image.path},
             {"reason", reason && !reason->empty() ? fmt::format("The picture cannot be decoded ({})", *reason)
                                                   : std::string("The picture cannot be decoded")}});
    }
    return found;
}

}  // namespace

void add_file_notes(json& directory, const db::Library& library, std::int64_t directory_id,
                    const std::vector<std::string>& failed_keys) {
    auto unavailable = unavailable_files(library, directory_id, failed_keys);
    directory["unavailable_count"] = unavailable.count;
    directory["unavailable_files"] = std::move(unavailable.files);
    auto skipped = services::scan_refusals_json(library.root, directory_id);
    directory["skipped_count"] = skipped["count"];
    directory["skipped_files"] = std::move(skipped["files"]);
    auto waiting = services::import_retries_json(library.root, directory_id);
    directory["waiting_count"] = waiting["count"];
    directory["waiting_files"] = std::move(waiting["files"]);
}

// Walks the components and keeps the last usable one; the path is not normalized, so "/a/../b"
// gives "b".
std::string directory_name_from_path(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    std::string last;
    for (const auto& part : p) {
        auto text = part.string();
        // A trailing slash yields an empty last component, which would otherwise replace the real
        // name.
        if (text.empty() || text == "." || part == p.root_directory()) continue;
        last = text;
    }
    // After a final ".." the earlier component is not the folder meant, so the text is returned as
    // it stands.
    if (last.empty() || last == "..") return std::string(path);
    return last;
}

// Scales to tenths of a percent, rounds, then scales back: 1 of 16 is 6.25 percent, so 62.5 rounds
// to 63 and gives 6.3. Nothing caps the result: 3 of 2 gives 150.0.
double share_percent(std::int64_t count, std::int64_t total) {
    if (total <= 0) return 0.0;
    double ratio = static_cast<double>(count) / static_cast<double>(total);
    return std::round(ratio * 100.0 * 10.0) / 10.0;
}

// Does not throw on a file-system error: a path that cannot be looked up counts as not existing,
// as does a symbolic link whose target is gone.
bool path_exists(std::string_view path) {
    std::error_code ec;
    auto status = std::filesystem::status(std::filesystem::path(std::string(path)), ec);
    return !ec && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace mirrowdale::routes::directories
