#pragma once
// What a directory database records about the files of one folder, read in one pass: for each
// file name, its image and the modification time and size stored at its import. A rescan compares
// a folder's listing against it in memory, so that a file whose metadata still matches costs its
// stat alone; whatever does not match (or is not known) goes through `import_file`, which decides
// from the database itself.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "db/connection.hpp"
#include "db/library.hpp"

namespace mirrowdale::services {

// The facts of a file that tell whether it changed since it was imported: the modification time
// in nanoseconds since 1970 (nothing for an earlier or unreadable time) and the size in bytes.
struct FileStamp {
    std::optional<std::int64_t> modified;
    std::uint64_t size = 0;
};

// The stamp of a file's metadata.
FileStamp file_stamp(const struct statx& st);
// The stamp of a regular file, following links; nothing when it cannot be read or is no regular file.
std::optional<FileStamp> read_file_stamp(const std::string& path);

// What was stored for a path at its import.
struct KnownFile {
    std::int64_t image_id = 0;
    std::optional<std::int64_t> modified;  // nanoseconds since 1970 of the stored modification time
    std::optional<std::int64_t> size;
};

// True when a file reading `now` is the known file unchanged: the same modification time and,
// where a size is stored, the same size. A stored time without a fraction matches to the second:
// libraries written before kept whole seconds only, and their files must not all look changed.
bool unchanged_since_import(const KnownFile& known, const FileStamp& now);

// The stored modification time text (either form of util::parse_image_time) in nanoseconds since
// 1970; nothing for any other text.
std::optional<std::int64_t> stored_time_nanos(std::string_view text);

class KnownFolder {
public:
    // The records of the files directly inside `folder` (the path text as the scan writes it, with
    // or without a trailing "/"), read on one connection in one read transaction; files of its
    // subfolders are passed over. Errors: the directory database's opening error, "Connection
    // pool error: {}", "Database error: {}".
    static std::expected<KnownFolder, std::string> read(const db::Library& library, std::int64_t directory_id,
                                                        std::string_view folder);
    static db::Result<KnownFolder> read(db::Connection& connection, std::string_view folder);

    // The record of the file at `path`, which must lie directly in the folder; nothing otherwise.
    const KnownFile* find(std::string_view path) const;
    std::size_t size() const { return files_.size(); }

private:
    // A folder holds thousands of files: their names share one text rather than one allocation
    // each, and are found by a binary search.
    struct Entry {
        std::size_t offset;  // of the name in names_
        std::size_t length;
        KnownFile file;
    };
    std::string_view name_of(const Entry& entry) const {
        return std::string_view(names_).substr(entry.offset, entry.length);
    }

    std::string prefix_;  // the folder's text ending in "/"
    std::string names_;
    std::vector<Entry> files_;  // in byte order of their names
};

}  // namespace mirrowdale::services
