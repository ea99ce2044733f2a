-- A directory database as an early release left it: no schema_version table, and image files
-- without the extension and curation columns.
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
CREATE INDEX idx_images_file_hash ON images(file_hash);
CREATE TABLE image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    last_verified_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);

INSERT INTO images (id, filename, file_hash) VALUES (1, 'x.JPEG', '1111111111111111'), (2, 'y.tif', '2222222222222222');
INSERT INTO image_files (id, image_id, original_path, file_status) VALUES
    (1, 1, '/photos/x.JPEG', 'available'), (2, 2, '/photos/sub/y.tif', 'missing');
INSERT INTO image_tags VALUES (1, 40, 0.7, 0);
