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

#include <sys/stat.h>

#include "db/directory_records.hpp"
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
        TRY(hash, db::image_hash_if_recorded(c_, r.image_id));
        TRY_OK(db::delete_file_record(c_, r.id));
        TRY(gone, db::delete_image_without_files(c_, r.image_id));
        if (gone && hash) dropped_hashes.push_back(std::move(*hash));
        return {};
    }

    // Whether the candidate holds the image's content.
    db::Result<bool> same_content(const FileRecord& r, const std::string& candidate) {
        TRY(stored, db::image_hash_if_recorded(c_, r.image_id));
        auto found = services::fast_file_hash(candidate);
        return stored && found && *stored == *found;
    }

    std::vector<std::string> dropped_hashes;

private:
    db::Connection& c_;
};

ApiResult<std::vector<FileRecord>> read_records(db::Connection& c) {
    TRY_DB(rows, db::list_file_records(c));
    std::vector<FileRecord> records;
    records.reserve(rows.size());
    for (auto& row : rows) {
        const auto status = row.status.value_or("available");
        records.push_back({row.id, row.image_id, std::move(row.path), row.discarded,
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

// A directory hidden from the client is answered as one without a row.
ApiResult<> repair_directory_files(const db::Library& library, const state::DirectoryVisibility& visible,
                                   std::int64_t directory_id) {
    if (!visible.admits(directory_id)) return std::unexpected(ApiError::not_found("Directory not found"));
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
        TRY_SET(records, read_records(c));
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
            bool same = false;
            if (candidate != on_disk.end()) {
                TRY_DB(matches, reader.same_content(r, candidate->second));
                same = matches;
            }
            if (same) {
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
                done = db::mark_file_available(c, r.id);
                ++valid;
                break;
            case Plan::Relink: {
                const auto& candidate = *plans[i].candidate;
                auto taken = db::path_recorded_elsewhere(c, candidate, r.id);
                if (!taken) {
                    done = std::unexpected(std::move(taken.error()));
                } else if (!*taken) {
                    done = db::relink_file_record(c, r.id, candidate);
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

// Thumbnails no directory database names.  A database that cannot be read whole, library.db's
// included, stops the clean-up: its images' thumbnails would otherwise be taken for orphans.
std::int64_t clean_orphan_thumbnails(const db::Library& library) {
    const auto folder = library.root / "thumbnails";
    std::unordered_set<std::string> known;
    for (auto id : db::list_directory_db_ids(library.directory_dbs.directories_folder())) {
        auto pool = db::get_directory_db(library.directory_dbs, id);
        if (!pool) return 0;
        auto connection = pool->get();
        if (!connection) return 0;
        auto hashes = db::image_file_hashes(connection->get());
        if (!hashes) return 0;
        for (const auto& hash : *hashes) known.insert(services::thumbnail_file_name(hash));
    }
    // Images kept in the main database after a migration keep theirs too.
    {
        auto main = library.pool.get();
        if (!main) return 0;
        auto hashes = db::image_file_hashes(main->get());
        if (!hashes) return 0;
        for (const auto& hash : *hashes) known.insert(services::thumbnail_file_name(hash));
    }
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

// A directory whose drive is offline, named in bulk repair's answer rather than left out as if
// there were nothing to say about it.
json offline_directory(std::int64_t id) {
    return json{{"directory_id", id},
                {"message", "The directory's drive is offline; no records were changed"},
                {"root_unreachable", true}};
}

json bulk_repair(const db::Library& library, const state::DirectoryVisibility& visible,
                 const std::vector<std::int64_t>& ids) {
    json results = json::array();
    std::vector<std::string> not_repaired;
    std::int64_t valid = 0, repaired = 0, removed = 0;
    for (auto id : ids) {
        auto outcome = repair_directory_files(library, visible, id);
        if (!outcome) {
            util::log::warn(kLogTarget, "[Repair] Directory {} failed: {}", id, outcome.error());
            if (services::directory_is_offline(library, id)) {
                not_repaired.push_back(fmt::format("directory {} (drive offline)", id));
                results.push_back(offline_directory(id));
            }
            continue;
        }
        if (outcome->contains("root_unreachable"))
            not_repaired.push_back(fmt::format("directory {} (drive offline)", id));
        valid += outcome->value("valid", std::int64_t{0});
        repaired += outcome->value("repaired", std::int64_t{0});
        removed += outcome->value("removed", std::int64_t{0});
        results.push_back(std::move(*outcome));
    }
    auto orphans = clean_orphan_thumbnails(library);
    auto message = fmt::format("Repaired {} directories: {} OK, {} fixed, {} removed, {} orphan thumbnails cleaned",
                               results.size() - not_repaired.size(), valid, repaired, removed, orphans);
    if (!not_repaired.empty()) message += fmt::format("; not repaired: {}", fmt::join(not_repaired, ", "));
    return json{
        {"message", std::move(message)},
        {"results", std::move(results)},
        {"totals", {{"orphan_thumbnails", orphans}, {"removed", removed}, {"repaired", repaired}, {"valid", valid}}}};
}

}  // namespace

asio::awaitable<http::Response> repair_directory(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [state, peer = req.peer, library = std::move(target->library),
                 id = target->directory_id]() -> ApiResult<> {
        TRY(visible, visible_directories(state, peer, *library));
        return repair_directory_files(*library, visible, id);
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
    auto work = [state, peer = req.peer, library = *library, ids = std::move(ids)]() -> ApiResult<> {
        TRY(visible, visible_directories(state, peer, *library));
        return bulk_repair(*library, visible, ids);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
