#include "services/import/known_files.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "db/transaction.hpp"
#include "services/import/directory_connection.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::services {
namespace {
constexpr std::int64_t kStampNanosPerSecond = 1'000'000'000;
}  // namespace

FileStamp file_stamp(const struct statx& st) {
    FileStamp stamp;
    stamp.size = st.stx_size;
    // A time before 1970 is not stored, so it never matches.
    if ((st.stx_mask & STATX_MTIME) && st.stx_mtime.tv_sec >= 0)
        stamp.modified = st.stx_mtime.tv_sec * kStampNanosPerSecond + st.stx_mtime.tv_nsec;
    return stamp;
}

std::optional<FileStamp> read_file_stamp(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_TYPE | STATX_MTIME | STATX_SIZE, &st) != 0 ||
        !S_ISREG(st.stx_mode))
        return std::nullopt;
    return file_stamp(st);
}

bool unchanged_since_import(const KnownFile& known, const FileStamp& now) {
    if (!known.modified || !now.modified) return false;
    const bool whole_seconds = *known.modified % kStampNanosPerSecond == 0;
    const bool same_time = whole_seconds
                               ? *known.modified / kStampNanosPerSecond == *now.modified / kStampNanosPerSecond
                               : *known.modified == *now.modified;
    return same_time && (!known.size || static_cast<std::uint64_t>(*known.size) == now.size);
}

std::optional<std::int64_t> stored_time_nanos(std::string_view text) {
    auto time = util::parse_image_time(text);
    if (!time) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time->time_since_epoch()).count();
}

namespace {

// The paths of one folder form one range of the unique path index: those that start with the
// folder's text and its "/", up to the same text ending in "0" (the character after "/"). The rows
// of a subfolder lie inside that range too; each such run is stepped over with one new seek.
constexpr std::string_view kFolderRows =
    "SELECT f.original_path, f.image_id, i.file_modified_at, i.file_size FROM image_files f "
    "JOIN images i ON i.id = f.image_id WHERE f.original_path >= ?1 AND f.original_path < ?2 "
    "ORDER BY f.original_path";

std::string range_end(std::string_view prefix_with_slash) {
    std::string end(prefix_with_slash);
    end.back() = '/' + 1;
    return end;
}

}  // namespace

db::Result<KnownFolder> KnownFolder::read(db::Connection& connection, std::string_view folder) {
    KnownFolder known;
    known.prefix_ = std::string(folder);
    if (known.prefix_.empty() || known.prefix_.back() != '/') known.prefix_ += '/';
    const std::string end = range_end(known.prefix_);

    // One read transaction for every seek, rolled back on an early return.
    TRY(read, db::Transaction::begin_read(connection));
    TRY(statement, connection.prepare(kFolderRows));
    std::string from = known.prefix_;
    for (bool more = true; more;) {
        more = false;
        statement.reset();
        TRY_OK(db::bind_all(statement, from, end));
        for (;;) {
            TRY(row, statement.step());
            if (!row) break;
            std::string_view name = statement.column_text(0).substr(known.prefix_.size());
            if (auto slash = name.find('/'); slash != std::string_view::npos) {
                // A file of a subfolder: seek past the whole subfolder.
                from = known.prefix_ + std::string(name.substr(0, slash)) + static_cast<char>('/' + 1);
                more = true;
                break;
            }
            Entry entry{known.names_.size(), name.size(), {}};
            known.names_.append(name);
            entry.file.image_id = statement.column_int64(1);
            if (!statement.column_is_null(2)) entry.file.modified = stored_time_nanos(statement.column_text(2));
            if (!statement.column_is_null(3)) entry.file.size = statement.column_int64(3);
            known.files_.push_back(entry);
        }
    }
    statement.reset();
    // The rows come in path order, which is the names' order; a database with another collation
    // for the path would not promise it.
    auto by_name = [&](const Entry& a, const Entry& b) { return known.name_of(a) < known.name_of(b); };
    if (!std::is_sorted(known.files_.begin(), known.files_.end(), by_name))
        std::sort(known.files_.begin(), known.files_.end(), by_name);
    (void)read.commit();
    return known;
}

std::expected<KnownFolder, std::string> KnownFolder::read(const db::Library& library, std::int64_t directory_id,
                                                          std::string_view folder) {
    TRY(opened, open_directory(library, directory_id));
    TRY_DB(known, read(opened.conn.get(), folder));
    return known;
}

const KnownFile* KnownFolder::find(std::string_view path) const {
    if (!path.starts_with(prefix_)) return nullptr;
    auto name = path.substr(prefix_.size());
    if (name.empty() || name.find('/') != std::string_view::npos) return nullptr;
    auto found = std::lower_bound(files_.begin(), files_.end(), name,
                                  [&](const Entry& entry, std::string_view wanted) { return name_of(entry) < wanted; });
    return found != files_.end() && name_of(*found) == name ? &found->file : nullptr;
}

}  // namespace mirrowdale::services
