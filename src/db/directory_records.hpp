#pragma once
// The records of one directory database (`images`, `image_files`, `image_tags`) as the routes that
// look after a directory read and change them: its repair, prune, change of folder and removal.
// Every read answers the whole result or the error that stopped it: a failure part-way is
// reported, never answered as fewer rows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"

namespace mirrowdale::db {

struct FileRecordRow {
    std::int64_t id;
    std::int64_t image_id;
    std::string path;
    bool discarded;                     // curated away
    std::optional<std::string> status;  // `file_status`; none reads as "available"
};
// Every file record; one whose id, image id or path does not hold its type is left out.
Result<std::vector<FileRecordRow>> list_file_records(Connection& connection);

// The image's content hash; nothing when there is no such image or it has none.
Result<std::optional<std::string>> image_hash_if_recorded(Connection& connection, std::int64_t image_id);
// Every content hash the directory's images hold.
Result<std::vector<std::string>> image_file_hashes(Connection& connection);
Result<std::int64_t> count_images(Connection& connection);
// Per tag id, the number of images that carry it.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>> tag_uses(Connection& connection);

Result<void> delete_file_record(Connection& connection, std::int64_t file_id);
// Deletes the image when no file record names it any more; answers whether it went.
Result<bool> delete_image_without_files(Connection& connection, std::int64_t image_id);
// The record is there again, as it was recorded.
Result<void> mark_file_available(Connection& connection, std::int64_t file_id);
// Whether a record other than `file_id` names exactly `path`.
Result<bool> path_recorded_elsewhere(Connection& connection, std::string_view path, std::int64_t file_id);
// Points the record at `path`, found there.
Result<void> relink_file_record(Connection& connection, std::int64_t file_id, std::string_view path);

// The file records of images whose files exist: the image and the path of each (a record whose
// path is not text is left out).
struct ImageFilePath {
    std::int64_t image_id;
    std::string path;
};
Result<std::vector<ImageFilePath>> existing_image_files(Connection& connection);

// The images whose content hash begins with one of `hash_keys` (its first 16 characters), by id:
// the hash and the path of the image's first file record (empty when it has none).
struct HashAndPath {
    std::string file_hash, path;
};
Result<std::vector<HashAndPath>> images_of_hash_keys(Connection& connection, std::string_view hash_keys_json);

// The files of the images that are no favourites, each file once.
struct NonFavouriteFile {
    std::int64_t image_id;
    std::optional<std::string> file_hash;
    std::int64_t file_id;
    std::string path;
    bool marked_offline;  // recorded as on a drive that is away
};
Result<std::vector<NonFavouriteFile>> non_favourite_files(Connection& connection);

// Rewrites every record whose path starts with `old_prefix`, byte for byte, to start with
// `new_prefix` instead; answers the number of records rewritten.
Result<int> move_file_records(Connection& connection, std::string_view old_prefix, std::string_view new_prefix);

}  // namespace mirrowdale::db
