#pragma once
// Importing one file into the database of one watched directory: the one way media enters a
// library. Files are never copied or moved; each is recorded by its path (a row of `image_files`)
// and by its content hash (a row of `images`), so one content under several paths is one image
// with several file references.
//
// What an import promises:
// - An unchanged known path costs one metadata read and two indexed lookups; nothing is read from
//   the file and nothing is written.
// - Before a path is attached to an existing image of the same content hash, the two files are
//   compared by a hash of their whole content. A file that only shares the sampled blocks becomes
//   an image of its own keyed by the hash of its whole content (or joins the image of that key),
//   so its thumbnail, preview frames and failure marks are never another picture's; images
//   already stored keep their keys. Only when its whole content cannot be read is it refused
//   with "content hash collision", and nothing is written.
// - Thumbnails, preview frames and failure marks are named by the key across the whole library,
//   so a file that starts a key its directory does not hold yet is first compared the same way
//   with the files other directories (and the main database) record under it: it shares their
//   key only when it holds their bytes, and goes under its whole-content key otherwise.
// - When the content of a file that is its image's only reference changes to content that no
//   other image holds, the image is updated in place: it keeps its id, favourite, rating, manual
//   tags, collections and watch history; the tagger's tags, which described the earlier picture,
//   are cleared and the outcome asks for the image to be tagged again. A thumbnail that could not
//   be made of its content before is tried again.
// - When it changes to content another image of the directory holds, the file becomes a further
//   file of that image (one content is one image), and what the user gave the file's old image
//   goes with it: the favourite mark, the stricter rating, the manual tags and, in the main
//   library given, its collections and watch history.
// - Every insert and delete of one import runs in one transaction on the directory database, so a
//   failure leaves the database as it was before the import.
// - `created_at`, `file_created_at` and `file_modified_at` hold RFC 3339 texts in UTC with a
//   fraction only where the time has one ("2026-12-15T03:25:18.120+00:00", util::to_image_time);
//   libraries written before hold SQLite's datetime form until their directory database is
//   migrated, and the readers here take both.
//
// Everything blocks (file reads, hashing, SQLite, ffprobe and thumbnail work, retry sleeps): call
// it on threads that may block, never on an async worker.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/import/file_reading.hpp"
#include "services/media/media_probe.hpp"
#include "util/time.hpp"

namespace mirrowdale::services {

enum class ImportStatus { Imported, Duplicate, Error };

// "imported", "duplicate" or "error".
std::string_view import_status_text(ImportStatus status);

// The answer of an import that ran to its end (errors that stop it are the error value instead).
struct ImportOutcome {
    ImportStatus status = ImportStatus::Error;
    std::optional<std::int64_t> image_id;      // the image the path now refers to
    std::optional<std::int64_t> directory_id;  // always the directory the caller named
    std::optional<std::string> filename;       // the stored name "{hash16}.{ext}" of a recorded file
    std::optional<std::string> message;        // a fixed explanation; none for a plain import
    // The tagger's tags of the image were cleared (its content changed): it wants tagging again.
    bool retag = false;
};

// {"directory_id", "filename", "image_id", "message", "status"}, absent members as null.
nlohmann::json import_outcome_json(const ImportOutcome& outcome);

// Fixed messages of the outcomes, for callers that tell them apart.
namespace import_messages {
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kNotAFile = "Not a file";
inline constexpr std::string_view kNotMedia = "The file's content is not a supported picture or video";
inline constexpr std::string_view kAlreadyImported = "Path already imported";
inline constexpr std::string_view kDuplicateAdded = "Duplicate file (added new path reference)";
inline constexpr std::string_view kDuplicateRace = "Duplicate file (race condition resolved)";
inline constexpr std::string_view kContentUpdated = "File content changed (image updated in place)";
inline constexpr std::string_view kHashCollision = "content hash collision";
}  // namespace import_messages

// What an import needs besides the file: where events go, the media tools for probes and
// thumbnails, and the clock that stamps `created_at`.
struct ImportContext {
    EventBus& events;
    MediaTools& tools = media_tools();
    const util::Clock& clock = util::real_clock();
    // The library whose main database holds collections and watch history (the primary); without
    // it, those links of an image that a changed file leaves are not carried to its new image.
    const db::Library* main_library = nullptr;
};

// Imports `path` (used exactly as given, for every file access and as `original_path`) into the
// database of `directory_id` of `library`. `fast` leaves out the video probe, the sample hash and
// the thumbnail, which the completion of fast imports fills in later. The extension is not checked
// (callers filter with is_supported_media_file), nor that the path lies inside the directory; the
// content must start as a picture or video format does, or the file is refused with `kNotMedia`
// and nothing is written (an empty file, text under a media name, a file not written yet).
// Errors: the directory database's own opening error, "Connection pool error: {}",
// "Hash error: {}", "Stat error: {}", "Database error: {}", "Hash lookup after conflict: {}".
std::expected<ImportOutcome, std::string> import_file(const ImportContext& context, const db::Library& library,
                                                      const std::string& path, std::int64_t directory_id,
                                                      bool fast);

// Imports the files at `paths` of one directory in order, each as `import_file` would, with the
// writes of all of them in one transaction of the directory database (each file's in a savepoint
// of its own, so one file's failure leaves the others' writes in place). Thumbnails of full mode,
// events and the change of the directory's image count follow the commit; a commit that fails
// rolls back the whole batch, answers its error for every file that reached the writes and
// announces nothing. One answer per path, in the order of `paths`.
std::vector<std::expected<ImportOutcome, std::string>> import_files(const ImportContext& context,
                                                                    const db::Library& library,
                                                                    std::span<const std::string> paths,
                                                                    std::int64_t directory_id, bool fast);
// As above, with what the caller has read of each file already (the whole of it, read ahead on
// other threads, or the metadata alone); the import reads the rest as it needs it.
std::vector<std::expected<ImportOutcome, std::string>> import_files(const ImportContext& context,
                                                                    const db::Library& library,
                                                                    std::span<FileReading> files,
                                                                    std::int64_t directory_id, bool fast);

// Folds the log of the directory's database into the database as far as no reader holds it back.
// Batches leave more of it than single imports do (they fold it in less often): a caller that
// imported many batches in a row folds the rest in, rather than the next writer. Failures are
// passed over; SQLite folds the log in itself later.
void fold_directory_log(const db::Library& library, std::int64_t directory_id);

// Runs one write up to three times while SQLite answers busy or locked, sleeping 100 ms and then
// 200 ms between attempts with a Warn line naming `label`; other errors are answered at once.
// `write` runs on `connection`, whose last result code tells a busy database from other failures.
db::Result<void> with_busy_retry(db::Connection& connection, std::string_view label,
                                 const std::function<db::Result<void>()>& write);

// The text stored in the file time columns of `images` (util::to_file_time): RFC 3339 in UTC, or
// nothing for a time before 1970.
std::optional<std::string> file_time_text(util::SystemTime time);

// The thumbnail file of a content hash in a library: root/thumbnails/{hash16}.webp.
std::filesystem::path thumbnail_path(const db::Library& library, std::string_view file_hash);

}  // namespace mirrowdale::services
