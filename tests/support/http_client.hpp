#pragma once
// Clients of the real server for tests: HTTP/1.1 over Beast (one connection per call, or a kept
// connection), raw bytes for what a well-behaved client would never send, and HTTP/2 with prior
// knowledge through nghttp2's client session.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirrowdale::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    HeaderList headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct HttpCall {
    std::string method = "GET";
    std::string target = "/";
    HeaderList headers;
    std::string body;
    // The Host header; "127.0.0.1:<port>" when empty.
    std::string host;
};

inline HttpCall make_call(std::string method, std::string target, HeaderList headers = {}, std::string body = {},
                          std::string host = {}) {
    return HttpCall{std::move(method), std::move(target), std::move(headers), std::move(body), std::move(host)};
}

// A kept-alive HTTP/1.1 connection to 127.0.0.1.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpReply send(const HttpCall& call);
    // The local port of the connection, as the server sees it.
    std::uint16_t local_port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_;
};

HttpReply http_call(std::uint16_t port, const HttpCall& call);
inline HttpReply http_get(std::uint16_t port, std::string target, HeaderList headers = {}) {
    return http_call(port, {"GET", std::move(target), std::move(headers), {}, {}});
}

// Sends `bytes` and reads until the server closes or `wait` passes; what arrived.  `closed` tells
// whether the server closed the connection.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait = std::chrono::seconds(5), bool* closed = nullptr);

// Requests sent at once over a single HTTP/2 connection with prior knowledge (nghttp2's client
// session); the replies in the order of the calls, each as far as it got within `wait`.
std::vector<HttpReply> h2_calls(std::uint16_t port, const std::vector<HttpCall>& calls,
                                std::chrono::milliseconds wait = std::chrono::seconds(10));

// How the HTTP/2 client takes what arrives: its flow-control window (for each stream and for the
// connection; HTTP/2's 65,535 bytes by default), and a pause before it reads anything at all, so
// that a large window lets the server fill the socket.
struct H2ClientOptions {
    std::uint32_t window = 65'535;
    std::chrono::milliseconds read_pause{0};
};
std::vector<HttpReply> h2_calls(std::uint16_t port, const std::vector<HttpCall>& calls, const H2ClientOptions& options,
                                std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace mirrowdale::testing
