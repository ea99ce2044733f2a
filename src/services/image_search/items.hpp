#pragma once
// List items: the rows of a page query read into records, the page's files and tags fetched with
// a few IN-list statements (never one per image), and the JSON objects the image list answers
// with.  IN lists are cut into chunks that fit the connection's parameter limit, so a page of any
// size is looked up whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::services::image_search {

using util::db_error;

// One row of a directory's page query, columns by position.
struct ImageListRow {
    std::int64_t id = 0;
    std::string filename;
    std::optional<std::string> original_filename;
    std::string file_hash;
    std::optional<std::int32_t> width, height;
    std::optional<std::int64_t> file_size;
    std::optional<double> duration;
    std::optional<std::string> rating;
    std::optional<bool> is_favorite;
    std::optional<std::string> prompt, negative_prompt, model_name, sampler, seed;
    std::optional<std::int32_t> steps;
    std::optional<double> cfg_scale;
    std::optional<std::int32_t> num_faces, min_detected_age, max_detected_age;
    std::optional<std::string> created_at, import_source, file_modified_at;
};

// One row of the library-wide page query: no file_modified_at; rating and is_favorite required.
struct LegacyImageListRow {
    ImageListRow row;
};

db::Result<ImageListRow> read_image_list_row(const db::Statement& s);
db::Result<LegacyImageListRow> read_legacy_image_list_row(const db::Statement& s);
// Reads every row of an executed statement; rows that do not read are dropped, and a failure of
// the statement itself is the answer, never a shorter list.
db::Result<std::vector<ImageListRow>> collect_image_list_rows(db::Statement& s);
std::vector<std::int64_t> page_image_ids(std::span<const ImageListRow> rows);

struct PageFile {
    std::string original_path;
    std::string file_status;
};
using PageFiles = std::unordered_map<std::int64_t, PageFile>;
using PageTags = std::unordered_map<std::int64_t, nlohmann::json>;  // image id → [{category, name}]

// Tag links of a page in the order read, before their names are known.
struct TagLinks {
    std::vector<std::pair<std::int64_t, std::int64_t>> pairs;  // (image id, tag id)
    std::vector<std::int64_t> distinct_tags;
};
struct TagDetail {
    std::string name;
    std::string category;
};
using TagDetails = std::unordered_map<std::int64_t, TagDetail>;

util::ApiResult<PageFiles> fetch_page_files(db::Connection& directory, std::span<const std::int64_t> ids);
util::ApiResult<TagLinks> fetch_tag_links(db::Connection& directory, std::span<const std::int64_t> ids);
util::ApiResult<TagDetails> fetch_tag_details(db::Connection& library, std::span<const std::int64_t> tag_ids);
PageTags assemble_page_tags(const TagLinks& links, const TagDetails& details);
// The three above in their order: links from the directory, names from the library.
util::ApiResult<PageTags> fetch_page_tags(db::Connection& directory, db::Connection& library,
                                          std::span<const std::int64_t> ids);

std::vector<nlohmann::json> build_image_list_items(std::span<const ImageListRow> rows, const PageFiles& files,
                                                   const PageTags& tags, std::int64_t directory_id,
                                                   std::string_view library_uuid,
                                                   const std::optional<std::string>& directory_name);

// The library-wide lookups: file record with its directory, and directory names.
struct LegacyFile {
    std::string original_path;
    std::string file_status;
    std::optional<std::int64_t> watch_directory_id;
};
using LegacyFiles = std::unordered_map<std::int64_t, LegacyFile>;
using DirectoryNames = std::unordered_map<std::int64_t, std::string>;

std::vector<nlohmann::json> build_legacy_image_list_items(std::span<const LegacyImageListRow> rows,
                                                          const LegacyFiles& files, const DirectoryNames& names,
                                                          const PageTags& tags);

}  // namespace mirrowdale::services::image_search

namespace mirrowdale::services::image_search {

// Whether the current row of a page statement reads as an `ImageListRow` (the same rules as
// `read_image_list_row`, and as `db::kUnreadableImageRow` in SQL), without copying any text out of
// it.
bool image_list_row_readable(const db::Statement& s);

// Runs `sql_template` with "{}" replaced by an IN list over `ids`, cut into chunks that fit the
// connection, calling `each` for every row; the first failure of preparing, binding or stepping is
// the answer.
util::ApiResult<void> for_each_chunk(db::Connection& c, std::span<const std::int64_t> ids,
                                     std::string_view sql_template,
                                     const std::function<void(const db::Statement&)>& each);

}  // namespace mirrowdale::services::image_search
