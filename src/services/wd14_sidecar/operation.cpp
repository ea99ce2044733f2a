/*
 * Carries a request from its checks to a finished report. The selections are stripped of repeats
 * and planned into groups; each group then takes the import or the export path, which works with
 * the sidecar files and the databases and answers with a result even when it fails. A result's
 * status looks up one table for its word, its sort rank and the summary counters it steps. Import
 * and absorb share one path, with a deletion added for absorb.
 */
#include "services/wd14_sidecar/operation.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/reset_on_exit.hpp"
#include "services/wd14_sidecar/apply.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::wd14_sidecar {

namespace fs = std::filesystem;
using util::ApiError;

namespace {

// Operations run strictly one at a time, whatever their mode and libraries.
std::mutex wd14_operation_lock;

// Tag ids looked up by one query: 1200 ids take three queries, of 500, 500 and 200.
constexpr std::size_t kNameChunk = 500;

// Steps a kept statement to its end, handing each row to `take`.  The statement is reset however
// the loop ends, so its read does not outlast the loop.
template <class Take>
util::ApiResult<void> each_row(db::Statement& statement, Take take) {
    db::ResetOnExit reset(statement);
    for (;;) {
        TRY_DB(row, statement.step());
        if (!row) return {};
        take(statement);
    }
}

// The rank is 0 for failures, 1 for skips and 2 for successes; the lowest is listed first.
struct StatusInfo {
    std::string_view word;
    int rank;
    // Which summary counters a result of this status steps.
    bool found, succeeded, skipped, failed, written, removed;
};

// Indexed by the enum's numeric value, so the rows must stand in the declaration order of
// Wd14SidecarStatus. Exactly one of succeeded, skipped and failed is set in each row, so those
// three counters add up to the number of results.
constexpr std::array<StatusInfo, 11> kStatuses{{
    {"imported", 2, true, true, false, false, false, false},
    {"absorbed", 2, true, true, false, false, false, true},
    {"exported", 2, false, true, false, false, true, false},
    {"skipped_missing", 1, false, false, true, false, false, false},
    {"skipped_exists", 1, true, false, true, false, false, false},
    {"imported_not_removed", 0, true, false, false, true, false, false},
    {"failed_validation", 0, false, false, false, true, false, false},
    {"failed_read", 0, true, false, false, true, false, false},
    {"failed_database", 0, true, false, false, true, false, false},
    {"failed_write", 0, false, false, false, true, false, false},
    {"conflicting_media_stem", 0, false, false, false, true, false, false},
}};

const StatusInfo& info(Wd14SidecarStatus status) { return kStatuses[static_cast<std::size_t>(status)]; }

// The path goes through path_text, so a name that is not UTF-8 can still stand in the JSON report.
// The targets are copied, which lets the group be erased afterwards.
Wd14SidecarResult make_sidecar_result(const SidecarGroup& group, Wd14SidecarStatus status, std::uint64_t parsed,
                                      std::uint64_t added, std::optional<std::string> error = std::nullopt) {
    return {path_text(group.sidecar_path), group.targets, status, parsed, added, std::move(error)};
}

void count_result(Wd14Summary& summary, const Wd14SidecarResult& result) {
    const auto& s = info(result.status);
    summary.sidecars_found += s.found;
    summary.sidecars_succeeded += s.succeeded;
    summary.sidecars_skipped += s.skipped;
    summary.sidecars_failed += s.failed;
    summary.sidecars_written += s.written;
    summary.sidecars_removed += s.removed;
    summary.tags_parsed += result.tags_parsed;
    summary.tags_added += result.tags_added;
}

util::ApiResult<db::LibraryRef> target_library(const db::LibraryRegistry& libraries, const MediaTarget& target) {
    auto library = libraries.get_library(target.library_id);
    if (!library)
        return std::unexpected(
            ApiError::not_found(fmt::format("Library '{}' not found or not mounted", target.library_id)));
    return library;
}

// Reads and parses the whole sidecar before the first target is touched, so a malformed tag at its
// end stops the group with nothing applied. The first target that fails ends the group. The parsed
// count is per sidecar, the added count sums over targets: 3 tags new to 2 media can give 3 and 6.
Wd14SidecarResult import_sidecar_group(const db::LibraryRegistry& libraries, const SidecarGroup& group, bool absorb,
                                       std::uint64_t& budget) {
    using S = Wd14SidecarStatus;
    auto read = read_sidecar_safely(group.sidecar_path, group.targets);
    if (!read) return make_sidecar_result(group, S::FailedRead, 0, 0, std::move(read.error()));
    if (!*read) return make_sidecar_result(group, S::SkippedMissing, 0, 0);
    auto names = parse_sidecar_text((*read)->bytes);
    if (!names) return make_sidecar_result(group, S::FailedRead, 0, 0, std::move(names.error()));
    const std::uint64_t parsed = names->size();

    std::uint64_t added = 0;
    for (const auto& target : group.targets) {
        auto library = target_library(libraries, target);
        if (!library) return make_sidecar_result(group, S::FailedDatabase, parsed, added, library.error().to_string());
        auto applied = apply_sidecar_tags(**library, target.directory_id, target.image_id, *names, budget);
        // The error carries its own count of tags added before it struck. With 4 added to the
        // first target and 2 to the second before the failure, the result says 6.
        if (!applied)
            return make_sidecar_result(group, S::FailedDatabase, parsed, added + applied.error().added,
                                       applied.error().error.to_string());
        added += *applied;
    }
    if (!absorb) return make_sidecar_result(group, S::Imported, parsed, added);
    // Reached only when all targets took the tags; a failure above leaves the sidecar in place.
    // What was read goes along, to be compared with the file before it is deleted.
    if (auto removed = remove_absorbed_sidecar(group.sidecar_path, group.targets, **read); !removed)
        return make_sidecar_result(group, S::ImportedNotRemoved, parsed, added, std::move(removed.error()));
    return make_sidecar_result(group, S::Absorbed, parsed, added);
}

util::ApiResult<TagSet> collect_export_tag_names(const db::LibraryRegistry& libraries, const MediaTarget& target) {
    TRY(library, target_library(libraries, target));
    std::vector<std::int64_t> ids;
    {
        // The block ends the use of the directory's connection before the library's is taken, so
        // this function does not hold both at once.
        TRY_WITH(pool, db::get_directory_db(library->directory_dbs, target.directory_id),
                 api_internal_error_from_boxed);
        TRY_WITH(connection, pool.get(), util::pool_error);
        // One row beyond the limit is asked for: 10,001 rows prove the excess without reading a
        // larger set to its end.
        TRY_DB(read, db::query_all(
                         db::kept, connection.get(),
                         "SELECT tag_id FROM image_tags WHERE image_id = ?1 ORDER BY tag_id LIMIT ?2",
                         [](db::Statement& row) { return row.column_int64(0); }, target.image_id,
                         static_cast<std::int64_t>(kMaxExportTags + 1)));
        ids = std::move(read);
    }
    if (ids.size() > kMaxExportTags)
        return std::unexpected(
            ApiError::bad_request(fmt::format("Tag set exceeds the {}-tag export limit", kMaxExportTags)));
    // Repeats must go, since the number of ids is compared with the number of names below.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    TagSet names;
    if (ids.empty()) return names;

    TRY_WITH(connection, library->pool.get(), util::pool_error);
    for (std::size_t start = 0; start < ids.size(); start += kNameChunk) {
        const auto count = std::min(kNameChunk, ids.size() - start);
        // The text depends on the count alone, so all full chunks ask for the same cached
        // statement.
        const auto sql = fmt::format("SELECT name FROM tags WHERE id IN ({}) ORDER BY name",
                                     fmt::join(std::vector<std::string_view>(count, "?"), ","));
        TRY_DB(statement, connection.get().cached(sql));
        for (std::size_t i = 0; i < count; ++i) TRY_DB_OK(statement->bind(static_cast<int>(i + 1), ids[start + i]));
        TRY_OK(each_row(*statement, [&](db::Statement& row) { names.insert(row.column_string(0)); }));
    }
    // An id without a row in tags yields no name: 3 ids with 2 names end in an error rather than a
    // sidecar that lacks a tag. The test relies on different ids having different names.
    if (names.size() < ids.size())
        return std::unexpected(ApiError::internal("Image references a missing global tag definition"));
    return names;
}

// Path, tags and text are all checked before the write, so a refusal leaves an existing sidecar as
// it was. The parent's identity from the first check goes to the writer, which compares it with
// the folder it opens. Here tags_parsed holds the number of tags in the set.
Wd14SidecarResult export_sidecar_group(const db::LibraryRegistry& libraries, const SidecarGroup& group,
                                       bool overwrite) {
    using S = Wd14SidecarStatus;
    auto parent = check_export_sidecar_path(group.sidecar_path, group.targets);
    if (!parent) return make_sidecar_result(group, S::FailedValidation, 0, 0, std::move(parent.error()));
    std::optional<TagSet> common;
    for (const auto& target : group.targets) {
        auto names = collect_export_tag_names(libraries, target);
        if (!names) return make_sidecar_result(group, S::FailedDatabase, 0, 0, names.error().to_string());
        // The first target's set is the measure for the rest. If a.jpg has cat and dog but a.png
        // only cat, a.txt cannot stand for both and nothing is written.
        if (!common)
            common = std::move(*names);
        else if (*names != *common)
            return make_sidecar_result(group, S::ConflictingMediaStem, 0, 0,
                                       "Media sharing this sidecar stem have different tag sets");
    }
    // A group without targets counts as an empty set. An empty set, also that of untagged media,
    // is written as an empty file.
    if (!common) common.emplace();
    const std::uint64_t count = common->size();
    auto text = check_export_text(*common);
    if (!text) return make_sidecar_result(group, S::FailedValidation, count, 0, std::move(text.error()));
    auto written = write_sidecar_atomically(group.sidecar_path, *text, overwrite, *parent);
    if (!written) return make_sidecar_result(group, S::FailedWrite, count, 0, std::move(written.error()));
    if (*written == WriteOutcome::AlreadyExists) return make_sidecar_result(group, S::SkippedExists, count, 0);
    return make_sidecar_result(group, S::Exported, count, 0);
}

// registered_root serves the path checks and is left out of the report.
util::ordered_json target_json(const MediaTarget& target) {
    util::ordered_json out;
    out["library_id"] = target.library_id;
    out["directory_id"] = target.directory_id;
    out["image_id"] = target.image_id;
    out["media_path"] = target.media_path;
    return out;
}

}  // namespace

