#include "services/watch/file_tracker.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/import/directory_connection.hpp"
#include "services/import/importer.hpp"
#include "services/import/staged_file.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "mirrowdale_lib::services::file_tracker";

// 0 when the path's metadata can be read, otherwise the errno of the failure.
int stat_error(const std::string& path, struct stat* out = nullptr) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (out) *out = st;
        return 0;
    }
    return errno;
}

// Only these mean that nothing lies at the path; every other failure leaves the question open.
bool is_gone(int err) { return err == ENOENT || err == ENOTDIR; }

std::string db_error(const std::string& text) { return fmt::format("Database error: {}", text); }

// ---------------------------------------------------------------------------------------------
// The directory's root folder.

enum class RootState { Online, Unreachable, LooksUnmounted, Unknown };

std::string_view root_trouble(RootState state) {
    return state == RootState::Unreachable ? "cannot be reached" : "looks like a mount point without its drive";
}

std::optional<std::string> directory_root(const db::Library& library, std::int64_t directory_id) {
    auto conn = library.pool.get();
    if (!conn) return std::nullopt;
    auto st = conn->get().prepare("SELECT path FROM watch_directories WHERE id = ?1");
    if (!st || !st->bind(1, directory_id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->column_is_null(0)) return std::nullopt;
    return st->column_string(0);
}

// A root seen on a device of its own is remembered in the library, beside the directory's
// database, so that after a restart the bare mount point is still recognised as one.
fs::path mount_marker(const db::Library& library, std::int64_t directory_id) {
    return library.directory_dbs.directories_folder() / fmt::format("{}.mountpoint", directory_id);
}

bool marker_names(const fs::path& marker, const std::string& root) {
    std::error_code ec;
    auto size = fs::file_size(marker, ec);
    if (ec || size > 64 * 1024) return false;
    std::string held(size, '\0');
    FILE* f = std::fopen(marker.c_str(), "rb");
    if (!f) return false;
    bool read = std::fread(held.data(), 1, held.size(), f) == held.size();
    std::fclose(f);
    return read && held == root;
}

bool folder_is_empty(const std::string& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    return !ec && it == fs::directory_iterator();
}

RootState inspect_root(const db::Library& library, std::int64_t directory_id, bool has_available_files) {
    auto root = directory_root(library, directory_id);
    if (!root || root->empty()) return RootState::Unknown;
    struct stat st {};
    if (stat_error(*root, &st) != 0 || !S_ISDIR(st.st_mode)) return RootState::Unreachable;

    fs::path parent = fs::path(*root).lexically_normal().parent_path();
    struct stat parent_st {};
    if (!parent.empty() && parent != fs::path(*root).lexically_normal() &&
        stat_error(parent.string(), &parent_st) == 0) {
        auto marker = mount_marker(library, directory_id);
        if (st.st_dev != parent_st.st_dev) {
            if (!marker_names(marker, *root)) (void)publish_file(marker, *root);
        } else if (marker_names(marker, *root)) {
            return RootState::LooksUnmounted;
        }
    }
    if (has_available_files && folder_is_empty(*root)) return RootState::LooksUnmounted;
    return RootState::Online;
}

// ---------------------------------------------------------------------------------------------
// Rows and drops.

struct Reference {
    std::int64_t id = 0;
    std::int64_t image_id = 0;
    std::string path;
    bool available = false;
};

std::expected<std::vector<Reference>, std::string> read_references(db::Connection& conn, std::string_view where) {
    auto st = conn.prepare(fmt::format(
        "SELECT id, image_id, original_path, file_status = 'available' FROM image_files{} ORDER BY id", where));
    if (!st) return std::unexpected(db_error(st.error()));
    std::vector<Reference> rows;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) break;
        if (st->column_is_null(2)) continue;
        rows.push_back({st->column_int64(0), st->column_int64(1), st->column_string(2), st->column_int64(3) != 0});
    }
    return rows;
}

std::optional<std::int64_t> query_int(db::Connection& conn, std::string_view sql, std::int64_t a,
                                      std::optional<std::int64_t> b = std::nullopt) {
    auto st = conn.prepare(sql);
    if (!st || !st->bind(1, a) || (b && !st->bind(2, *b))) return std::nullopt;
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int64(0);
}

std::optional<std::string> image_hash(db::Connection& conn, std::int64_t image_id) {
    auto st = conn.prepare("SELECT file_hash FROM images WHERE id = ?1");
    if (!st || !st->bind(1, image_id)) return std::nullopt;
    auto row = st->step();
    if (!row || !*row || st->column_is_null(0)) return std::nullopt;
    return st->column_string(0);
}

// Drops one reference, and its image when no other reference remains, in one transaction; the
// thumbnail goes once that is committed. A count that cannot be read keeps the image, since
// dropping it would cascade to its tags and to references we know nothing about.
std::expected<void, std::string> drop_reference(const db::Library& library, db::Connection& conn,
                                                std::int64_t row_id, std::int64_t image_id) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(db_error(tx.error()));
    auto others = query_int(conn, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1 AND id != ?2", image_id, row_id);
    if (auto done = db::execute_bound(conn, "DELETE FROM image_files WHERE id = ?1", row_id); !done) {
        return std::unexpected(db_error(done.error()));
    }
    std::optional<std::string> hash;
    if (others == 0) {
        hash = image_hash(conn, image_id);
        if (auto done = db::execute_bound(conn, "DELETE FROM images WHERE id = ?1", image_id); !done) {
            return std::unexpected(db_error(done.error()));
        }
    }
    if (auto done = tx->commit(); !done) return std::unexpected(db_error(done.error()));
    if (hash) remove_quietly(thumbnail_path(library, *hash));
    return {};
}

