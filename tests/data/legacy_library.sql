-- A library.db as an early release left it: no schema_version table, watch directories without
-- visibility flags or cached counts, image files without extension or curation columns, watch
-- history keyed by image alone, a task queue that still spells 'extractmetadata' and has no retry
-- column, collection items and covers tied to images of this database, no device pairing.
CREATE TABLE tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),
    post_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_tags_name ON tags(name);
CREATE TABLE tag_aliases (
    alias TEXT PRIMARY KEY,
    target_tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE
);
CREATE TABLE watch_directories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT NOT NULL UNIQUE,
    name TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    recursive INTEGER NOT NULL DEFAULT 1,
    auto_tag INTEGER NOT NULL DEFAULT 1,
    auto_age_detect INTEGER NOT NULL DEFAULT 0,
    last_scanned_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    comfyui_prompt_node_ids TEXT,
    comfyui_negative_node_ids TEXT,
    metadata_format TEXT NOT NULL DEFAULT 'auto',
    parent_path TEXT,
    public_access INTEGER NOT NULL DEFAULT 0,
    show_images INTEGER NOT NULL DEFAULT 1,
    show_videos INTEGER NOT NULL DEFAULT 1
);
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
CREATE TABLE image_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    original_path TEXT NOT NULL UNIQUE,
    file_exists INTEGER NOT NULL DEFAULT 1,
    file_status TEXT NOT NULL DEFAULT 'available' CHECK(file_status IN ('available','missing','drive_offline','unknown')),
    last_verified_at TEXT,
    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE TABLE task_queue (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extractmetadata')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','processing','completed','failed','cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER DEFAULT 0,
    error_message TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
CREATE TABLE collections (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    cover_image_id INTEGER REFERENCES images(id) ON DELETE SET NULL,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);
CREATE INDEX idx_collections_name ON collections(name);
CREATE TRIGGER collections_touch AFTER UPDATE OF name ON collections
BEGIN
    UPDATE collections SET updated_at = datetime('now') WHERE id = NEW.id;
END;
CREATE TABLE collection_items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE(collection_id, image_id)
);
CREATE TABLE watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL UNIQUE,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    access_level TEXT NOT NULL DEFAULT 'local_network' CHECK(access_level IN ('localhost','local_network','public')),
    can_write INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
);
CREATE TABLE mounted_libraries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    uuid TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    path TEXT NOT NULL,
    auto_mount INTEGER NOT NULL DEFAULT 1,
    mount_order INTEGER NOT NULL DEFAULT 0,
    last_mounted_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

INSERT INTO tags (id, name, category, post_count) VALUES (1, 'sky', 'general', 2), (2, 'alice', 'character', 1);
INSERT INTO tag_aliases VALUES ('heavens', 1);
INSERT INTO watch_directories (id, path, name) VALUES (1, '/photos', 'Photos'), (2, '/clips', 'Clips');
INSERT INTO images (id, filename, file_hash, rating, is_favorite) VALUES
    (1, 'a.PNG', '00000000000000a1', 'pg', 1),
    (2, 'b.xyz', '00000000000000b2', 'r', 0),
    (3, 'c.mp4', '00000000000000c3', 'pg13', 0);
INSERT INTO image_files (id, image_id, original_path, watch_directory_id) VALUES
    (1, 1, '/photos/a.PNG', 1),
    (2, 2, '/photos/b.xyz', 1),
    (3, 3, '/clips/c.mp4', 2);
INSERT INTO image_tags VALUES (1, 1, 0.9, 0), (1, 2, NULL, 1), (3, 1, 0.5, 0);
INSERT INTO task_queue (id, task_type, payload, status, attempts) VALUES
    (1, 'extractmetadata', '{"image_id":1}', 'pending', NULL),
    (2, 'tag', '{"image_id":2}', 'completed', 1),
    (7, 'scan_directory', '{"directory_id":1}', 'failed', 3);
-- Task 9 existed once and was deleted: its id must never come back.
UPDATE sqlite_sequence SET seq = 9 WHERE name = 'task_queue';
INSERT INTO collections (id, name, cover_image_id, item_count) VALUES (1, 'Favourites', 1, 2), (2, 'Empty', NULL, 0);
INSERT INTO collection_items (id, collection_id, image_id, sort_order) VALUES (1, 1, 1, 0), (2, 1, 3, 1);
INSERT INTO watch_history (id, image_id, playback_position, duration, completed) VALUES
    (4, 3, 12.5, 60.0, 0), (9, 1, 0.0, 0.0, 1);
INSERT INTO users (id, username, password_hash, access_level, can_write) VALUES (1, 'kim', '$argon2id$v=19$x', 'public', 1);
INSERT INTO mounted_libraries (uuid, name, path) VALUES ('3b0e8f1e-0000-4000-8000-000000000001', 'Archive', '/mnt/archive');
