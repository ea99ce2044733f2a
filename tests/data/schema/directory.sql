CREATE TABLE images (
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
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX idx_images_file_hash ON images(file_hash);
CREATE INDEX idx_images_perceptual_hash ON images(perceptual_hash);
CREATE INDEX idx_images_rating ON images(rating);
CREATE INDEX idx_images_is_favorite ON images(is_favorite);
CREATE INDEX idx_images_import_source ON images(import_source);
CREATE INDEX idx_images_min_detected_age ON images(min_detected_age);
CREATE INDEX idx_images_max_detected_age ON images(max_detected_age);
CREATE INDEX idx_images_file_created_at ON images(file_created_at);
CREATE INDEX idx_images_file_modified_at ON images(file_modified_at);
CREATE TABLE image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_extension TEXT,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    curation_original_path TEXT,
    curation_discarded_at TEXT,
    last_verified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_image_files_image_id ON image_files(image_id);
CREATE INDEX idx_image_files_original_path ON image_files(original_path);
CREATE TABLE image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX idx_image_tags_tag_id ON image_tags(tag_id);
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
CREATE INDEX idx_image_files_file_status ON image_files(file_status);
CREATE INDEX idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);
CREATE INDEX idx_images_list_date ON images(COALESCE(file_modified_at, created_at));
CREATE INDEX idx_images_list_filename ON images(LOWER(original_filename));
CREATE INDEX idx_images_list_folder ON images(COALESCE(LOWER(import_source), ''));
CREATE INDEX idx_images_list_pixels ON images(COALESCE(width, 0) * COALESCE(height, 0));
CREATE INDEX idx_images_list_file_size ON images(COALESCE(file_size, 0));
CREATE INDEX idx_images_list_duration ON images(COALESCE(duration, 0));
CREATE INDEX idx_images_list_duration_known
    ON images(CASE WHEN duration IS NULL THEN 1 ELSE 0 END, COALESCE(duration, 0));
CREATE INDEX idx_image_files_listable ON image_files(image_id)
    WHERE file_status != 'missing' AND curation_discarded_at IS NULL;
CREATE INDEX idx_image_tags_tag_image ON image_tags(tag_id, image_id);
CREATE INDEX idx_images_unreadable ON images(id) WHERE NOT (typeof(id) = 'integer' AND typeof(filename) = 'text' AND typeof(original_filename) IN ('null', 'text') AND typeof(file_hash) = 'text' AND (typeof(width) = 'null' OR (typeof(width) = 'integer' AND width BETWEEN -2147483648 AND 2147483647)) AND (typeof(height) = 'null' OR (typeof(height) = 'integer' AND height BETWEEN -2147483648 AND 2147483647)) AND typeof(file_size) IN ('null', 'integer') AND typeof(duration) IN ('null', 'integer', 'real') AND typeof(rating) IN ('null', 'text') AND typeof(is_favorite) IN ('null', 'integer') AND typeof(prompt) IN ('null', 'text') AND typeof(negative_prompt) IN ('null', 'text') AND typeof(model_name) IN ('null', 'text') AND typeof(sampler) IN ('null', 'text') AND typeof(seed) IN ('null', 'text') AND (typeof(steps) = 'null' OR (typeof(steps) = 'integer' AND steps BETWEEN -2147483648 AND 2147483647)) AND typeof(cfg_scale) IN ('null', 'integer', 'real') AND (typeof(num_faces) = 'null' OR (typeof(num_faces) = 'integer' AND num_faces BETWEEN -2147483648 AND 2147483647)) AND (typeof(min_detected_age) = 'null' OR (typeof(min_detected_age) = 'integer' AND min_detected_age BETWEEN -2147483648 AND 2147483647)) AND (typeof(max_detected_age) = 'null' OR (typeof(max_detected_age) = 'integer' AND max_detected_age BETWEEN -2147483648 AND 2147483647)) AND typeof(created_at) IN ('null', 'text') AND typeof(import_source) IN ('null', 'text') AND typeof(file_modified_at) IN ('null', 'text'));
