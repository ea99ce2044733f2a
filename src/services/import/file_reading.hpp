#pragma once
// What an import reads from a file, apart from any database: the file's metadata, its content
// hash with whether its first bytes are a media format's, and what the row of a new image of it
// holds (the size in pixels; in full mode also the video probe and the sample hash).
//
// Each part is read once: when the import first needs it, or all of them beforehand by
// `read_ahead`. A scan reads the files of its coming batches that way on several threads while
// its one writer records the batch before, in walk order; an import that finds the file unchanged
// in the database asks for nothing beyond the metadata, and reads nothing more. The metadata is
// read before the content, so a recorded time and size are never newer than the bytes hashed.
//
// A reading touches no database and nothing shared: one reading is used by one thread at a time,
// different readings on different threads at once. Everything blocks.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "services/import/known_files.hpp"
#include "services/media/media_probe.hpp"
#include "util/time.hpp"

namespace mirrowdale::services {

// The metadata an import records of a file, following links.
struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
    std::optional<std::string> modified;  // file_time_text of the modification time
    FileStamp stamp;
    std::optional<std::string> created;  // of the birth time, when the file system keeps one
};

// The statx fields `file_facts` reads.
inline constexpr unsigned kFileFactsMask = STATX_BASIC_STATS | STATX_BTIME;
FileFacts file_facts(const struct statx& st);

// What the row of a new image holds, worked out before any write.
struct NewImage {
    std::string extension;  // lower-cased, or empty
    std::string filename;
    std::string original_filename;
    std::string import_source;
    std::optional<std::string> perceptual_hash;
    std::optional<std::int64_t> width, height;
    std::optional<double> duration;
    std::uint64_t size = 0;
    std::string created_at;
    std::optional<std::string> file_created_at;
    std::optional<std::string> file_modified_at;
    // Why the picture's size could not be read, for the log line of the import that records it.
    std::optional<std::string> unread_header;
};

// The content of a file as an import tells it apart.
struct FileContent {
    std::expected<std::string, std::string> hash;  // the content hash, or the read's error text
    bool media = false;                            // its first bytes are a supported format's
};

class FileReading {
public:
    // `path` is used exactly as given for every read, and is what the import records.
    explicit FileReading(std::string path);
    // With the metadata already read: `st` holds at least the fields of kFileFactsMask.
    FileReading(std::string path, const struct statx& st);

    const std::string& path() const { return path_; }

    // Nothing when the file cannot be read.
    const std::optional<FileFacts>& facts();
    const FileContent& content();
    // The row of a new image of the content (whose hash names its stored file). Errors: "Stat
    // error: {}" for a file whose metadata cannot be read.
    const std::expected<NewImage, std::string>& new_image(MediaTools& tools, const util::Clock& clock, bool fast);
    // Forgets the first bytes the content read kept for the size in the header.
    void drop_head() { std::string().swap(head_); }

    // Reads everything an import of a new file needs, keeping what fails as its answer.
    void read_ahead(MediaTools& tools, const util::Clock& clock, bool fast);

private:
    std::string path_;
    bool facts_read_ = false;
    int facts_errno_ = 0;
    std::optional<FileFacts> facts_;
    std::optional<FileContent> content_;
    std::string head_;
    std::optional<std::expected<NewImage, std::string>> image_;
};

}  // namespace mirrowdale::services
