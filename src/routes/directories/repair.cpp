// POST /api/directories/{directory_id}/repair and /bulk-repair: brings a directory's file records
// back in line with its files after they were moved inside its tree or put into a `dumpster`
// folder.  Records only: no media file is moved, renamed, imported or deleted.
//
// A missing file is looked for by its name among the supported files of the tree, and a record
// is re-linked only to a file of that name that holds the same content (its content hash is the
// image's): a different picture that happens to share a name never takes over an image's tags
// and history.  `dumpster` counts only as a folder below the directory's own root, so a library
// kept under a folder of that name still works.  Bulk repair then removes thumbnails that no
// directory database names.
//
// A directory whose drive is away (its root unreachable, a bare mount point, another device than
// the one recorded, or most of its files gone at once) is judged as verification judges it and
// left as it is: an unplugged drive never costs the user their records.  A thumbnail goes only
// when no image of the library still shows it.

#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/log_target.hpp"
#include "routes/prelude.hpp"
#include "services/import/content_hash.hpp"
#include "services/import/thumbnail_use.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/media/thumbnails.hpp"
#include "services/watch/file_tracker.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

constexpr std::string_view kDumpster = "dumpster";

const util::Record kBulkRepairRequest{"BulkRepairRequest",
                                      {{"directory_ids", FieldKind::Array, Presence::Required, FieldKind::Integer},
                                       {"library_id", FieldKind::String, Presence::Optional}}};

// Whether a folder below `root` on the way to `path` is named `dumpster`; the root's own
// components and paths outside the root never count.
bool in_dumpster(const std::string& root, const std::string& path) {
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (!path.starts_with(prefix)) return false;
    auto below = fs::path(path.substr(prefix.size())).parent_path();
    for (const auto& part : below)
        if (part == kDumpster) return true;
    return false;
}

// Name → the one path of that name among the tree's supported files; names found twice are dropped.
std::unordered_map<std::string, std::string> unique_files(const std::string& root, bool recursive) {
    std::unordered_map<std::string, std::vector<std::string>> by_name;
    std::error_code ec;
    auto take = [&](const fs::directory_entry& entry) {
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || type_ec) return;
        auto path = services::lossy_path_text(entry.path().native());
        if (in_dumpster(root, path) || !services::is_supported_media_file(entry.path())) return;
        by_name[services::lossy_path_text(entry.path().filename().native())].push_back(std::move(path));
    };
    const auto options = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
    if (recursive) {
        for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    } else {
        for (fs::directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    }
    std::unordered_map<std::string, std::string> unique;
    for (auto& [name, paths] : by_name)
        if (paths.size() == 1) unique.emplace(name, std::move(paths.front()));
    return unique;
}

struct FileRecord {
    std::int64_t id, image_id;
    std::string path;
    bool discarded;
    bool expected;  // recorded as available or as on an offline drive
};

// What the file system says about a recorded path. Only "no such file" (or a path component
// that is not a folder) makes a file missing; a file that cannot be looked at for any other
// reason keeps its record as it is.
enum class OnDisk { Present, Gone, Unknown };

OnDisk look_at(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return OnDisk::Present;
    return errno == ENOENT || errno == ENOTDIR ? OnDisk::Gone : OnDisk::Unknown;
}

std::optional<std::string> image_hash(db::Connection& c, std::int64_t image_id) {
    auto s = c.prepare("SELECT file_hash FROM images WHERE id = ?1");
    if (!s || !s->bind(1, image_id) || !s->step().value_or(false) || s->column_is_null(0)) return std::nullopt;
    return s->column_string(0);
}

std::int64_t count_or_minus(db::Connection& c, std::string_view sql, auto... values) {
    auto s = c.prepare(sql);
    if (!s) return -1;
    int index = 0;
    bool ok = true;
    ((ok = ok && s->bind(++index, values).has_value()), ...);
    if (!ok || !s->step().value_or(false)) return -1;
    return s->column_int64(0);
}

// What the pass will do with one record, decided before anything is changed.
enum class Plan { DropDumpster, MarkValid, Relink, DropMissing, Leave };

struct Planned {
    Plan plan = Plan::Leave;
    const std::string* candidate = nullptr;  // the moved file, for Relink
};

class Repair {
public:
    explicit Repair(db::Connection& c) : c_(c) {}

