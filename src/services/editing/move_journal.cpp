/*
 * Writes a small JSON record of a file move to disk and, when a record is left over, uses it to
 * settle that move. `record_move_intent` turns a `MoveIntent` into text and `read_move_intent`
 * turns it back, so the two must agree on the keys. The sweep lists the journal folder and hands
 * each readable record to `settle_move`, which compares the recorded old paths with those the
 * image's rows name. From that it finishes the carry, puts files back, or finds nothing to do. A
 * record is removed only once its move is settled or its text proves unreadable; otherwise it
 * stays and the next sweep tries again.
 */
#include "services/editing/move_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/directory_db.hpp"
#include "db/image_records.hpp"
#include "services/editing/image_carry.hpp"
#include "services/editing/pixels.hpp"
#include "services/editing/safe_move.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::editing {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kMoveLogTarget = "mirrowdale_lib::services::editing";

// The result of the unlink is dropped: a file already gone is as good as removed.
void remove_move_file(const fs::path& path) {
    if (!path.empty()) (void)::unlink(path.c_str());
}

// `lstat` does not follow links, so a symbolic link at the path counts as no file and is neither
// compared nor moved.
bool regular_move_file(const std::string& path, struct stat& st) {
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Parsing runs without exceptions and gives a discarded value for torn text, which is no object. A
// missing key or a wrong type throws from `at` or `get` and ends in the same empty answer, on
// which the sweep drops the record.
std::optional<MoveIntent> read_move_intent(const fs::path& record) {
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    try {
        MoveIntent intent;
        if (!j.at("directory_id").is_null()) intent.directory_id = j.at("directory_id").get<std::int64_t>();
        intent.image_id = j.at("image_id").get<std::int64_t>();
        for (const auto& file : j.at("files"))
            intent.files.emplace_back(file.at("from").get<std::string>(), file.at("to").get<std::string>());
        // Unlike `directory_id`, which must be present even if null, this key may be absent.
        if (j.contains("to_directory") && !j.at("to_directory").is_null())
            intent.to_directory = j.at("to_directory").get<std::int64_t>();
        return intent;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The paths the rows of the image name now; none when its database is gone (nothing to follow).
std::expected<std::vector<std::string>, std::string> rows_paths_of(const db::Library& library,
                                                                   const MoveIntent& intent) {
    auto read = [&](db::Connection& conn) -> std::expected<std::vector<std::string>, std::string> {
        auto records = db::image_file_records(conn, intent.image_id);
        if (!records) return std::unexpected(records.error());
        std::vector<std::string> paths;
        for (auto& record : *records) paths.push_back(std::move(record.path));
        return paths;
    };
    if (!intent.directory_id) {
        auto connection = library.pool.get();
        if (!connection) return std::unexpected(connection.error());
        return read(connection->get());
    }
    struct stat st {};
    auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", *intent.directory_id);
    // An empty list is not an error: `settle_move` then finds no old path among the rows and lets
    // the record go, whereas an error keeps it.
    if (::stat(file.c_str(), &st) != 0) return std::vector<std::string>{};
    auto pool = db::get_directory_db(library.directory_dbs, *intent.directory_id);
    if (!pool) return std::unexpected(pool.error());
    auto connection = pool->get();
    if (!connection) return std::unexpected(connection.error());
    return read(connection->get());
}

// Whether `copy` holds the first bytes of `whole` and no more: a copy of it, complete or cut short.
bool copy_cut_from(const std::string& copy, const std::string& whole) {
    struct stat a {
    }, b{};
    if (!regular_move_file(copy, a) || !regular_move_file(whole, b) || a.st_size > b.st_size) return false;
    // Two names of one inode hold equal bytes but are not a copy and its source, so neither is
    // taken for a leftover.
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return false;
    std::ifstream left(copy, std::ios::binary), right(whole, std::ios::binary);
    char x[65536], y[65536];
    for (;;) {
        left.read(x, sizeof x);
        const auto n = left.gcount();
        // Reached once the copy is used up. With a copy of 100000 bytes, the reads give 65536,
        // 34464 and then 0 with the end flag set, so the answer is true. A read error also gives 0
        // but without that flag, and the copy is kept.
        if (n == 0) return left.eof();
        right.read(y, n);
        if (right.gcount() != n || !std::equal(x, x + n, y)) return false;
    }
}

// Puts one file back where its rows name it; whether that file is settled.
bool put_file_back(const std::string& from, const std::string& to, int& returned) {
    struct stat st {};
    const bool old_there = regular_move_file(from, st);
    const bool new_there = regular_move_file(to, st);
    if (old_there) {
        // A copy across file systems that did not reach the unlink of its source.
        if (new_there && copy_cut_from(to, from)) remove_move_file(to);
        // Settled even when the new path holds something different: that file is left alone, and
        // `returned` counts only files really moved back.
        return true;
    }
    if (!new_there) return false;  // neither is reachable: its drive may be away
    if (!move_without_overwrite(to, from)) return false;
    ++returned;
    return true;
}

// The image of the target directory that a carried file's new path belongs to: the carry's first
// step landed. Nothing when it did not, or when the target cannot tell.
std::optional<std::int64_t> carried_image(const db::Library& library, const MoveIntent& intent) {
    // A carry runs between two directory databases, so a move without both ids cannot have one to
    // finish.
    if (!intent.directory_id || !intent.to_directory) return std::nullopt;
    struct stat st {};
    auto file = library.directory_dbs.directories_folder() / fmt::format("{}.db", *intent.to_directory);
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    auto pool = db::get_directory_db(library.directory_dbs, *intent.to_directory);
    if (!pool) return std::nullopt;
    auto connection = pool->get();
    if (!connection) return std::nullopt;
    for (const auto& [from, to] : intent.files) {
        // A file that stays where it was says nothing about which database the image has reached.
        if (from == to) continue;
        auto image = db::image_of_file_path(connection->get(), to);
        if (image && *image) return **image;
    }
    return std::nullopt;
}

// Whether the record is settled (and may go).
bool settle_move(const db::Library& library, const MoveIntent& intent, int& returned) {
    auto paths = rows_paths_of(library, intent);
    if (!paths) {
        util::log::warn(kMoveLogTarget, "The interrupted move of image {} waits: its records cannot be read: {}",
                        intent.image_id, paths.error());
        return false;
    }
    const bool old_rows_stand = std::any_of(intent.files.begin(), intent.files.end(), [&](const auto& file) {
        return std::find(paths->begin(), paths->end(), file.first) != paths->end();
    });
    // This comes before any file is put back: once the target's rows name the new paths, moving
    // the files away would leave those rows pointing at nothing. If finishing fails, the files
    // stay put for the same reason.
    if (old_rows_stand) {
        if (auto carried = carried_image(library, intent)) {
            auto finished = finish_carry(
                library, {*intent.directory_id, intent.image_id, *intent.to_directory, intent.files}, *carried);
            if (finished) return true;
            util::log::warn(kMoveLogTarget, "The interrupted move of image {} waits: {}", intent.image_id,
                            finished.error());
            return false;
        }
    }
    // One failure does not stop the loop. With three files of which one cannot be reached, two go
    // back and the record stays; on the next sweep those two are found at their old paths and
    // count as settled at once.
    bool settled = true;
    for (const auto& [from, to] : intent.files) {
        if (from == to || std::find(paths->begin(), paths->end(), from) == paths->end()) continue;
        if (!put_file_back(from, to, returned)) settled = false;
    }
    return settled;
}

}  // namespace

fs::path move_journal_folder(const db::Library& library) { return library.root / "moves_in_progress"; }

// Absent ids are written as null. With `replacing` set, the new text takes the old record's place
// by a rename, so an error leaves the old record standing.
std::expected<fs::path, std::string> record_move_intent(const db::Library& library, const MoveIntent& intent,
                                                        const fs::path& replacing) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& [from, to] : intent.files) files.push_back({{"from", from}, {"to", to}});
    nlohmann::json j{{"directory_id", intent.directory_id ? nlohmann::json(*intent.directory_id) : nlohmann::json()},
                     {"image_id", intent.image_id},
                     {"files", std::move(files)},
                     {"to_directory", intent.to_directory ? nlohmann::json(*intent.to_directory) : nlohmann::json()}};
    return publish_journal_record(move_journal_folder(library), j.dump(), replacing, "move");
}

