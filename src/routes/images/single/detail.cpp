// GET /api/images/{image_id}: everything known about one image — its row, tags, file records and
// media URLs — found in the named directory database, by a search of the library's directory
// databases, or in the main database's own table. Each request that finds the image counts one
// view, in SQL, so simultaneous views all count.
//
// A request holds at most one pooled connection at a time: the directory connection is given back
// before the tag names are read from the main database, so any number of parallel views of one
// directory go through its five connections without waiting on each other.

#include <optional>
#include <string>
#include <vector>

#include "db/image_records.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/prelude.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

// Reads columns into JSON values, remembering whether any column had a type it may not have.
class RowReader {
public:
    explicit RowReader(db::Statement& statement) : s_(statement) {}
    bool ok() const { return ok_; }

    json text(int column, bool nullable = true) {
        auto type = s_.column_type(column);
        if (type == SQLITE_NULL && nullable) return nullptr;
        if (type != SQLITE_TEXT) return fail();
        return s_.column_string(column);
    }
    json int32(int column, bool nullable = true) {
        auto value = integer(column, nullable);
        if (value.is_number_integer() &&
            (value.get<std::int64_t>() < INT32_MIN || value.get<std::int64_t>() > INT32_MAX))
            return fail();
        return value;
    }
    json integer(int column, bool nullable = true) {
        auto type = s_.column_type(column);
        if (type == SQLITE_NULL && nullable) return nullptr;
        if (type != SQLITE_INTEGER) return fail();
        return s_.column_int64(column);
    }

private:
    json fail() {
        ok_ = false;
        return nullptr;
    }
    db::Statement& s_;
    bool ok_ = true;
};

// The row as the keys of the answer; nothing when a column has a type it may not have.
std::optional<json> read_image_row(db::Statement& statement) {
    RowReader r(statement);
    json out = json::object();
    out["id"] = r.integer(0, false);
    out["filename"] = r.text(1, false);
    out["original_filename"] = r.text(2);
    out["file_hash"] = r.text(3, false);
    out["width"] = r.int32(4);
    out["height"] = r.int32(5);
    out["file_size"] = r.integer(6);
    out["rating"] = r.text(7, false);
    auto favorite = r.integer(8, false);
    out["is_favorite"] = favorite.is_number_integer() && favorite.get<std::int64_t>() != 0;
    out["prompt"] = r.text(9);
    out["negative_prompt"] = r.text(10);
    out["model_name"] = r.text(11);
    out["seed"] = r.text(12);
    out["source_url"] = r.text(13);
    out["num_faces"] = r.int32(14);
    out["min_age"] = r.int32(15);
    out["max_age"] = r.int32(16);
    out["detected_ages"] = r.text(17);
    out["age_detection_data"] = r.text(18);
    out["view_count"] = r.int32(19, false);
    out["created_at"] = r.text(20);
    out["import_source"] = r.text(21);
    if (!r.ok()) return std::nullopt;
    return out;
}

// The row as the keys of the answer; nothing when there is no row or it cannot be read.
ApiResult<std::optional<json>> lookup_image(db::Connection& connection, std::int64_t image_id) {
    TRY_DB(row, db::image_detail_row(connection, image_id, read_image_row));
    if (!row) return std::nullopt;
    return std::move(*row);
}

ApiResult<json> read_tag_names(const db::Library& library, const std::vector<std::int64_t>& tag_ids) {
    json tags = json::array();
    if (tag_ids.empty()) return tags;
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(labels, db::tag_labels(connection.get(), tag_ids));
    for (auto& label : labels)
        tags.push_back(json{{"category", std::move(label.category)}, {"name", std::move(label.name)}});
    return tags;
}

ApiResult<json> read_files(db::Connection& connection, std::int64_t image_id) {
    TRY_DB(states, db::image_file_states(connection, image_id));
    json files = json::array();
    for (auto& file : states)
        files.push_back(
            json{{"exists", file.exists}, {"path", std::move(file.path)}, {"status", std::move(file.status)}});
    return files;
}

struct Found {
    json row;
    std::vector<std::int64_t> tag_ids;
    json files;
};

