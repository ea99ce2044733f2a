#include "support/http_client.hpp"

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace mirrowdale::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F
    // can be.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

// Gives the first match in arrival order; a repeated field shows only through count.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (auto& [n, v] : headers)
        if (same_name(n, name)) return v;
    return std::nullopt;
}

std::size_t HttpReply::count(std::string_view name) const {
    std::size_t n = 0;
    for (auto& h : headers) n += same_name(h.first, name);
    return n;
}

struct HttpConnection::Impl {
    // Declared before the socket, so it is destroyed after the socket that refers to it.
    asio::io_context io;
    tcp::socket socket{io};
    // Beast may read past the end of a reply; the surplus stays here for the next read on this
    // connection.
    boost::beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()), port_(port) {
    impl_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
}

HttpConnection::~HttpConnection() = default;

std::uint16_t HttpConnection::local_port() const { return impl_->socket.local_endpoint().port(); }

HttpReply HttpConnection::send(const HttpCall& call) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(call.method);
    req.target(call.target);
    req.version(11);
    req.set(bhttp::field::host, call.host.empty() ? "127.0.0.1:" + std::to_string(port_) : call.host);
    // insert adds beside a field of the same name instead of replacing it, so repeated headers go
    // out repeated.
    for (auto& [n, v] : call.headers) req.insert(n, v);
    req.body() = call.body;
    // With a body, prepare_payload sets Content-Length from its size, replacing one given in the
    // call's headers. A GET without a body skips this and keeps whatever framing headers the call
    // gave.
    if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH")
        req.prepare_payload();
    bhttp::write(impl_->socket, req);
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // The reply to HEAD may announce a Content-Length with no body after it; without skip the read
    // would wait for those bytes.
    parser.skip(call.method == "HEAD");
    bhttp::read(impl_->socket, impl_->buffer, parser);
    auto& res = parser.get();
    HttpReply reply;
    reply.status = res.result_int();
    for (auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    return reply;
}

HttpReply http_call(std::uint16_t port, const HttpCall& call) {
    HttpConnection connection(port);
    return connection.send(call);
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait, bool* closed) {
    if (closed) *closed = false;
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<char, 65536> buf{};
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The clock has moved since the loop's check, so the time left may be zero or negative,
        // and poll takes a negative timeout as no limit. At least 1 ms is passed: 0.4 ms left is
        // cut to 0 and raised to 1.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) break;
        auto n = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
        // An orderly close (0) and a socket error (below 0) both count as closed; running out of
        // time leaves the flag false.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

namespace {

struct H2Client {
    int fd;
    std::map<int32_t, std::size_t> index;  // stream id → reply position
    std::vector<HttpReply> replies;
    std::vector<std::string> bodies;  // request bodies, kept alive while sent
    std::vector<std::size_t> sent;
    // Streams submitted and not yet closed; h2_calls stops reading when it reaches zero.
    std::size_t open = 0;
};

ssize_t h2_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* c = static_cast<H2Client*>(user);
    // A partial count is fine, since nghttp2 offers the rest again. MSG_NOSIGNAL turns a write to
    // a closed peer into an error return instead of a SIGPIPE that would end the test program.
    auto n = ::send(c->fd, data, length, MSG_NOSIGNAL);
    return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
}

int h2_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
              size_t valuelen, uint8_t, void* user) {
    auto* c = static_cast<H2Client*>(user);
    auto it = c->index.find(frame->hd.stream_id);
    if (it == c->index.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    auto& reply = c->replies[it->second];
    // A later header block on the same stream, such as trailers, adds to the same list, and a
    // later :status replaces the earlier one.
    if (n == ":status") reply.status = static_cast<unsigned>(std::stoi(v));
    else reply.headers.emplace_back(n, v);
    return 0;
}

int h2_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<H2Client*>(user);
    auto it = c->index.find(id);
    if (it != c->index.end()) c->replies[it->second].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

int h2_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* c = static_cast<H2Client*>(user);
    if (c->index.count(id) && c->open > 0) --c->open;
    return 0;
}