// An empty path is accepted, for a caller that holds no record. The folder is synced so that the
// removal survives a power loss and the record does not come back.
void forget_move_intent(const fs::path& record) {
    if (record.empty()) return;
    remove_move_file(record);
    sync_folder(record.parent_path());
}

MoveSweepSummary sweep_interrupted_moves(const db::Library& library) {
    MoveSweepSummary summary;
    auto folder = move_journal_folder(library);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return summary;
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with(".")) {
            remove_move_file(entry.path());  // a record that was never published
            continue;
        }
        if (entry.path().extension() == ".json") records.push_back(entry.path());
    }
    for (const auto& record : records) {
        // Counts unreadable records too. Of three records, one unreadable, one settled and one
        // waiting, the summary says 3 records and 1 kept.
        ++summary.records;
        auto intent = read_move_intent(record);
        if (!intent) {
            util::log::warn(kMoveLogTarget, "Unreadable move record {} was removed", record.string());
            remove_move_file(record);
            continue;
        }
        if (!settle_move(library, *intent, summary.put_back)) {
            ++summary.kept;
            continue;
        }
        remove_move_file(record);
    }
    // One sync covers all the removals above.
    sync_folder(folder);
    if (summary.records > 0)
        util::log::info(kMoveLogTarget, "Settled {} interrupted move(s): {} file(s) put back, {} left for later",
                        summary.records, summary.put_back, summary.kept);
    return summary;
}

}  // namespace mirrowdale::services::editing
