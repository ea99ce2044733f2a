#pragma once
// A one-request HTTP/1.1 client for add-on services on loopback: any method, chosen headers, the
// whole body each way.  A fresh connection per request, no redirects, no proxy; the optional time
// limit covers the whole exchange.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::services::addons {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
    std::string method = "GET";
    // "http://host:port" with an optional path prefix; trailing slashes are dropped before `target`.
    std::string base_url;
    // Path and query, starting with "/".
    std::string target = "/";
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> limit;
};

struct LoopbackAnswer {
    unsigned status = 0;
    // "503 Service Unavailable": the number and its standard reason phrase.
    std::string status_line;
    HeaderList headers;
    std::string body;
    bool success() const { return status >= 200 && status <= 299; }
    std::optional<std::string> header(std::string_view name) const;
};

// The answer's content type when it is plain visible ASCII (tabs allowed), else
// "application/octet-stream": what a route may pass on of an add-on's answer.
std::string safe_content_type(const LoopbackAnswer& answer);

// The error is the transport's own description ("Connection refused", "timed out after 60s").
// A failure after the head arrived (while reading the body) starts with "body: ".
boost::asio::awaitable<std::expected<LoopbackAnswer, std::string>> loopback_request(LoopbackRequest request);

// An answer whose body is read as it arrives: `next` yields the next piece of the body (chunked
// transfer coding removed), or nothing once it ended or the connection failed.  Dropping the
// answer closes the connection.
struct LoopbackStream {
    unsigned status = 0;
    HeaderList headers;
    std::function<boost::asio::awaitable<std::optional<std::string>>()> next;
};

// As `loopback_request`, but only the head is awaited; the limit covers connecting and the head,
// never the body.
boost::asio::awaitable<std::expected<LoopbackStream, std::string>> loopback_stream(LoopbackRequest request);

}  // namespace mirrowdale::services::addons