    // Drops the record; the image goes too when it was the image's last record, and its hash is
    // kept for the thumbnail clean-up.
    db::Result<void> drop(const FileRecord& r) {
        auto hash = image_hash(c_, r.image_id);
        if (auto ran = db::execute_bound(c_, "DELETE FROM image_files WHERE id = ?1", r.id); !ran) return ran;
        if (count_or_minus(c_, "SELECT COUNT(*) FROM image_files WHERE image_id = ?1", r.image_id) > 0) return {};
        if (auto ran = db::execute_bound(c_, "DELETE FROM images WHERE id = ?1", r.image_id); !ran) return ran;
        if (hash) dropped_hashes.push_back(std::move(*hash));
        return {};
    }

    // Whether the candidate holds the image's content.
    bool same_content(const FileRecord& r, const std::string& candidate) {
        auto stored = image_hash(c_, r.image_id);
        auto found = services::fast_file_hash(candidate);
        return stored && found && *stored == *found;
    }

    std::vector<std::string> dropped_hashes;

private:
    db::Connection& c_;
};

std::vector<FileRecord> read_records(db::Statement& s) {
    std::vector<FileRecord> records;
    for (auto step = s.step(); step && *step; step = s.step()) {
        auto type = [&](int col) { return s.column_type(col); };
        if (type(0) != SQLITE_INTEGER || type(1) != SQLITE_INTEGER || type(2) != SQLITE_TEXT) continue;
        auto status = s.column_is_null(4) ? std::string("available") : s.column_string(4);
        records.push_back({s.column_int64(0), s.column_int64(1), s.column_string(2), !s.column_is_null(3),
                           status == "available" || status == "drive_offline"});
    }
    return records;
}

json repair_answer(std::int64_t directory_id, std::size_t files_on_disk, std::int64_t removed, std::int64_t repaired,
                   std::int64_t valid) {
    return json{{"directory_id", directory_id},
                {"files_on_disk", files_on_disk},
                {"removed", removed},
                {"repaired", repaired},
                {"valid", valid}};
}

ApiResult<> repair_directory_files(const db::Library& library, std::int64_t directory_id) {
    // library.db goes back before the directory's connection is waited for.
    TRY(row, read_directory_row(library, directory_id));
    std::error_code ec;
    (void)fs::status(row.path, ec);
    if (ec) return std::unexpected(ApiError::bad_request("Directory path does not exist"));
    const auto on_disk = unique_files(row.path, row.recursive);

    TRY_WITH(pool, db::get_directory_db(library.directory_dbs, directory_id), ApiError::internal);

    // Every record's fate is settled first: a drive that is away leaves its mount point empty or
    // holding strays, and every record would then look missing.
    std::vector<FileRecord> records;
    std::vector<Planned> plans;
    std::size_t expected = 0, gone = 0;
    {
        TRY_WITH(connection, pool.get(), pool_error);
        auto& c = connection.get();
        TRY_DB(s, c.prepare("SELECT id, image_id, original_path, curation_discarded_at, file_status FROM image_files"));
        records = read_records(s);
        s = db::Statement();
        Repair reader(c);
        plans.resize(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            const auto& r = records[i];
            if (r.expected) ++expected;
            if (!r.discarded && in_dumpster(row.path, r.path)) {
                plans[i].plan = Plan::DropDumpster;
                continue;
            }
            auto state = look_at(r.path);
            if (state == OnDisk::Present) {
                plans[i].plan = Plan::MarkValid;
                continue;
            }
            if (state == OnDisk::Unknown) continue;
            auto name = services::lossy_path_text(fs::path(r.path).filename().native());
            auto candidate = on_disk.find(name);
            if (candidate != on_disk.end() && reader.same_content(r, candidate->second)) {
                plans[i] = {Plan::Relink, &candidate->second};
            } else {
                plans[i].plan = Plan::DropMissing;
                if (r.expected) ++gone;
            }
        }
    }
    // Judged with no directory connection held: the judgement reads the main database.
    if (auto reason = services::directory_offline_reason(library, directory_id, expected, gone)) {
        util::log::warn(kLogTarget, "[Repair] Directory {} looks offline: {}; its records are kept", directory_id,
                        *reason);
        auto answer = repair_answer(directory_id, on_disk.size(), 0, 0, 0);
        answer["message"] = "The directory's folder cannot be reached; no records were changed";
        answer["root_unreachable"] = true;
        return answer;
    }

    TRY_WITH(connection, pool.get(), pool_error);
    auto& c = connection.get();
    Repair repair(c);
    std::int64_t valid = 0, repaired = 0, removed = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        db::Result<void> done;
        switch (plans[i].plan) {
            case Plan::DropDumpster:
            case Plan::DropMissing:
                done = repair.drop(r);
                ++removed;
                break;
            case Plan::MarkValid:
                done = db::execute_bound(
                    c, "UPDATE image_files SET file_exists = 1, file_status = 'available' WHERE id = ?1", r.id);
                ++valid;
                break;
            case Plan::Relink: {
                const auto& candidate = *plans[i].candidate;
                if (count_or_minus(c, "SELECT COUNT(*) FROM image_files WHERE original_path = ?1 AND id != ?2",
                                   std::string_view(candidate), r.id) == 0) {
                    done = db::execute_bound(c,
                                             "UPDATE image_files SET original_path = ?1, file_exists = 1, "
                                             "file_status = 'available' WHERE id = ?2",
                                             std::string_view(candidate), r.id);
                    ++repaired;
                } else {
                    done = repair.drop(r);
                    ++removed;
                }
                break;
            }
            case Plan::Leave:
                break;
        }
        if (!done) {
            connection.release();  // before every database is read
            services::remove_unused_thumbnails(library, repair.dropped_hashes);
            return std::unexpected(db_error(done.error()));
        }
    }
    connection.release();  // before every database is read
    services::remove_unused_thumbnails(library, repair.dropped_hashes);
    return repair_answer(directory_id, on_disk.size(), removed, repaired, valid);
}

