#pragma once
// A one-request HTTP/1.1 client for add-ons on loopback: POST a JSON body to a base URL and a
// path, read the whole answer.  A fresh connection per request, no redirects, no proxy; the time
// limit covers the whole request from connecting to the last byte of the answer.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mirrowdale::services::task_queue {

struct HttpAnswer {
    unsigned status = 0;
    // "503 Service Unavailable": the number and its standard reason phrase.
    std::string status_line;
    std::string body;
    bool success() const { return status >= 200 && status <= 299; }
};

// `base_url` is "http://host:port" with an optional path prefix; trailing slashes are dropped
// before `path` ("/predict") is added; `headers` go out as given (the add-on's access token).  The error is the transport's own description ("Connection
// refused", "timed out after 60s").
boost::asio::awaitable<std::expected<HttpAnswer, std::string>> post_json(std::string base_url, std::string path,
                                                                        std::string body,
                                                                        std::chrono::seconds limit,
                                                                        std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace mirrowdale::services::task_queue