// Indexed by the enum's value, so the words must keep the order Import, Absorb, Export.
std::string_view operation_word(Wd14Operation operation) {
    static constexpr std::array<std::string_view, 3> kWords{"import", "absorb", "export"};
    return kWords[static_cast<std::size_t>(operation)];
}

std::string_view status_word(Wd14SidecarStatus status) { return info(status).word; }

// Compares the path as the report shows it, so within a rank a path in the unix-bytes form comes
// after those that begin with a slash.
void sort_sidecar_results(std::vector<Wd14SidecarResult>& results) {
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        const int ra = info(a.status).rank, rb = info(b.status).rank;
        if (ra != rb) return ra < rb;
        return a.sidecar_path < b.sidecar_path;
    });
}

// The refusals come before the lock, so a bad request is answered without waiting for a running
// operation. The limit on directories counts repeats too: one directory sent 101 times is refused.
util::ApiResult<Wd14Report> run_wd14_operation(const db::LibraryRegistry& libraries, Wd14Operation operation,
                                               Wd14Request request, const CaseProbe& probe) {
    if (request.directories.empty())
        return std::unexpected(ApiError::bad_request("Select at least one registered directory"));
    if (request.directories.size() > kMaxSelections)
        return std::unexpected(
            ApiError::bad_request(fmt::format("At most {} directories may be processed at once", kMaxSelections)));
    if (request.overwrite && operation != Wd14Operation::Export)
        return std::unexpected(ApiError::bad_request("overwrite is only valid for export"));

    // Held until the report is returned, so no other operation of this process changes files
    // between the plan and its execution.
    std::lock_guard lock(wd14_operation_lock);
    // Keeps the first of equal selections, in request order. The entries are moved out, so
    // request.directories must not be read after this loop.
    std::vector<DirectorySelection> distinct;
    for (auto& selection : request.directories)
        if (std::find(distinct.begin(), distinct.end(), selection) == distinct.end())
            distinct.push_back(std::move(selection));

    TRY(plan, collect_sidecar_groups(libraries, distinct, probe));

    Wd14Report report{operation, {}, {}};
    report.summary.directories = distinct.size();
    report.summary.media_candidates = plan.media_candidates;
    // One budget for the run: import groups take it by reference, so it is not renewed from group
    // to group.
    std::uint64_t budget = kRecountQueryBudget;
    // Frees each group once it is handled. The erase ends the group reference, which the result
    // outlives through its own copies.
    for (auto node = plan.groups.begin(); node != plan.groups.end(); node = plan.groups.erase(node)) {
        const auto& group = node->second;
        Wd14SidecarResult result = [&] {
            // One media that failed validation fails its whole group, before the sidecar is
            // opened.
            if (!group.errors.empty())
                return make_sidecar_result(group, Wd14SidecarStatus::FailedValidation, 0, 0,
                                           fmt::format("{}", fmt::join(group.errors, "; ")));
            switch (operation) {
                case Wd14Operation::Import:
                    return import_sidecar_group(libraries, group, false, budget);
                case Wd14Operation::Absorb:
                    return import_sidecar_group(libraries, group, true, budget);
                case Wd14Operation::Export:
                    break;
            }
            return export_sidecar_group(libraries, group, request.overwrite);
        }();
        // Must come before the move, which leaves the result's contents unspecified.
        count_result(report.summary, result);
        report.results.push_back(std::move(result));
    }
    sort_sidecar_results(report.results);
    return report;
}

