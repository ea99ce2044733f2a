/*
 * Gathers one request body within a byte limit, keeping it in memory or spooling it through a
 * buffer to a temporary file. The constructor picks the mode and the limit from the route and the
 * headers. The reader then calls `append` for each piece and `flush` when `wants_flush` says so,
 * and ends with `finish`, which hands over the text or the file.
 */
#include "server/body_sink.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "server/connection.hpp"
#include "server/log_target.hpp"
#include "util/log.hpp"

namespace mirrowdale::server {

namespace {

// A private file for one upload (mode 0600), removed when the request is done with it.
std::pair<int, std::shared_ptr<http::TempFile>> make_upload_file(const std::filesystem::path& dir) {
    std::error_code ec;
    auto base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    std::string pattern = (base / "mirrowdale-upload-XXXXXX").string();
    // `mkostemp` replaces the X's in place, so `pattern` afterwards holds the real path that
    // `TempFile` takes.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return {-1, nullptr};
    return {fd, std::make_shared<http::TempFile>(pattern)};
}

}  // namespace

bool is_multipart(const http::Headers& headers) {
    auto type = headers.get("content-type").value_or("");
    constexpr std::string_view kMultipart = "multipart/form-data";
    // Only the start is compared, since parameters such as the boundary follow the type.
    return type.size() >= kMultipart.size() && http::iequals(type.substr(0, kMultipart.size()), kMultipart);
}

std::uint64_t BodySink::limit_for(const RouteOptions& route, const http::Headers& headers,
                                  const ServerOptions& server) {
    return route.accepts_uploads && is_multipart(headers) ? server.upload_limit : route.body_limit;
}

BodySink::BodySink(const RouteOptions& route, const http::Headers& headers, const ServerOptions& server,
                   BodyAllowance* allowance)
    : limit_(limit_for(route, headers, server)), allowance_(allowance) {
    if (route.accepts_uploads && is_multipart(headers)) {
        auto [fd, temp] = make_upload_file(server.upload_dir);
        if (fd < 0) {
            util::log::error(kLogTarget, "[Server] Cannot create a temporary file for an upload: {}",
                             std::error_code(errno, std::system_category()).message());
            failed_ = true;
        }
        fd_ = fd;
        temp_ = std::move(temp);
    }
}

BodySink::~BodySink() {
    // Still open only if `finish` was not reached, as it sets `fd_` to -1.
    if (fd_ >= 0) ::close(fd_);
}

bool BodySink::append(std::string_view data) {
    if (over_limit_ || failed_) return false;
    // A piece is kept whole or not at all: with a limit of 100 and 90 received, 10 bytes fit and
    // 11 are refused. The limit is tested first, so a body beyond it takes no further allowance.
    if (received_ + data.size() > limit_ || (allowance_ && !allowance_->cover(received_ + data.size()))) {
        over_limit_ = true;
        return false;
    }
    received_ += data.size();
    pending_.append(data);
    return true;
}

bool BodySink::flush() {
    // A body held in memory has nothing to write and must stay in `pending_` for `finish`.
    if (fd_ < 0 || failed_) return !failed_;
    std::string_view rest = pending_;
    while (!rest.empty()) {
        // One write may take only part of the data, so the loop goes on with the rest.
        auto n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            util::log::error(kLogTarget, "[Server] Cannot write an upload to its temporary file: {}",
                             std::error_code(errno, std::system_category()).message());
            failed_ = true;
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    pending_.clear();
    return !failed_;
}

void BodySink::finish(http::RequestBody& out) {
    out.size = received_;
    out.over_limit = over_limit_ || failed_;
    if (fd_ >= 0) {
        flush();
        ::close(fd_);
        fd_ = -1;
        out.spooled = std::move(temp_);
        // Worked out again because the last flush may have failed; the receiver sees a failed file
        // as a body over its limit.
        out.over_limit = over_limit_ || failed_;
    } else {
        out.bytes = std::move(pending_);
    }
}

}  // namespace mirrowdale::server
