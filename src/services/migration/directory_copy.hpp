#pragma once
// The copy of one watched directory's image rows, with their file records and tag links, from its
// own database into the library's main database, and the small look-ups around it.
//
// What it promises: a source database is only read, never created or changed; an image whose
// content (file hash) the main database already holds is not copied again, but its missing file
// records and tag links are added to the existing image; the copy commits in batches, so an
// interrupted copy keeps whole images and a later run finds them by hash.  A batch goes into the
// main database with one statement per table where it can; one that does not go in whole (a row
// refused or passed over) is copied row by row instead, so either way the main database ends the
// same, with the same ids, counts and messages.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/library.hpp"
#include "db/memory_rows.hpp"

namespace mirrowdale::services::migration {

struct DirectoryMigrationResult {
    std::vector<std::string> errors;
    std::uint64_t migrated = 0;  // source rows whose image the main database holds now, in committed batches
                                 // (skipped ones included); a row that failed or was rolled back is not counted
    std::uint64_t skipped = 0;   // rows whose content was already in the main database
};

// The name of a watched directory: `name`, else the last ordinary component of `path` (a
// trailing "/" is not a component), else the whole path.
std::string directory_display_name(std::string_view path, const std::optional<std::string>& name);

// The directory's database pool when its file exists; nothing (and no file made) when it does not.
std::optional<db::Result<db::DbPool>> existing_directory_db(const db::Library& library, std::int64_t directory_id);

// Image rows over the existing databases of `ids` (an id listed twice counts twice); a database
// that cannot be read adds 0.
std::uint64_t count_source_images(const db::Library& library, const std::vector<std::int64_t>& ids);

// The memory a copy reads its directory into, handed from one directory's copy to the next within
// a run.  Memory that a process has not touched yet costs a page fault per page on first use,
// which for the whole of a directory costs more than reading it; kept, it is filled again in
// place and given back when the run ends.  One copy at a time may use it.
class CopyBuffers {
public:
    CopyBuffers();
    ~CopyBuffers();
    CopyBuffers(const CopyBuffers&) = delete;
    CopyBuffers& operator=(const CopyBuffers&) = delete;

    struct Storage {
        using Entry = std::pair<std::int64_t, std::uint32_t>;
        std::vector<std::unique_ptr<char[]>> text_blocks;
        std::vector<db::MemoryValue> images, files, tags;
        std::vector<Entry> file_index, tag_index;
        std::vector<std::span<const db::MemoryValue>> rows;
    };
    Storage& storage() { return *storage_; }

private:
    std::unique_ptr<Storage> storage_;
};

// Copies directory `id`.  `stop_requested` is asked between batches; when it answers true the copy
// ends there, keeping what it committed.  `buffers`, when given, lends the memory for the read.
DirectoryMigrationResult migrate_directory(const db::Library& library, std::string_view name, std::int64_t id,
                                           const std::function<bool()>& stop_requested = {},
                                           CopyBuffers* buffers = nullptr);

// Rows of one directory database that the main database does not hold: images whose hash it
// lacks, file records whose path it lacks, and tag links its image of the same hash lacks (links
// of a missing image count as missing).
struct MissingRows {
    std::int64_t images = 0;
    std::int64_t files = 0;
    std::int64_t tags = 0;
    bool none() const { return images == 0 && files == 0 && tags == 0; }
};
db::Result<MissingRows> missing_from_main(db::Connection& main, db::Connection& directory);

}  // namespace mirrowdale::services::migration
