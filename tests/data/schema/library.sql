CREATE TABLE tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    category TEXT NOT NULL DEFAULT 'general' CHECK(category IN ('general','character','copyright','artist','meta')),
    post_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX idx_tags_name ON tags(name);
CREATE INDEX idx_tags_category ON tags(category);
CREATE INDEX idx_tag_post_count ON tags(post_count DESC);
CREATE INDEX idx_tag_name_post_count ON tags(name, post_count DESC);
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
    show_videos INTEGER NOT NULL DEFAULT 1,
    family_safe INTEGER NOT NULL DEFAULT 1,
    lan_visible INTEGER NOT NULL DEFAULT 1,
    image_count INTEGER NOT NULL DEFAULT 0,
    tagged_count INTEGER NOT NULL DEFAULT 0,
    favorited_count INTEGER NOT NULL DEFAULT 0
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
    watch_directory_id INTEGER REFERENCES watch_directories(id) ON DELETE SET NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_image_files_image_id ON image_files(image_id);
CREATE INDEX idx_image_files_original_path ON image_files(original_path);
CREATE INDEX idx_image_files_file_status ON image_files(file_status);
CREATE TABLE image_tags (
    image_id INTEGER NOT NULL REFERENCES images(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    confidence REAL,
    is_manual INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (image_id, tag_id)
);
CREATE INDEX idx_image_tags_tag_id ON image_tags(tag_id);
CREATE TABLE users (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    access_level TEXT NOT NULL DEFAULT 'local_network' CHECK(access_level IN ('localhost','local_network','public')),
    can_write INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_login TEXT
, password_changed_at INTEGER);
CREATE INDEX idx_users_username ON users(username);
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
CREATE TABLE schema_version (version INTEGER PRIMARY KEY);
CREATE INDEX idx_image_files_curation_discarded_at ON image_files(curation_discarded_at);
CREATE TABLE watch_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    image_id INTEGER NOT NULL,
    playback_position REAL NOT NULL DEFAULT 0.0,
    duration REAL NOT NULL DEFAULT 0.0,
    completed INTEGER NOT NULL DEFAULT 0,
    last_watched TEXT NOT NULL DEFAULT (datetime('now')),
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT,
    UNIQUE(library_id, directory_id, image_id)
);
CREATE INDEX idx_watch_history_image_id ON watch_history(image_id);
CREATE INDEX idx_watch_history_completed ON watch_history(completed);
CREATE INDEX idx_watch_history_locator ON watch_history(library_id, directory_id, image_id);
CREATE TABLE "task_queue" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_type TEXT NOT NULL CHECK(task_type IN ('tag','scan_directory','verify_files','upload','age_detect','extract_metadata','complete_directory_imports')),
    payload TEXT,
    status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','processing','completed','failed','cancelled')),
    priority INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0,
    error_message TEXT,
    next_attempt_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    started_at TEXT,
    completed_at TEXT
);
CREATE INDEX idx_task_queue_status ON task_queue(status);
CREATE INDEX idx_task_queue_task_type ON task_queue(task_type);
CREATE INDEX idx_task_queue_claim ON task_queue(status, priority DESC, COALESCE(next_attempt_at, created_at), created_at);
CREATE TABLE paired_devices (
    device_id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_seen_at TEXT,
    revoked_at TEXT
);
CREATE TABLE device_pairing_grants (
    grant_id TEXT PRIMARY KEY,
    grant_secret_hash TEXT NOT NULL,
    desktop_session_id TEXT NOT NULL,
    display_name TEXT NOT NULL,
    public_key_spki TEXT NOT NULL,
    public_key_fingerprint TEXT NOT NULL,
    challenge TEXT NOT NULL,
    authorized_by TEXT NOT NULL,
    expires_at INTEGER NOT NULL,
    consumed_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
, authorized_by_user_id INTEGER, authorized_by_device_id TEXT);
CREATE INDEX idx_device_pairing_grants_expiry ON device_pairing_grants(expires_at, consumed_at);
CREATE TABLE device_pairing_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_type TEXT NOT NULL,
    device_id TEXT,
    public_key_fingerprint TEXT,
    detail TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX idx_device_pairing_audit_created ON device_pairing_audit(created_at DESC);
CREATE INDEX idx_device_pairing_grants_authorizer_device ON device_pairing_grants(authorized_by_device_id, consumed_at);
CREATE TABLE "collections" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    description TEXT,
    cover_image_id INTEGER,
    item_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT
);
CREATE TABLE "collection_items" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
    image_id INTEGER NOT NULL,
    sort_order INTEGER NOT NULL DEFAULT 0,
    added_at TEXT NOT NULL DEFAULT (datetime('now')),
    directory_id INTEGER,
    library_id TEXT
);
CREATE INDEX idx_collection_items_collection_id ON collection_items(collection_id);
CREATE INDEX idx_collection_items_image_id ON collection_items(image_id);
CREATE UNIQUE INDEX idx_collection_items_locator ON collection_items(collection_id, image_id, COALESCE(directory_id, -1), COALESCE(library_id, ''));
CREATE INDEX idx_task_queue_image ON task_queue(task_type, (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END)) WHERE status IN ('pending', 'processing');