bool any_available(const std::vector<Reference>& rows) {
    for (const auto& r : rows) {
        if (r.available) return true;
    }
    return false;
}

}  // namespace

PathAvailability classify_missing_path(const std::string& path) {
    int err = stat_error(path);
    if (err == 0) return PathAvailability::Available;
    if (!is_gone(err)) return PathAvailability::Unknown;
    // The nearest existing parent tells a deleted file from a folder tree that is away; the file
    // system root itself is never asked, as it always exists.
    fs::path current(path);
    for (;;) {
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current || parent == "/") return PathAvailability::DriveOffline;
        int parent_err = stat_error(parent.string());
        if (parent_err == 0) return PathAvailability::Missing;
        if (!is_gone(parent_err)) return PathAvailability::Unknown;
        current = parent;
    }
}

std::expected<void, std::string> remove_file_reference(const db::Library& library, const std::string& path,
                                                       std::int64_t directory_id) {
    auto opened = open_directory(library, directory_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& conn = opened->conn.get();
    auto st = conn.prepare("SELECT id, image_id FROM image_files WHERE original_path = ?1");
    if (!st || !st->bind(1, path)) return {};
    auto row = st->step();
    if (!row || !*row) return {};
    std::int64_t row_id = st->column_int64(0), image_id = st->column_int64(1);
    st = db::Statement();  // ends the read before the write transaction starts
    return drop_reference(library, conn, row_id, image_id);
}

std::expected<CleanupCounts, std::string> clean_deleted_files(const db::Library& library, std::int64_t directory_id) {
    auto opened = open_directory(library, directory_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& conn = opened->conn.get();
    auto rows = read_references(conn, "");
    if (!rows) return std::unexpected(rows.error());

    CleanupCounts counts;
    if (auto state = inspect_root(library, directory_id, any_available(*rows));
        state == RootState::Unreachable || state == RootState::LooksUnmounted) {
        util::log::warn(kLog, "[FileTracker] Skipping clean-up of directory {}: its root {}", directory_id,
                        root_trouble(state));
        counts.skipped_offline_root = true;
        return counts;
    }
    for (const auto& ref : *rows) {
        int err = stat_error(ref.path);
        if (err == 0) continue;
        if (!is_gone(err)) {
            ++counts.kept_unreadable;
            util::log::debug(kLog, "[FileTracker] Keeping {}: {}", ref.path, std::strerror(err));
            continue;
        }
        if (auto dropped = drop_reference(library, conn, ref.id, ref.image_id); !dropped) {
            return std::unexpected(dropped.error());
        }
        ++counts.removed;
    }
    if (counts.kept_unreadable > 0) {
        util::log::warn(kLog, "[FileTracker] Kept {} file references of directory {} that could not be checked",
                        counts.kept_unreadable, directory_id);
    }
    return counts;
}

std::expected<DirectoryVerifyCounts, std::string> verify_directory_files(const db::Library& library,
                                                                         std::int64_t directory_id,
                                                                         const util::Clock& clock) {
    auto opened = open_directory(library, directory_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& conn = opened->conn.get();
    auto rows = read_references(conn, " WHERE file_status != 'drive_offline'");
    if (!rows) return std::unexpected(rows.error());

    auto state = inspect_root(library, directory_id, any_available(*rows));
    bool root_away = state == RootState::Unreachable || state == RootState::LooksUnmounted;
    if (root_away) {
        util::log::warn(kLog, "[FileTracker] Root of directory {} {}; its missing files are kept as on an offline drive",
                        directory_id, root_trouble(state));
    }

    DirectoryVerifyCounts counts;
    auto mark_offline = [&](const Reference& ref) -> std::expected<void, std::string> {
        auto done = db::execute_bound(
            conn, "UPDATE image_files SET file_status = 'drive_offline', last_verified_at = ?1 WHERE id = ?2",
            util::to_rfc3339(clock.now()), ref.id);
        if (!done) return std::unexpected(db_error(done.error()));
        ++counts.drive_offline;
        return {};
    };
    for (const auto& ref : *rows) {
        auto availability = classify_missing_path(ref.path);
        if (root_away && availability != PathAvailability::Available) availability = PathAvailability::DriveOffline;
        std::expected<void, std::string> done;
        switch (availability) {
            case PathAvailability::Available:
                if (auto updated = db::execute_bound(
                        conn, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", ref.id);
                    !updated) {
                    return std::unexpected(db_error(updated.error()));
                }
                ++counts.verified;
                break;
            case PathAvailability::DriveOffline: done = mark_offline(ref); break;
            case PathAvailability::Missing:
                done = drop_reference(library, conn, ref.id, ref.image_id);
                if (done) ++counts.deleted;
                break;
            case PathAvailability::Unknown: ++counts.unchecked; break;
        }
        if (!done) return std::unexpected(done.error());
    }
    // A drive that was away is back once its files are: their records become available again.
    auto offline = read_references(conn, " WHERE file_status = 'drive_offline'");
    if (!offline) return std::unexpected(offline.error());
    for (const auto& ref : *offline) {
        if (classify_missing_path(ref.path) != PathAvailability::Available) continue;
        if (auto updated = db::execute_bound(
                conn, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", ref.id);
            !updated) {
            return std::unexpected(db_error(updated.error()));
        }
        ++counts.verified;
    }
    return counts;
}

}  // namespace mirrowdale::services
