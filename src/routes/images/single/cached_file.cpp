#include "routes/images/single/cached_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "routes/images/single/small_file_cache.hpp"
#include "server/media_headers.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::images {

namespace {

std::string io_error(int error) { return fmt::format("IO error: {} (os error {})", std::strerror(error), error); }

// Reads the whole of a small open file; the error number on failure. A file that shrank since it
// was measured yields what it still holds, so the length sent is always the length read.
std::expected<std::string, int> read_whole(int fd, std::uint64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// The body: a small file read at once, so that the answer leaves in one write from memory, and
// kept for the next answers; a larger one as a region of the open file, streamed by the
// connection.
util::ApiResult<http::Body> open_body(const std::string& path) {
    // Read before the file: a copy counts as settled only by the clock of before its bytes.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(util::ApiError::internal(io_error(errno)));
    auto file = std::make_shared<http::OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(util::ApiError::internal(io_error(errno)));
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kWholeReadLimit) return http::FileRegion{std::move(file), 0, size};
    auto bytes = read_whole(fd, size);
    if (!bytes) return std::unexpected(util::ApiError::internal(io_error(bytes.error())));
    // A write after the status was read changes the file's times, so the copy, kept under the
    // status of before the read, is never handed out for anything but these bytes.
    auto kept = std::make_shared<const std::string>(std::move(*bytes));
    SmallFileCache::generated_files().keep(path, FileIdentity::of(st), kept, now);
    return http::SharedBytes{std::move(kept)};
}

// The status and headers every answer of a generated file carries, whatever its body.
http::Response file_answer(http::Body body, std::string_view content_type, bool hash_confirmed) {
    http::Response response;
    response.body = std::move(body);
    response.status = 200;
    response.headers.set("content-type", std::string(content_type));
    response.headers.set("cache-control",
                         hash_confirmed ? std::string(kImmutableCacheControl) : std::string("no-store"));
    server::add_media_headers(response);
    return response;
}

}  // namespace

util::ApiResult<http::Response> cached_file_response(const std::filesystem::path& path, std::string_view content_type,
                                                     bool hash_confirmed) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(util::ApiError::not_found("File not found"));
    return cached_file_response(path, st, content_type, hash_confirmed);
}

util::ApiResult<http::Response> cached_file_response(const std::filesystem::path& path, const struct stat& status,
                                                     std::string_view content_type, bool hash_confirmed) {
    return cached_file_response(path.native(), status, content_type, hash_confirmed);
}

util::ApiResult<http::Response> cached_file_response(const std::string& path, const struct stat& status,
                                                     std::string_view content_type, bool hash_confirmed) {
    http::Body body;
    if (auto copy = SmallFileCache::generated_files().find(path, FileIdentity::of(status))) {
        body = http::SharedBytes{std::move(copy)};
    } else {
        TRY(opened, open_body(path));
        body = std::move(opened);
    }
    return file_answer(std::move(body), content_type, hash_confirmed);
}

boost::asio::awaitable<util::ApiResult<http::Response>> serve_cached_file(std::filesystem::path path,
                                                                          std::string_view content_type,
                                                                          bool hash_confirmed) {
    auto work = [path = std::move(path), content_type, hash_confirmed]() {
        return cached_file_response(path, content_type, hash_confirmed);
    };
    CO_TRY_WITH(served, co_await util::blocking(std::move(work)), util::ApiError::internal);
    co_return std::move(served);
}

}  // namespace mirrowdale::routes::images
