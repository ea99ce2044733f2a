// POST /api/images/upload: one media file handed over in a multipart form, kept in a watched
// directory of the primary library and imported there.
//
// The upload becomes a lasting file of the library: its bytes go from the received body into a
// hidden temporary file inside the chosen directory's folder (created exclusively, synced), which
// is then renamed to a cleaned, unused name without replacing anything. The import records that
// path, so the image's file record names a file that exists. A failed import removes the file it
// left; nothing else is ever overwritten. The body is streamed to disk by the listener under its
// upload limit and read back from there, never held in memory whole.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "db/directory_db.hpp"
#include "routes/images/single/lookup.hpp"
#include "routes/images/single/single.hpp"
#include "routes/images/single/upload_form.hpp"
#include "routes/prelude.hpp"
#include "services/import/importer.hpp"
#include "services/media/media_files.hpp"
#include "services/media/media_signature.hpp"
#include "services/watch/file_tracker.hpp"
#include "state/task_queue_access.hpp"
#include "util/try.hpp"
#include "util/uuid.hpp"

namespace mirrowdale::routes::images {

namespace {

constexpr std::size_t kMaxStemBytes = 150;
constexpr std::size_t kMaxExtensionBytes = 16;
constexpr int kNumberedNames = 100;

ApiError io_failure(int error) {
    return ApiError::internal(fmt::format("IO error: {} (os error {})", std::strerror(error), error));
}

// Cuts UTF-8 text to at most `limit` bytes without splitting a character.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

struct CleanName {
    std::string stem;
    std::string extension;  // without its dot
};

// The client's file name made safe to create in a watched folder: its last component only,
// without control characters, not hidden, of bounded length; "bin" when it has no extension.
CleanName clean_upload_name(std::string_view client_name) {
    if (auto slash = client_name.find_last_of("/\\"); slash != std::string_view::npos)
        client_name = client_name.substr(slash + 1);
    std::string kept;
    for (unsigned char c : client_name)
        if (c >= 0x20 && c != 0x7F) kept.push_back(static_cast<char>(c));
    if (!services::is_valid_utf8(kept)) {
        for (auto& c : kept)
            if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    auto first = kept.find_first_not_of(". ");
    kept = first == std::string::npos ? std::string() : kept.substr(first);
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();

    CleanName name;
    auto dot = kept.rfind('.');
    if (dot != std::string::npos && dot > 0 && kept.size() - dot - 1 <= kMaxExtensionBytes) {
        name.stem = kept.substr(0, dot);
        name.extension = kept.substr(dot + 1);
    } else {
        name.stem = kept;
    }
    while (!name.stem.empty() && (name.stem.back() == ' ' || name.stem.back() == '.')) name.stem.pop_back();
    name.stem = cut_utf8(std::move(name.stem), kMaxStemBytes);
    if (name.stem.empty()) name.stem = "upload";
    if (name.extension.empty()) name.extension = "bin";
    return name;
}

std::string candidate_name(const CleanName& name, int attempt) {
    if (attempt == 0) return fmt::format("{}.{}", name.stem, name.extension);
    if (attempt <= kNumberedNames) return fmt::format("{} ({}).{}", name.stem, attempt, name.extension);
    return fmt::format("{}-{}.{}", name.stem, util::new_uuid_v4(), name.extension);
}

// Gives the finished temporary file a name that nothing holds yet; never replaces a file.
std::expected<fs::path, int> publish_without_replacing(const fs::path& temp, const fs::path& folder,
                                                       const CleanName& name) {
    for (int attempt = 0; attempt <= kNumberedNames + 1; ++attempt) {
        auto target = folder / candidate_name(name, attempt);
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
        // A file system without the no-replace rename: a hard link fails on an existing name too.
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            return target;
        }
        if (errno != EEXIST) return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Only what the library imports is kept: a supported extension, and content that starts as that
// format. Anything else (a page with script named .svg, a page named .png, an empty file) would be
// served back from the interface's own origin, so it is refused before a byte is stored.
ApiResult<void> check_upload_type(const BodySource& body, const UploadForm::FilePart& part) {
    const auto name = clean_upload_name(part.filename);
    const fs::path stored = fmt::format("upload.{}", name.extension);
    if (!services::expected_media_signature(stored))
        return std::unexpected(ApiError::bad_request(fmt::format(
            "Unsupported file type \".{}\": only the image and video types the library imports can be uploaded",
            name.extension)));
    auto first = body.read(part.offset, static_cast<std::size_t>(std::min<std::uint64_t>(part.length, services::kSignatureBytes)));
    if (!first) return std::unexpected(ApiError::internal(fmt::format("IO error: {}", first.error())));
    if (!services::content_matches_name(stored, *first))
        return std::unexpected(
            ApiError::bad_request(fmt::format("File content is not a .{} file", name.extension)));
    return {};
}

ApiResult<fs::path> store_upload(const BodySource& body, const UploadForm::FilePart& part, const fs::path& folder) {
    auto temp = folder / fmt::format(".mirrowdale-upload-{}.part", util::new_uuid_v4());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(io_failure(errno));
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(error));
    };
    if (auto copied = body.copy_to(fd, part.offset, part.length); !copied) {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(ApiError::internal(fmt::format("IO error: {}", copied.error())));
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(error));
    }
    auto published = publish_without_replacing(temp, folder, clean_upload_name(part.filename));
    if (!published) {
        ::unlink(temp.c_str());
        return std::unexpected(io_failure(published.error()));
    }
    sync_folder(folder);
    return std::move(*published);
}

// The folder of a watched directory of the primary library.
ApiResult<fs::path> directory_folder(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(statement, connection.get().prepare("SELECT path FROM watch_directories WHERE id = ?1"));
    TRY_DB_OK(statement.bind(1, directory_id));
    TRY_DB(row, statement.step());
    if (!row || statement.column_type(0) != SQLITE_TEXT)
        return std::unexpected(ApiError::bad_request(fmt::format("Directory {} does not exist", directory_id)));
    std::error_code ec;
    auto folder = fs::canonical(fs::path(statement.column_string(0)), ec);
    if (ec || !fs::is_directory(folder, ec)) return std::unexpected(ApiError::service_unavailable("Drive is offline"));
    return folder;
}

// Queues automatic tagging of the new image; the queue skips it when an equal tag task already
// waits or runs. Whether it was queued is not the upload's answer: the image is in either way.
void queue_tag_task(const state::AppState& state, std::int64_t directory_id, std::int64_t image_id) {
    using namespace services::task_queue;
    const util::json payload{{"directory_id", directory_id}, {"image_id", image_id}};
    (void)state::enqueue_task(state, TaskType::Tag, payload, priority::kBackground, true, image_id);
}

ApiResult<std::int64_t> choose_directory(const db::Library& library, const UploadForm& form,
                                         const state::DirectoryVisibility& visible) {
    const auto& folder = library.directory_dbs.directories_folder();
    std::optional<std::int64_t> chosen = form.directory_id;
    if (!chosen) {
        // The first directory the client sees whose drive is there; when every drive is away, the
        // first one, which answers that its drive is offline.
        std::optional<std::int64_t> first;
        for (auto id : db::list_directory_db_ids(folder)) {
            if (!visible.admits(id)) continue;
            if (!first) first = id;
            if (!services::directory_is_offline(library, id) && directory_folder(library, id)) {
                chosen = id;
                break;
            }
        }
        if (!chosen) chosen = first;
        if (!chosen) return std::unexpected(ApiError::bad_request("No watch directories configured. Add a directory first."));
    }
    if (!visible.admits(*chosen) || !state::directory_db_exists(folder, *chosen))
        return std::unexpected(ApiError::bad_request(fmt::format("Directory {} does not exist", *chosen)));
    return *chosen;
}

ApiResult<util::json> receive_upload(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer,
                                     const http::RequestBody& received, std::string boundary) {
    auto body = BodySource::of(received);
    if (!body) return std::unexpected(ApiError::internal(fmt::format("IO error: {}", body.error())));
    TRY(form, read_upload_form(*body, boundary));
    if (!form.file) return std::unexpected(ApiError::bad_request("Missing file field"));
    TRY_OK(check_upload_type(*body, *form.file));

    const db::Library& library = *state->libraries->primary();
    TRY(visible, state::client_visible_directories(state, peer, library));
    TRY(directory_id, choose_directory(library, form, visible));
    TRY(folder, directory_folder(library, directory_id));
    TRY(stored, store_upload(*body, *form.file, folder));

    services::ImportContext context{*state->events};
    auto outcome = services::import_file(context, library, stored.string(), directory_id, false);
    if (!outcome || outcome->status == services::ImportStatus::Error) {
        // Nothing refers to the file: it must not linger in the user's folder.
        ::unlink(stored.c_str());
        if (!outcome) return std::unexpected(ApiError::internal(std::move(outcome.error())));
    }
    if (outcome->status == services::ImportStatus::Imported && form.auto_tag && outcome->image_id)
        queue_tag_task(state, directory_id, *outcome->image_id);
    outcome->directory_id = directory_id;
    return services::import_outcome_json(*outcome);
}

asio::awaitable<http::Response> upload_images(http::Request& request, state::AppState& state) {
    auto boundary = multipart_boundary(request.headers.get("content-type").value_or(""));
    if (!boundary) co_return server::plain_refusal(400, "Invalid `boundary` for `multipart/form-data` request");
    if (request.body.over_limit) {
        co_return server::api_error_response(
            ApiError::bad_request("Failed to read file: the upload is larger than the server accepts"));
    }
    auto work = [state, peer = request.peer, &received = request.body, boundary = std::move(*boundary)]() {
        return receive_upload(state, peer, received, boundary);
    };
    co_return server::json_result_response(joined_result(co_await util::blocking(std::move(work))));
}

}  // namespace

void register_upload_routes(server::Router& router) {
    router.post("/api/images/upload", upload_images, server::RouteOptions{.accepts_uploads = true});
}

}  // namespace mirrowdale::routes::images
