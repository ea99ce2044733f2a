/*
 * Works out, on demand and at most once each, the metadata, the content hash and the new-image row
 * of one file, and keeps a failure as the answer just as it keeps a result. The hash read also
 * fills `head_`, which the format test and the header size then use, so a common picture is not
 * opened again for its size. Once `head_` is dropped the kept answers stay, but a row described
 * afterwards has to get its size from the image decoder.
 */
#include "services/import/file_reading.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "services/import/header_size.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/media_files.hpp"
#include "services/media/media_signature.hpp"
#include "services/media/path_text.hpp"

namespace mirrowdale::services {
namespace {

// Both parts are added before the cast to the clock's own tick, which also suits times before
// 1970: -1 s with 750,000,000 ns is a quarter of a second before the epoch.
util::SystemTime statx_time(std::int64_t seconds, std::uint32_t nanos) {
    return util::SystemTime(std::chrono::duration_cast<util::SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                                   std::chrono::nanoseconds(nanos)));
}

// `head` holds the file's first bytes when they were read, for a size read without a further
// read of the file.
NewImage describe_new_image(MediaTools& tools, const util::Clock& clock, const std::string& path,
                            const FileFacts& facts, const std::string& hash, bool fast, std::string_view head) {
    std::filesystem::path fs_path(path);
    NewImage image;
    image.extension = lowercase_extension(fs_path).value_or("");
    image.filename = fmt::format("{}.{}", hash.substr(0, 16), image.extension);
    auto name = last_path_component(fs_path);
    // A name that is not valid UTF-8 is recorded as empty, while the folder below is kept in a
    // lossy text form.
    image.original_filename = name && is_valid_utf8(*name) ? *name : std::string();
    image.import_source = lossy_path_text(fs_path.parent_path().native());
    image.size = facts.size;
    image.file_modified_at = facts.modified;
    // Without a birth time the modification time stands in; with neither, both fields stay empty.
    image.file_created_at = facts.created ? facts.created : facts.modified;
    image.created_at = util::to_image_time(clock.now());

    if (is_video_file(fs_path)) {
        // Fast mode and a failed probe end alike: width, height and duration stay empty, and the
        // video is still described.
        if (!fast) {
            if (auto probe = tools.probe_media_info(fs_path)) {
                // The size the user sees: a phone video stored on its side is recorded upright,
                // like its thumbnail, so that its shape and the orientation filters match.
                image.width = probe->displayed_width();
                image.height = probe->displayed_height();
                image.duration = probe->duration;
            }
        }
    } else {
        // An empty `head` answers nothing here, so the decoder then reads the file itself.
        if (auto quick = header_size(image.extension, head)) {
            image.width = quick->first;
            image.height = quick->second;
        } else if (auto dims = read_image_header(fs_path)) {
            image.width = dims->first;
            image.height = dims->second;
        } else {
            // Recorded all the same (the file is there, and may be mended), without a size; its
            // thumbnail fails and the directory shows it as unavailable.
            image.unread_header = dims.error();
        }
        // Asked for even when the size could not be read, as the two do not depend on each other.
        if (!fast) image.perceptual_hash = sample_file_hash(fs_path);
    }
    return image;
}

}  // namespace

FileFacts file_facts(const struct statx& st) {
    FileFacts facts;
    facts.regular = S_ISREG(st.stx_mode);
    facts.size = st.stx_size;
    facts.stamp = file_stamp(st);
    // The mask tells which times the file system really gave; without the test an absent one would
    // be recorded as 1970.
    if (st.stx_mask & STATX_MTIME)
        facts.modified = util::to_file_time(statx_time(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec));
    if (st.stx_mask & STATX_BTIME)
        facts.created = util::to_file_time(statx_time(st.stx_btime.tv_sec, st.stx_btime.tv_nsec));
    return facts;
}

FileReading::FileReading(std::string path) : path_(std::move(path)) {}

FileReading::FileReading(std::string path, const struct statx& st)
    : path_(std::move(path)), facts_read_(true), facts_(file_facts(st)) {}

const std::optional<FileFacts>& FileReading::facts() {
    if (!facts_read_) {
        // Set before the call so that a failure is remembered too: later calls return the same
        // empty answer without asking the system again.
        facts_read_ = true;
        struct statx st {};
        // Links are followed, so the facts are those of the target. On failure errno is saved at
        // once, before another call can overwrite it, for the text `new_image` builds.
        if (::statx(AT_FDCWD, path_.c_str(), AT_STATX_SYNC_AS_STAT, kFileFactsMask, &st) == 0)
            facts_ = file_facts(st);
        else
            facts_errno_ = errno;
    }
    return facts_;
}

const FileContent& FileReading::content() {
    if (!content_) {
        auto& content = content_.emplace();
        // This call fills `head_`, so the signature test has to come after it.
        content.hash = fast_file_hash(path_, head_);
        content.media = content.hash && detect_media_signature(head_).has_value();
    }
    return *content_;
}

const std::expected<NewImage, std::string>& FileReading::new_image(MediaTools& tools, const util::Clock& clock,
                                                                   bool fast) {
    // The first answer is kept whatever the arguments: a later call with another `fast` still gets
    // the row made by the first.
    if (!image_) {
        const auto& hash = content().hash;
        if (!facts()) {
            image_ = std::unexpected(fmt::format("Stat error: {}", std::strerror(facts_errno_)));
        } else if (!hash) {
            image_ = std::unexpected(fmt::format("Hash error: {}", hash.error()));
        } else {
            image_ = describe_new_image(tools, clock, path_, *facts_, *hash, fast, head_);
        }
    }
    return *image_;
}

void FileReading::read_ahead(MediaTools& tools, const util::Clock& clock, bool fast) {
    // Each test spares the reads after it: a directory is never hashed, and a file of no media
    // format is hashed but not described.
    if (facts() && facts_->regular && content().media) (void)new_image(tools, clock, fast);
    drop_head();
}

}  // namespace mirrowdale::services
