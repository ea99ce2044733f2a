#pragma once
// The rows of one image as the image routes read and change them: its `images` row, its
// `image_files` records and its `image_tags` links in a directory database (or in library.db's own
// tables of the same shape), and the few rows of library.db they look up beside them.  Every read
// answers the whole result or the error that stopped it: a failure part-way is reported, never
// answered as fewer rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

// ---- the image's database ----

// Whether an image of that id is there.
Result<bool> holds_image(Connection& connection, std::int64_t image_id);
// The image whose file record names `path`, if one does.
Result<std::optional<std::int64_t>> image_of_file_path(Connection& connection, std::string_view path);

// The image's `images` row as its detail shows it, columns in this order: id, filename,
// original_filename, file_hash, width, height, file_size, rating, is_favorite, prompt,
// negative_prompt, model_name, seed, source_url, num_faces, min_detected_age, max_detected_age,
// detected_ages, age_detection_data, view_count, created_at, import_source.  `read` makes the
// answer from the statement; nothing when there is no such image.
extern const std::string_view kImageDetailRow;
template <class Read>
auto image_detail_row(Connection& connection, std::int64_t image_id, Read read) {
    return query_one(connection, kImageDetailRow, std::move(read), image_id);
}

Result<void> count_image_view(Connection& connection, std::int64_t image_id);

// The image's content hash; nothing when there is no such image.
Result<std::optional<std::string>> image_file_hash(Connection& connection, std::int64_t image_id);
// Whether another image than `image_id` has that content hash.
Result<bool> other_image_with_hash(Connection& connection, std::string_view file_hash, std::int64_t image_id);

// The image's stored file name; nothing when there is no such image.
Result<std::optional<std::string>> image_filename(Connection& connection, std::int64_t image_id);

// The image's favourite flag; nothing when there is no such image.
Result<std::optional<bool>> image_favorite(Connection& connection, std::int64_t image_id);
// Sets the flag; answers 0 when it already was `favorite` or there is no such image.
Result<int> set_image_favorite(Connection& connection, std::int64_t image_id, bool favorite);

// Turns the flag over; answers the new one, nothing when there is no such image.  The statement is
// finished before the answer, so the change is committed when it comes.
Result<std::optional<bool>> toggle_image_favorite(Connection& connection, std::int64_t image_id);

// The number of images changed: 0 when there is no such image.
Result<int> set_image_rating(Connection& connection, std::int64_t image_id, std::string_view rating);

// The ids of the tags linked to the image (a link whose id is not an integer is left out).
Result<std::vector<std::int64_t>> image_tag_ids(Connection& connection, std::int64_t image_id);

struct FileRecord {
    std::int64_t id;
    std::string path;
};
// Every file record of the image.
Result<std::vector<FileRecord>> image_file_records(Connection& connection, std::int64_t image_id);
// The records curation has not discarded.
Result<std::vector<FileRecord>> kept_file_records(Connection& connection, std::int64_t image_id);

struct DiscardedFile {
    std::int64_t id;
    std::string path;
    std::optional<std::string> original_path;  // where it lay before the discard
};
Result<std::vector<DiscardedFile>> discarded_file_records(Connection& connection, std::int64_t image_id);

// The record's file now lies at `path`.
Result<void> set_file_path(Connection& connection, std::int64_t record_id, std::string_view path);
// The record's file went from `original_path` to `path` in the dumpster, now.
Result<int> mark_file_discarded(Connection& connection, std::int64_t record_id, std::string_view path,
                                std::string_view original_path);
// The record's file is back at `path`.
Result<int> mark_file_restored(Connection& connection, std::int64_t record_id, std::string_view path);

// The path of one record of the image whose file is present and not discarded.
Result<std::optional<std::string>> first_available_file(Connection& connection, std::int64_t image_id);

struct FileState {
    std::string path;
    bool exists;
    std::string status;
};
// The image's records as its detail lists them (a record with a value of the wrong kind is left out).
Result<std::vector<FileState>> image_file_states(Connection& connection, std::int64_t image_id);

// library.db's own images: each record's path with the watched directory it was found in.
Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>> file_paths_with_directories(
    Connection& connection, std::int64_t image_id);

// The image's tag links, file records and row.
Result<void> delete_image_rows(Connection& connection, std::int64_t image_id);

// ---- library.db ----

struct TagLabel {
    std::string name;
    std::string category;
};
// The tags of these ids by category, then name (a tag without a text name and category is left out).
Result<std::vector<TagLabel>> tag_labels(Connection& connection, std::span<const std::int64_t> ids);

}  // namespace mirrowdale::db
