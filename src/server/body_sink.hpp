#pragma once
// Collects a request body as it arrives: in memory up to the route's limit, or, for a multipart
// upload to a route that takes uploads, in a temporary file up to the server's upload limit.
// Past the limit further data is dropped and the body is flagged, so the reader that wants it
// can answer 413 while the connection stays usable for the answer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "server/listener.hpp"
#include "server/route_table.hpp"

namespace mirrowdale::server {

class BodyAllowance;

class BodySink {
public:
    // `allowance`, when given, must hold every byte kept: a body it cannot cover is over its limit.
    BodySink(const RouteOptions& route, const http::Headers& headers, const ServerOptions& server,
             BodyAllowance* allowance = nullptr);
    ~BodySink();

    // The largest body a request with these head fields may send to the route.
    static std::uint64_t limit_for(const RouteOptions& route, const http::Headers& headers,
                                   const ServerOptions& server);
    // Adds received bytes; false once the body is over its limit.
    bool append(std::string_view data);
    // True when buffered bytes of a spooled body should go to the file now.
    bool wants_flush() const { return fd_ >= 0 && pending_.size() >= kFlushBytes; }
    // Writes buffered bytes to the temporary file (file work: run it off the async threads).
    bool flush();
    bool spooling() const { return fd_ >= 0; }
    bool over_limit() const { return over_limit_; }
    bool failed() const { return failed_; }
    // Moves the finished body into `out`.
    void finish(http::RequestBody& out);

private:
    static constexpr std::size_t kFlushBytes = 1 << 20;
    std::uint64_t limit_;
    BodyAllowance* allowance_;
    std::uint64_t received_ = 0;
    bool over_limit_ = false;
    bool failed_ = false;
    std::string pending_;
    int fd_ = -1;
    std::shared_ptr<http::TempFile> temp_;
};

bool is_multipart(const http::Headers& headers);

}  // namespace mirrowdale::server
