/*
 * Answers the request for one watched directory with the settings in its row plus notes on files
 * it does not show. The coroutine resolves the target and hands the database and disk work to a
 * blocking job, which checks visibility, reads the row and adds the notes, stopping at the first
 * error. Columns are read by position, and a wrongly typed value is noted while reading goes on,
 * so the row is judged once, after it has been read whole.
 */
#include "routes/directories/read.hpp"

#include <sqlite3.h>

#include "db/watch_directories.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/record.hpp"
#include "routes/prelude.hpp"
#include "services/media/thumbnail_failures.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

// read_row takes these by position, so a column added or moved here shifts the indexes there. The
// order differs from kListColumns, which has parent_path at 12 and so metadata_format at 13
// instead of 12.
constexpr std::string_view kDetailColumns =
    "id, path, name, enabled, recursive, auto_tag, auto_age_detect, last_scanned_at, created_at, "
    "public_access, show_images, show_videos, metadata_format, family_safe, lan_visible";

// Column readers that fail on a stored type the column does not take.
struct DetailReader {
    const db::Statement& s;
    std::optional<std::string> problem;

    int type(int c) const { return s.column_type(c); }
    // Later failures are dropped, so the message names the column that failed first.
    void fail(int c, std::string_view wanted) {
        if (!problem) {
            problem = fmt::format("Invalid column type at index {} ({}): expected {}", c,
                                  s.column_name(c), wanted);
        }
    }
    std::int64_t integer(int c) {
        if (type(c) != SQLITE_INTEGER) fail(c, "integer");
        return type(c) == SQLITE_INTEGER ? s.column_int64(c) : 0;
    }
    std::string text(int c) {
        if (type(c) != SQLITE_TEXT) fail(c, "text");
        return type(c) == SQLITE_TEXT ? s.column_string(c) : std::string();
    }
    json text_or_null(int c) {
        if (type(c) == SQLITE_NULL) return nullptr;
        return text(c);
    }
    bool flag(int c) { return integer(c) != 0; }
    // NULL takes the fallback, but a stored 0 is false even where the fallback is true.
    bool flag_or(int c, bool fallback) { return type(c) == SQLITE_NULL ? fallback : flag(c); }
};

struct DetailRow {
    json detail;
    std::optional<std::string> problem;  // the first column whose stored type it does not take
};

DetailRow read_row(db::Statement& statement) {
    DetailReader r{statement, std::nullopt};
    // A braced list is evaluated left to right, so if columns 1 and 3 are both mistyped, the
    // problem reported is that of column 1.
    json detail{{"id", r.integer(0)},
                {"path", r.text(1)},
                {"name", r.text_or_null(2)},
                {"enabled", r.flag(3)},
                {"recursive", r.flag(4)},
                {"auto_tag", r.flag(5)},
                {"auto_age_detect", r.flag(6)},
                {"last_scanned_at", r.text_or_null(7)},
                {"created_at", r.text_or_null(8)},
                {"public_access", r.flag_or(9, false)},
                {"show_images", r.flag_or(10, true)},
                {"show_videos", r.flag_or(11, true)},
                {"metadata_format", r.type(12) == SQLITE_NULL ? json("auto") : json(r.text(12))},
                {"family_safe", r.flag_or(13, true)},
                {"lan_visible", r.flag_or(14, true)}};
    return {std::move(detail), std::move(r.problem)};
}

// The directory's row, read on a connection of library.db that goes back before the answer.
ApiResult<json> read_detail(const db::LibraryRef& library, std::int64_t directory_id) {
    TRY_WITH(connection, library->pool.get(), util::pool_error);
    TRY_DB(row, db::find_watch_directory(connection.get(), kDetailColumns, directory_id, read_row));
    if (!row) return std::unexpected(ApiError::not_found("Directory not found"));
    // Checked before the detail is used, because a mistyped column has left 0 or an empty text in
    // it.
    if (row->problem) return std::unexpected(db_error(*row->problem));
    auto detail = std::move(row->detail);
    detail["path_exists"] = path_exists(detail["path"].get<std::string>());
    return detail;
}

ApiResult<json> read_blocking(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                              const db::LibraryRef& library, std::int64_t directory_id) {
    TRY_OK(require_visible_directory(state, peer, *library, directory_id));
    auto detail = read_detail(library, directory_id);
    if (!detail) return detail;
    // The directory's database is asked once library.db is given back.
    add_file_notes(*detail, *library, directory_id, services::failed_thumbnail_keys(library->root));
    return detail;
}

}  // namespace

boost::asio::awaitable<http::Response> get_directory(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    // Captured by value, so the job does not lean on the request while the coroutine is suspended.
    auto work = [state, peer = req.peer, library = std::move(target->library), id = target->directory_id] {
        return read_blocking(state, peer, library, id);
    };
    auto joined = co_await util::blocking(std::move(work));
    // This error concerns running the job itself; errors met by the work inside it arrive in the
    // inner result and are answered below.
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    co_return server::json_result_response(std::move(*joined));
}

}  // namespace mirrowdale::routes::directories