// Thumbnails no directory database names.  A database that cannot be read stops the clean-up:
// its images' thumbnails would otherwise be taken for orphans.
std::int64_t clean_orphan_thumbnails(const db::Library& library) {
    const auto folder = library.root / "thumbnails";
    std::unordered_set<std::string> known;
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) return 0;
        auto connection = pool->get();
        if (!connection) return 0;
        auto s = connection->get().prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL");
        if (!s) return 0;
        for (auto row = s->step(); row && *row; row = s->step())
            known.insert(services::thumbnail_file_name(s->column_text(0)));
    }
    // Images kept in the main database after a migration keep theirs too.
    if (auto main = library.pool.get())
        if (auto s = main->get().prepare("SELECT file_hash FROM images WHERE file_hash IS NOT NULL"))
            for (auto row = s->step(); row && *row; row = s->step())
                known.insert(services::thumbnail_file_name(s->column_text(0)));
    std::int64_t cleaned = 0;
    std::error_code ec;
    // A thumbnail written in the last minutes may belong to an import or an adjustment whose record
    // is not committed yet, and a name starting with a dot is such a write's temporary file.
    const auto recent = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = services::lossy_path_text(it->path().filename().native());
        if (!name.ends_with(".webp") || name.starts_with('.') || known.contains(name)) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        if (time_ec || written > recent) continue;
        std::error_code remove_ec;
        if (fs::remove(it->path(), remove_ec) && !remove_ec) ++cleaned;
    }
    if (cleaned > 0) util::log::info(kLogTarget, "[Repair] Cleaned {} orphan thumbnails ({} known)", cleaned, known.size());
    return cleaned;
}

json bulk_repair(const db::Library& library, const std::vector<std::int64_t>& ids) {
    json results = json::array();
    std::int64_t valid = 0, repaired = 0, removed = 0;
    for (auto id : ids) {
        auto outcome = repair_directory_files(library, id);
        if (!outcome) {
            util::log::warn(kLogTarget, "[Repair] Directory {} failed: {}", id, outcome.error());
            continue;
        }
        valid += outcome->value("valid", std::int64_t{0});
        repaired += outcome->value("repaired", std::int64_t{0});
        removed += outcome->value("removed", std::int64_t{0});
        results.push_back(std::move(*outcome));
    }
    auto orphans = clean_orphan_thumbnails(library);
    return json{{"message", fmt::format("Repaired {} directories: {} OK, {} fixed, {} removed, {} orphan thumbnails cleaned",
                                        results.size(), valid, repaired, removed, orphans)},
                {"results", std::move(results)},
                {"totals", {{"orphan_thumbnails", orphans}, {"removed", removed}, {"repaired", repaired}, {"valid", valid}}}};
}

}  // namespace

asio::awaitable<http::Response> repair_directory(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [library = std::move(target->library), id = target->directory_id] {
        return repair_directory_files(*library, id);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> bulk_repair_directories(http::Request& req, state::AppState& state) {
    auto body = read_record(req, kBulkRepairRequest);
    if (!body) co_return std::move(body.error());
    auto ids = (*body)["directory_ids"].get<std::vector<std::int64_t>>();
    if (ids.empty())
        co_return server::json_result_response(json{
            {"results", json::array()},
            {"totals", {{"orphan_thumbnails", 0}, {"removed", 0}, {"repaired", 0}, {"valid", 0}}}});
    std::optional<std::string> library_id;
    if (body->contains("library_id")) library_id = (*body)["library_id"].get<std::string>();
    auto library = select_request_library(state, library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    auto work = [library = *library, ids = std::move(ids)]() -> ApiResult<> { return bulk_repair(*library, ids); };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
