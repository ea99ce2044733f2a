#pragma once
// The image tables, which the main database and every directory database share: `images` exactly
// (library migration moves rows between them column for column), `image_files` and `image_tags`
// with the few differences each names.  What SQLite keeps of these statements is what existing
// databases hold: a change to a text here is a change of their schema.

#include <string>
#include <string_view>

namespace mirrowdale::db::detail {

inline constexpr std::string_view kImagesTableSql = R"sql(
CREATE TABLE IF NOT EXISTS images (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    original_filename TEXT,
    file_hash TEXT NOT NULL UNIQUE,
    perceptual_hash TEXT,
    width INTEGER,
    height INTEGER,
    file_size INTEGER,
    duration REAL,
    rating TEXT NOT NULL DEFAULT 'pg' CHECK(rating IN ('pg','pg13','r','x','xxx')),
    prompt TEXT,
    negative_prompt TEXT,
    model_name TEXT,
    sampler TEXT,
    seed TEXT,
    steps INTEGER,
    cfg_scale REAL,
    source_url TEXT,
    num_faces INTEGER,
    min_detected_age INTEGER,
    max_detected_age INTEGER,
    detected_ages TEXT,
    age_detection_data TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    import_source TEXT,
    view_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT,
    file_created_at TEXT,
    file_modified_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_images_file_hash ON images(file_hash);
CREATE INDEX IF NOT EXISTS idx_images_perceptual_hash ON images(perceptual_hash);
CREATE INDEX IF NOT EXISTS idx_images_rating ON images(rating);
CREATE INDEX IF NOT EXISTS idx_images_is_favorite ON images(is_favorite);
CREATE INDEX IF NOT EXISTS idx_images_import_source ON images(import_source);
CREATE INDEX IF NOT EXISTS idx_images_min_detected_age ON images(min_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_max_detected_age ON images(max_detected_age);
CREATE INDEX IF NOT EXISTS idx_images_file_created_at ON images(file_created_at);
CREATE INDEX IF NOT EXISTS idx_images_file_modified_at ON images(file_modified_at);
)sql";

// `image_files`, with `extra_columns` (whole lines) before its last column, and its two indexes.
inline std::string image_files_table_sql(std::string_view extra_columns) {
    std::string sql = R"sql(
-- Image files (track original file locations)
CREATE TABLE IF NOT EXISTS image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
)sql";
    sql += extra_columns;
    sql += R"sql(    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_image_files_image_id ON image_files(image_id);
CREATE INDEX IF NOT EXISTS idx_image_files_original_path ON image_files(original_path);
)sql";
    return sql;
}

// `image_tags` and its index; `tag_reference` follows the type of `tag_id` (a directory database
// holds no tags table to refer to).
inline std::string image_tags_table_sql(std::string_view tag_reference) {
    std::string sql = R"sql(
-- Image-tag associations
CREATE TABLE IF NOT EXISTS image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL)sql";
    sql += tag_reference;
    sql += R"sql(,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX IF NOT EXISTS idx_image_tags_tag_id ON image_tags(tag_id);
)sql";
    return sql;
}

// Adds the lower-case extension to image files that lack it, from the first suffix the path ends
// with; a path with none of them keeps NULL.
inline constexpr std::string_view kFileExtensionStep = R"sql(
ALTER TABLE image_files ADD COLUMN file_extension TEXT;
CREATE INDEX IF NOT EXISTS idx_image_files_file_extension ON image_files(file_extension);
UPDATE image_files SET file_extension = CASE
    WHEN lower(original_path) LIKE '%.png' THEN 'png'
    WHEN lower(original_path) LIKE '%.jpg' THEN 'jpg'
    WHEN lower(original_path) LIKE '%.jpeg' THEN 'jpeg'
    WHEN lower(original_path) LIKE '%.gif' THEN 'gif'
    WHEN lower(original_path) LIKE '%.webp' THEN 'webp'
    WHEN lower(original_path) LIKE '%.bmp' THEN 'bmp'
    WHEN lower(original_path) LIKE '%.tiff' THEN 'tiff'
    WHEN lower(original_path) LIKE '%.tif' THEN 'tif'
    WHEN lower(original_path) LIKE '%.webm' THEN 'webm'
    WHEN lower(original_path) LIKE '%.mp4' THEN 'mp4'
    WHEN lower(original_path) LIKE '%.mov' THEN 'mov'
    WHEN lower(original_path) LIKE '%.avi' THEN 'avi'
    WHEN lower(original_path) LIKE '%.mkv' THEN 'mkv'
    ELSE NULL
END
WHERE file_extension IS NULL;
)sql";

}  // namespace mirrowdale::db::detail

namespace mirrowdale::db {

// The rows of `images` that the image list cannot read: a column holding another type than its
// list row gives it (a text where a number belongs, a blob name), or a number past its width.
// Written over the bare column names, so that it is both the condition of a directory's partial
// index `kUnreadableImagesIndex` and a term of a query over `images`, whose planner uses the index
// only for a term written exactly so.  A directory's index, once made, holds this text: a change
// to it needs a new index.
inline constexpr std::string_view kUnreadableImageRow =
    "NOT (typeof(id) = 'integer'"
    " AND typeof(filename) = 'text'"
    " AND typeof(original_filename) IN ('null', 'text')"
    " AND typeof(file_hash) = 'text'"
    " AND (typeof(width) = 'null' OR (typeof(width) = 'integer' AND width BETWEEN -2147483648 AND 2147483647))"
    " AND (typeof(height) = 'null' OR (typeof(height) = 'integer' AND height BETWEEN -2147483648 AND 2147483647))"
    " AND typeof(file_size) IN ('null', 'integer')"
    " AND typeof(duration) IN ('null', 'integer', 'real')"
    " AND typeof(rating) IN ('null', 'text')"
    " AND typeof(is_favorite) IN ('null', 'integer')"
    " AND typeof(prompt) IN ('null', 'text')"
    " AND typeof(negative_prompt) IN ('null', 'text')"
    " AND typeof(model_name) IN ('null', 'text')"
    " AND typeof(sampler) IN ('null', 'text')"
    " AND typeof(seed) IN ('null', 'text')"
    " AND (typeof(steps) = 'null' OR (typeof(steps) = 'integer' AND steps BETWEEN -2147483648 AND 2147483647))"
    " AND typeof(cfg_scale) IN ('null', 'integer', 'real')"
    " AND (typeof(num_faces) = 'null' OR (typeof(num_faces) = 'integer' AND num_faces BETWEEN -2147483648 AND "
    "2147483647))"
    " AND (typeof(min_detected_age) = 'null' OR (typeof(min_detected_age) = 'integer' AND min_detected_age BETWEEN "
    "-2147483648 AND 2147483647))"
    " AND (typeof(max_detected_age) = 'null' OR (typeof(max_detected_age) = 'integer' AND max_detected_age BETWEEN "
    "-2147483648 AND 2147483647))"
    " AND typeof(created_at) IN ('null', 'text')"
    " AND typeof(import_source) IN ('null', 'text')"
    " AND typeof(file_modified_at) IN ('null', 'text'))";

inline constexpr std::string_view kUnreadableImagesIndex = "idx_images_unreadable";

}  // namespace mirrowdale::db
