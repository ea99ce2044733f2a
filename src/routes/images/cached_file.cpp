/*
 * Answers with a file from disk as an open handle plus a length, so no file content is read here.
 * The path is checked first, then opened and measured through util::blocking, and that result
 * becomes the response body.
 */
#include "routes/images/cached_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/runtime.hpp"

namespace mirrowdale::routes::images {

namespace {

std::string io_error(int error) { return fmt::format("IO error: {} (os error {})", std::strerror(error), error); }

struct OpenedFile {
    std::shared_ptr<http::OpenFile> file;
    std::uint64_t size = 0;
};

server::ApiResult<OpenedFile> open_for_reading(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(server::ApiError::internal(io_error(errno)));
    auto file = std::make_shared<http::OpenFile>(fd);
    struct stat st {};
    // Measured on the open descriptor, not the path, so the size belongs to the opened file even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return std::unexpected(server::ApiError::internal(io_error(errno)));
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

boost::asio::awaitable<server::ApiResult<http::Response>> serve_cached_file(std::filesystem::path path,
                                                                            std::string_view content_type,
                                                                            bool hash_confirmed) {
    struct stat st {};
    // Any stat failure answers not found; a file that vanishes after this check fails in open and
    // answers internal instead.
    if (::stat(path.c_str(), &st) != 0) co_return std::unexpected(server::ApiError::not_found("File not found"));

    auto work = [path = std::move(path)]() { return open_for_reading(path); };
    auto opened = co_await util::blocking(std::move(work));
    // The outer result tells whether the job itself ran, the inner one whether the open succeeded.
    if (!opened) co_return std::unexpected(server::ApiError::internal(std::move(opened.error())));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));

    http::Response response;
    response.status = 200;
    response.headers.set("content-type", std::string(content_type));
    // Without a confirmed hash, no-store keeps clients from reusing bytes that may not match it.
    response.headers.set("cache-control", hash_confirmed ? std::string(kImmutableCacheControl) : std::string("no-store"));
    auto size = (*opened)->size;
    response.body = http::FileRegion{std::move((*opened)->file), 0, size};
    co_return response;
}

}  // namespace mirrowdale::routes::images