ssize_t h2_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                void* user) {
    auto* c = static_cast<H2Client*>(user);
    // The source's fd field carries the call's position, not a file descriptor.
    auto i = static_cast<std::size_t>(source->fd);
    auto& body = c->bodies[i];
    // Copies as much as fits and remembers how far it got. With a body of 20,000 bytes and room
    // for 16,384, the first call copies 16,384, the second the remaining 3,616 and sets EOF, which
    // ends the request.
    auto n = std::min(length, body.size() - c->sent[i]);
    std::memcpy(buf, body.data() + c->sent[i], n);
    c->sent[i] += n;
    if (c->sent[i] == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
}

}  // namespace

std::vector<HttpReply> h2_calls(std::uint16_t port, const std::vector<HttpCall>& calls, std::chrono::milliseconds wait) {
    return h2_calls(port, calls, H2ClientOptions{}, wait);
}

std::vector<HttpReply> h2_calls(std::uint16_t port, const std::vector<HttpCall>& calls, const H2ClientOptions& options,
                                std::chrono::milliseconds wait) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // The replies are sized up front, so a call that gets no answer still has its place, with
    // status 0.
    H2Client client{socket.native_handle(), {}, std::vector<HttpReply>(calls.size()), {}, {}, 0};

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, h2_send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, h2_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, h2_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, h2_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_client_new(&session, cbs, &client);
    // The session keeps its own copy of the callbacks, so the set can go at once.
    nghttp2_session_callbacks_del(cbs);
    // A client must open with a SETTINGS frame, so one is submitted even when there is nothing to
    // change.
    if (options.window == 65'535) {
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
    } else {
        nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.window};
        nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, &window, 1);
        // The setting above governs only the streams; the connection's window is separate and has
        // to be raised or lowered by itself, as stream 0.
        nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(options.window));
    }

    std::string authority = "127.0.0.1:" + std::to_string(port);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        std::vector<std::pair<std::string, std::string>> fields{
            {":method", call.method}, {":scheme", "http"}, {":authority", call.host.empty() ? authority : call.host},
            {":path", call.target}};
        for (auto& h : call.headers) fields.push_back(h);
        std::vector<nghttp2_nv> nv;
        // These entries point into `fields`. Without the no-copy flags nghttp2 copies names and
        // values on submission, so `fields` may end with this round of the loop.
        for (auto& [n, v] : fields)
            nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                          NGHTTP2_NV_FLAG_NONE});
        client.bodies.push_back(call.body);
        client.sent.push_back(0);
        nghttp2_data_provider provider{};
        provider.source.fd = static_cast<int>(i);
        provider.read_callback = h2_body;
        // Without a provider the HEADERS frame itself ends the stream. Submitting only queues the
        // request; bytes leave in nghttp2_session_send.
        auto id = nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), call.body.empty() ? nullptr : &provider,
                                         nullptr);
        client.index[id] = i;
        ++client.open;
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::array<uint8_t, 65536> buf{};
    if (options.read_pause.count() > 0) {
        // The requests must be out before the pause, or the server would have nothing to answer
        // meanwhile.
        nghttp2_session_send(session);
        std::this_thread::sleep_for(options.read_pause);
    }
    while (client.open > 0 && std::chrono::steady_clock::now() < deadline) {
        // Sends before each read, because receiving queues frames too: SETTINGS acknowledgements,
        // and the window updates without which a long answer would stall.
        if (nghttp2_session_send(session) != 0) break;
        pollfd p{client.fd, POLLIN, 0};
        // Short waits bring the loop back to its deadline check even when the server stays silent.
        if (::poll(&p, 1, 100) <= 0) continue;
        auto n = ::recv(client.fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(session, buf.data(), static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(session);
    return client.replies;
}

}  // namespace mirrowdale::testing