// Lookup, view count, tag ids and files, all on the one directory connection; nothing when the
// image is not there.  A failure to count is never the request's failure.
ApiResult<std::optional<Found>> read_in_directory(db::Connection& connection, std::int64_t image_id) {
    TRY(row, lookup_image(connection, image_id));
    if (!row) return std::nullopt;
    (void)db::count_image_view(connection, image_id);
    TRY_DB(tag_ids, db::image_tag_ids(connection, image_id));
    TRY(files, read_files(connection, image_id));
    return Found{std::move(*row), std::move(tag_ids), std::move(files)};
}

ApiResult<json> directory_detail(const db::Library& library, std::int64_t directory_id, std::int64_t image_id,
                                 Found found) {
    TRY(tags, read_tag_names(library, found.tag_ids));
    json out = std::move(found.row);
    out["tags"] = std::move(tags);
    out["file_status"] = found.files.empty() ? json("unknown") : found.files.front()["status"];
    out["files"] = std::move(found.files);
    auto encoded = util::percent_encode(library.uuid);
    const auto& hash = out["file_hash"].get_ref<const std::string&>();
    out["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", image_id,
                                       directory_id, encoded, hash);
    out["url"] = fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", image_id, directory_id,
                             encoded, hash);
    out["library_id"] = library.uuid;
    out["directory_id"] = directory_id;
    return out;
}

ApiResult<json> library_table_detail(const db::Library& library, std::int64_t image_id,
                                     const state::DirectoryVisibility& visible) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY(row, lookup_image(connection.get(), image_id));
    if (!row || !state::library_image_visible(connection.get(), image_id, visible))
        return std::unexpected(ApiError::not_found("Image not found"));
    (void)db::count_image_view(connection.get(), image_id);
    json out = std::move(*row);
    auto id = out["id"].get<std::int64_t>();
    out["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail", id);
    out["url"] = fmt::format("/api/images/{}/file", id);
    out["tags"] = json::array();
    out["files"] = json::array();
    out["file_status"] = "unknown";
    return out;
}

ApiResult<json> load_image_detail(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                  std::int64_t image_id, std::optional<std::string> library_id,
                                  std::optional<std::int64_t> directory_id) {
    TRY(library, state::find_library(state, library_id.value_or("primary")));
    const db::Library& lib = *library;
    TRY(visible, state::client_visible_directories(state, peer, lib));

    if (directory_id) {
        auto not_found = ApiError::not_found(fmt::format("Image {} not found in directory {}", image_id, *directory_id));
        if (!visible.admits(*directory_id) ||
            !state::directory_db_exists(lib.directory_dbs.directories_folder(), *directory_id))
            return std::unexpected(not_found);
        std::optional<Found> found;
        {
            TRY(connection, state::directory_connection(lib, *directory_id));
            TRY_SET(found, read_in_directory(connection.get(), image_id));
        }
        if (!found) return std::unexpected(not_found);
        return directory_detail(lib, *directory_id, image_id, std::move(*found));
    }
    TRY(found_in, state::find_image_directory(lib, image_id, visible));
    if (found_in) {
        std::optional<Found> found;
        {
            TRY(connection, state::directory_connection(lib, *found_in));
            TRY_SET(found, read_in_directory(connection.get(), image_id));
        }
        if (found) return directory_detail(lib, *found_in, image_id, std::move(*found));
    }
    return library_table_detail(lib, image_id, visible);
}

asio::awaitable<http::Response> get_image(http::Request& request, state::AppState& state) {
    auto image_id = server::path_int(request, "image_id");
    if (!image_id) co_return std::move(image_id.error());
    auto query = parse_image_file_query(request);
    if (!query) co_return std::move(query.error());
    auto work = [state, peer = request.peer, image_id = *image_id, library_id = query->library_id,
                 directory_id = query->directory_id]() {
        return load_image_detail(state, peer, image_id, library_id, directory_id);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_image_detail_routes(server::Router& router) { router.get("/api/images/{image_id}", get_image); }

}  // namespace mirrowdale::routes::images