util::ordered_json report_json(const Wd14Report& report) {
    const auto& s = report.summary;
    util::ordered_json summary;
    summary["directories"] = s.directories;
    summary["media_candidates"] = s.media_candidates;
    summary["sidecars_found"] = s.sidecars_found;
    summary["sidecars_succeeded"] = s.sidecars_succeeded;
    summary["sidecars_skipped"] = s.sidecars_skipped;
    summary["sidecars_failed"] = s.sidecars_failed;
    summary["tags_parsed"] = s.tags_parsed;
    summary["tags_added"] = s.tags_added;
    summary["sidecars_written"] = s.sidecars_written;
    summary["sidecars_removed"] = s.sidecars_removed;
    auto results = util::ordered_json::array();
    for (const auto& r : report.results) {
        util::ordered_json item;
        item["sidecar_path"] = r.sidecar_path;
        auto targets = util::ordered_json::array();
        for (const auto& t : r.targets) targets.push_back(target_json(t));
        item["targets"] = std::move(targets);
        item["status"] = status_word(r.status);
        item["tags_parsed"] = r.tags_parsed;
        item["tags_added"] = r.tags_added;
        item["error"] = r.error ? util::ordered_json(*r.error) : util::ordered_json(nullptr);
        results.push_back(std::move(item));
    }
    util::ordered_json out;
    out["operation"] = operation_word(report.operation);
    out["summary"] = std::move(summary);
    out["results"] = std::move(results);
    return out;
}

}  // namespace mirrowdale::services::wd14_sidecar
