// One HTTP/2 connection (cleartext, prior knowledge) driven by nghttp2's session API.  The
// session, its streams and their handlers belong to the connection's executor (its lane, or its
// strand), as an HTTP/1.1 connection's do: a request is read, answered and written on its lane
// without a hop to another thread, and many connections spread over the lanes. Handlers wait for
// their blocking work on the blocking pool, so the streams of one connection still overlap.
// Bodies go out without a copy: nghttp2 writes each DATA frame's header and the body's bytes are
// handed to the socket from where they lie. A small file region is read at once on the
// connection's own thread; larger regions and event streams are fetched a chunk at a time and the
// stream waits (deferred) until the next chunk is there.
// What nghttp2 has to send is gathered once per turn of the connection (after the bytes read,
// after the answers of that turn) and written at once with one vectored send on the
// non-blocking socket; only what the socket does not take waits in a writer coroutine.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/body_pace.hpp"
#include "server/body_sink.hpp"
#include "server/connection.hpp"
#include "server/deadline.hpp"
#include "server/socket_io.hpp"

namespace mirrowdale::server {

namespace {

constexpr std::size_t kHeaderBytesLimit = 64 * 1024;
constexpr std::size_t kWriteBatch = 256 * 1024;
// File regions up to this size are read on the connection's thread when the answer is submitted:
// a read of a file in the page cache costs less than the trip to the blocking pool and back.
constexpr std::uint64_t kReadHereLimit = 256 * 1024;

bool is_connection_header(std::string_view name) {
    return http::iequals(name, "connection") || http::iequals(name, "transfer-encoding") ||
           http::iequals(name, "keep-alive") || http::iequals(name, "upgrade") || http::iequals(name, "proxy-connection");
}

// How many streams a client may cancel: a burst of this many, then this many a second. A client
// that opens streams and resets them at once, over and over (a rapid reset), has the server start
// work nobody collects; past this it is told to calm down, and the connection ends.
class ResetBudget {
public:
    bool take(std::chrono::steady_clock::time_point now) {
        const std::chrono::duration<double> passed = now - last_;
        tokens_ = std::min(kBurst, tokens_ + passed.count() * kPerSecond);
        last_ = now;
        if (tokens_ < 1) return false;
        tokens_ -= 1;
        return true;
    }

private:
    static constexpr double kBurst = 1000, kPerSecond = 33;
    double tokens_ = kBurst;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The body length a request's head declares, when it declares one that reads.
std::optional<std::uint64_t> declared_length(const http::Headers& headers) {
    auto text = headers.get("content-length");
    if (!text) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, std::shared_ptr<ConnectionSlot> slot)
        : socket_(std::move(socket)),
          executor_(socket_.get_executor()),
          deadline_(socket_),
          peer_(std::move(peer)),
          slot_(std::move(slot)) {}

    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    asio::awaitable<void> run(std::string first_bytes);

private:
    struct Stream {
        http::Request request;
        std::size_t header_bytes = 0;
        bool bad_target = false;
        bool headed = false;  // its head was taken in whole
        // A body's stream waits at the door until the layers decided on its head; what arrives of
        // the body meanwhile (at most what one read holds: the socket is not read while it waits)
        // is kept aside, and dropped when it is refused.
        bool at_door = false;
        bool ended = false;  // the body ended while at the door
        std::string early;
        std::shared_ptr<BodyAllowance> allowance;
        std::unique_ptr<BodySink> sink;
        std::optional<BodyPace> pace;  // while the body arrives
        bool dispatched = false;
        // Answer body: what is ready to go, and where more comes from.
        std::shared_ptr<const std::string> pending;
        std::size_t pending_offset = 0;
        bool eof = true;
        bool fetching = false;
        std::shared_ptr<http::OpenFile> file;
        std::uint64_t file_position = 0, file_end = 0;
        std::shared_ptr<http::ChunkSource> chunks;
    };

    const ServerOptions& options() const { return slot_->context().options; }
    Stream* find(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    bool start_session();
    // Hands received bytes to nghttp2, which runs the callbacks (and the handlers that answer at
    // once) before it returns.
    ssize_t receive(const char* data, std::size_t size);
    // Writes what nghttp2 has to send now, as far as the socket takes it.
    void flush();
    // A flush after the handlers of this turn have answered, so their answers share one write.
    void schedule_flush();
    void fill_batch();
    asio::awaitable<void> write_rest();
    std::chrono::milliseconds read_limit() const;
    void close();

    void end_of_headers(std::int32_t id, Stream& stream, bool end_stream);
    // Decides on the heads of the streams at the door, in the order they came.
    asio::awaitable<void> open_doors();
    void dispatch(std::int32_t id, Stream& stream);
    static asio::awaitable<void> handle(std::shared_ptr<Http2Connection> self, std::int32_t id, http::Request request,
                                        std::shared_ptr<BodyAllowance> allowance);
    void submit(std::int32_t id, http::Response response, bool head_only);
    void start_fetch(std::int32_t id, Stream& stream);
    static asio::awaitable<void> fetch(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                       std::shared_ptr<http::OpenFile> file, std::uint64_t position, std::uint64_t end,
                                       std::shared_ptr<http::ChunkSource> chunks);
    void deliver(std::int32_t id, std::string chunk, bool eof);
    std::size_t pending_bytes(const Stream& stream) const {
        return stream.pending ? stream.pending->size() - stream.pending_offset : 0;
    }

    // nghttp2 callbacks; `user_data` is the connection.
    static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd*, void*);
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
    void opened_request(std::int32_t id);
    bool never_opened(std::int32_t id) const;
    static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t,
                         void*);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
    static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
    static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
    static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);
    static int send_data(nghttp2_session*, nghttp2_frame*, const uint8_t*, size_t, nghttp2_data_source*, void*);

    // What one write sends, in order: bytes nghttp2 serialised (copied into `copied`) and body
    // bytes referred to where they lie, kept alive by `held` until the write is done.
    struct Piece {
        const char* external = nullptr;  // null: `size` bytes of `copied` from `offset`
        std::size_t offset = 0, size = 0;
    };
    struct Batch {
        std::string copied;
        std::vector<Piece> pieces;
        std::vector<std::shared_ptr<const std::string>> held;
        std::size_t size = 0;
        void copy(const void* data, std::size_t n);
        void refer(const std::shared_ptr<const std::string>& owner, const char* data, std::size_t n);
        void clear();
    };

    asio::ip::tcp::socket socket_;
    // The socket's own executor, which runs one handler at a time: a lane, or a strand.
    asio::any_io_executor executor_;
    SocketDeadline deadline_;  // of the reads
    asio::ip::tcp::endpoint peer_;
    std::shared_ptr<ConnectionSlot> slot_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    std::vector<std::int32_t> doors_;  // streams at the door, in order
    ResetBudget resets_;
    bool calmed_ = false;        // the connection was told to calm down
    std::size_t answering_ = 0;  // streams handed to a handler or sending their answer
    Batch batch_;
    std::vector<asio::const_buffer> buffers_;
    std::vector<nghttp2_nv> nv_;    // the fields of the answer being submitted
    std::size_t buffers_sent_ = 0;  // buffers of `buffers_` written whole
    bool writing_ = false;          // the writer coroutine has bytes the socket did not take
    bool flush_posted_ = false;
    bool receiving_ = false;  // inside a turn of received bytes, which ends with a flush
    bool closed_ = false;
    std::int32_t last_request_id_ = 0;  // the highest stream a request was opened on
    static constexpr std::size_t kSkippedRangesKept = 64;
    std::vector<std::pair<std::int32_t, std::int32_t>> skipped_;  // stream ids passed over, inclusive
};

bool Http2Connection::start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(callbacks, send_data);
    // The library's own limit of resets would end the connection as an internal error; the
    // connection's own (`ResetBudget`) says what it is.
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        return false;
    }
    nghttp2_option_set_stream_reset_rate_limit(option, std::uint64_t{1} << 62, 0);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 128},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
    }};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
    return true;
}

asio::awaitable<void> Http2Connection::run(std::string first_bytes) {
    if (!start_session()) co_return;
    error_code ec;
    socket_.non_blocking(true, ec);  // writes that would wait report so instead
    if (ec) co_return;
    auto fed = receive(first_bytes.data(), first_bytes.size());
    if (fed < 0) co_return;
    flush();
    co_await open_doors();
    std::array<char, 16'384> buffer{};
    while (!closed_) {
        deadline_.expires_after(read_limit());
        auto [rec, n] = co_await socket_.async_read_some(asio::buffer(buffer), kTuple);
        if (rec) break;
        auto rv = receive(buffer.data(), n);
        if (rv < 0) break;
        flush();
        co_await open_doors();
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    close();
}

// Nothing may linger for ever: no stream at all means the idle limit, streams still arriving
// the header limit; while answers are being produced the connection waits for them. A body that
// falls behind its pace ends the connection, whatever else it carries.
std::chrono::milliseconds Http2Connection::read_limit() const {
    std::chrono::milliseconds limit = answering_ > 0      ? std::chrono::hours(24)
                                      : !streams_.empty() ? options().header_read_timeout
                                                          : options().idle_timeout;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, stream] : streams_)
        if (stream->pace && !stream->dispatched) limit = std::min(limit, stream->pace->left(now));
    return limit;
}

void Http2Connection::close() {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    streams_.clear();
}

ssize_t Http2Connection::receive(const char* data, std::size_t size) {
    receiving_ = true;
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), size);
    receiving_ = false;
    return rv;
}

void Http2Connection::schedule_flush() {
    // Answers given while received bytes are taken in (a handler that needed no wait) leave with
    // the flush that ends the turn.
    if (receiving_ || flush_posted_ || writing_ || closed_) return;
    flush_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
        self->flush_posted_ = false;
        self->flush();
    });
}

void Http2Connection::Batch::copy(const void* data, std::size_t n) {
    if (n == 0) return;
    if (!pieces.empty() && !pieces.back().external && pieces.back().offset + pieces.back().size == copied.size())
        pieces.back().size += n;
    else
        pieces.push_back(Piece{nullptr, copied.size(), n});
    copied.append(static_cast<const char*>(data), n);
    size += n;
}

void Http2Connection::Batch::refer(const std::shared_ptr<const std::string>& owner, const char* data, std::size_t n) {
    if (n == 0) return;
    if (held.empty() || held.back() != owner) held.push_back(owner);
    pieces.push_back(Piece{data, 0, n});
    size += n;
}

void Http2Connection::Batch::clear() {
    copied.clear();
    pieces.clear();
    held.clear();
    size = 0;
}

// The next batch: frames serialised by nghttp2 (up to kWriteBatch bytes) as buffers to write.
void Http2Connection::fill_batch() {
    batch_.clear();
    buffers_.clear();
    buffers_sent_ = 0;
    while (batch_.size < kWriteBatch) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            close();
            return;
        }
        if (n == 0) break;
        batch_.copy(data, static_cast<std::size_t>(n));
    }
    for (const auto& piece : batch_.pieces)
        buffers_.emplace_back(piece.external ? piece.external : batch_.copied.data() + piece.offset, piece.size);
}

void Http2Connection::flush() {
    if (writing_ || closed_) return;
    while (true) {
        fill_batch();
        if (closed_) return;
        if (batch_.size == 0) break;
        // As much as the socket takes now; a send takes a limited number of buffers at a time.
        while (buffers_sent_ < buffers_.size()) {
            error_code ec;
            auto n = socket_.write_some(std::span(buffers_).subspan(buffers_sent_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) {
                close();
                return;
            }
            while (n > 0) {
                auto take = std::min(n, buffers_[buffers_sent_].size());
                buffers_[buffers_sent_] += take;
                n -= take;
                if (buffers_[buffers_sent_].size() == 0) ++buffers_sent_;
            }
            while (buffers_sent_ < buffers_.size() && buffers_[buffers_sent_].size() == 0) ++buffers_sent_;
        }
        if (buffers_sent_ < buffers_.size()) {
            // The socket is full: the rest waits for it in a coroutine, which then carries on
            // with whatever nghttp2 has by then.
            writing_ = true;
            asio::co_spawn(
                executor_, [self = shared_from_this()]() { return self->write_rest(); }, asio::detached);
            return;
        }
    }
    batch_.clear();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
}

asio::awaitable<void> Http2Connection::write_rest() {
    auto self = shared_from_this();
    while (!closed_) {
        auto rest = std::span(buffers_).subspan(buffers_sent_);
        if (co_await write_all_for(socket_, rest, options().idle_timeout)) {
            close();
            break;
        }
        fill_batch();
        if (batch_.size == 0 || closed_) break;
    }
    batch_.clear();
    buffers_.clear();
    writing_ = false;
    if (!closed_ && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
}

// Streams open in rising order, and the ids a client skips are closed for good. nghttp2 passes
// over a HEADERS frame on such an id without a word (it cannot tell it from late trailers of a
// stream it reset); one on an id that was never opened is no such thing, and ends the connection
// with PROTOCOL_ERROR. Clients number their streams one after another, so the skipped ranges kept
// are few; past the cap the oldest are forgotten.
void Http2Connection::opened_request(std::int32_t id) {
    if (id > last_request_id_ + 2) {
        if (skipped_.size() == kSkippedRangesKept) skipped_.erase(skipped_.begin());
        skipped_.emplace_back(last_request_id_ + 1, id - 1);
    }
    last_request_id_ = std::max(last_request_id_, id);
}

bool Http2Connection::never_opened(std::int32_t id) const {
    return std::any_of(skipped_.begin(), skipped_.end(),
                       [id](const auto& range) { return id >= range.first && id <= range.second; });
}

int Http2Connection::on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (hd->type == NGHTTP2_HEADERS && hd->stream_id <= self->last_request_id_ && self->never_opened(hd->stream_id))
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return 0;
}

int Http2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    self->opened_request(frame->hd.stream_id);
    auto stream = std::make_unique<Stream>();
    stream->request.peer = self->peer_;
    stream->request.protocol = "HTTP/2";
    self->streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
}

int Http2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream = self->find(frame->hd.stream_id);
    if (!stream || stream->dispatched) return 0;
    stream->header_bytes += namelen + valuelen;
    if (stream->header_bytes > kHeaderBytesLimit) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // Trailers count against the header limit but are not read: a field sent after the body
    // must not become one of the request's headers.
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = stream->request;
    if (n == ":method") {
        req.method = std::string(v);
    } else if (n == ":path") {
        stream->bad_target = !http::split_target(v, req);
    } else if (n == ":authority") {
        if (!req.headers.contains("host")) req.headers.add("host", std::string(v));
    } else if (!n.starts_with(':')) {
        req.headers.add(std::string(n), std::string(v));
    }
    return 0;
}

int Http2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM && !self->calmed_ &&
        !self->resets_.take(std::chrono::steady_clock::now())) {
        self->calmed_ = true;
        nghttp2_session_terminate_session(self->session_, NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
    }
    auto id = frame->hd.stream_id;
    auto* stream = self->find(id);
    if (!stream || stream->dispatched) return 0;
    bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        self->end_of_headers(id, *stream, end_stream);
    } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
        // The body ends with its last DATA frame or with trailers.
        if (stream->at_door)
            stream->ended = true;
        else
            self->dispatch(id, *stream);
    }
    return 0;
}

void Http2Connection::end_of_headers(std::int32_t id, Stream& stream, bool end_stream) {
    auto& req = stream.request;
    if (stream.bad_target || req.method.empty() || req.path.empty()) {
        stream.dispatched = true;
        ++answering_;
        submit(id, http::Response::text(400, "Invalid request target"), false);
        return;
    }
    stream.headed = true;
    if (end_stream) {
        dispatch(id, stream);
        return;
    }
    stream.at_door = true;
    doors_.push_back(id);
    stream.pace.emplace(std::chrono::steady_clock::now(), options().body_grace, options().body_min_rate);
}

// What is refused here gets its answer with none of its body taken in; nghttp2 resets the stream
// once the answer is out, so the client stops sending.
asio::awaitable<void> Http2Connection::open_doors() {
    while (!doors_.empty() && !closed_) {
        const std::int32_t id = doors_.front();
        doors_.erase(doors_.begin());
        auto it = streams_.find(id);
        if (it == streams_.end()) continue;
        const std::shared_ptr<Stream> stream = it->second;  // the request stays while the layers decide
        const auto& router = *slot_->context().router;
        std::optional<http::Response> refusal = co_await router.admit(stream->request);
        if (closed_ || find(id) != stream.get()) continue;
        stream->at_door = false;
        auto& req = stream->request;
        const auto route = router.body_options(req);
        const auto declared = declared_length(req.headers);
        // Longer than the route keeps: the handler answers as for any body over its limit.
        const bool too_long = declared && *declared > BodySink::limit_for(route, req.headers, options());
        if (!refusal && !too_long) {
            stream->allowance = std::make_shared<BodyAllowance>(*slot_);
            if (declared && !stream->allowance->cover(*declared)) refusal = bodies_in_flight_response();
        }
        if (refusal || too_long) {
            stream->early = std::string();
            if (refusal) {
                stream->dispatched = true;
                ++answering_;
                submit(id, std::move(*refusal), false);
            } else {
                req.body.over_limit = true;
                dispatch(id, *stream);
            }
            continue;
        }
        stream->sink = std::make_unique<BodySink>(route, req.headers, options(), stream->allowance.get());
        if (!stream->early.empty()) {
            stream->sink->append(stream->early);
            stream->early = std::string();
            if (stream->sink->wants_flush()) stream->sink->flush();
        }
        if (stream->ended) dispatch(id, *stream);
    }
}

int Http2Connection::on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto* stream = self->find(id);
    if (!stream || stream->dispatched) return 0;
    if (stream->pace) stream->pace->received(len);
    if (stream->at_door) {
        stream->early.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }
    if (!stream->sink) return 0;
    stream->sink->append(std::string_view(reinterpret_cast<const char*>(data), len));
    // Uploads over HTTP/2 are written as they arrive, a megabyte at a time.
    if (stream->sink->wants_flush()) stream->sink->flush();
    return 0;
}

int Http2Connection::on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    if (it->second->dispatched && self->answering_ > 0) --self->answering_;
    self->streams_.erase(it);
    return 0;
}

void Http2Connection::dispatch(std::int32_t id, Stream& stream) {
    if (!stream.headed || stream.dispatched) return;
    stream.dispatched = true;
    ++answering_;
    if (stream.sink) {
        stream.sink->finish(stream.request.body);
        stream.sink.reset();
    }
    asio::co_spawn(executor_, handle(shared_from_this(), id, std::move(stream.request), std::move(stream.allowance)),
                   asio::detached);
}

// `allowance` holds the body's bytes against its client's bound until the request is answered.
asio::awaitable<void> Http2Connection::handle(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                              http::Request request,
                                              [[maybe_unused]] std::shared_ptr<BodyAllowance> allowance) {
    bool head_only = request.method == "HEAD";
    auto response = co_await self->slot_->context().router->handle(request);
    // Resumed on the connection's executor, where the session lives.
    self->submit(id, std::move(response), head_only);
}

void Http2Connection::submit(std::int32_t id, http::Response response, bool head_only) {
    auto* stream = find(id);
    if (closed_ || !stream) return;
    // nghttp2 copies the fields as it takes them (and lower-cases the names), so they point into
    // the answer and the buffers here; only the constant names are not copied.
    auto field = [](std::string_view name, std::string_view value, std::uint8_t flags) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                          flags};
    };
    std::array<char, 24> status_text{}, length_text{};
    auto status_end = std::to_chars(status_text.data(), status_text.data() + status_text.size(), response.status).ptr;
    nv_.clear();
    nv_.push_back(field(":status", std::string_view(status_text.data(), status_end), NGHTTP2_NV_FLAG_NO_COPY_NAME));
    for (const auto& [name, value] : response.headers) {
        if (is_connection_header(name) || http::iequals(name, "content-length") || !header_safe(name) ||
            !header_safe(value))
            continue;
        nv_.push_back(field(name, value, NGHTTP2_NV_FLAG_NONE));
    }
    bool body = !head_only && status_has_body(response.status);
    if (auto length = response.content_length(); length && status_has_body(response.status)) {
        auto end = std::to_chars(length_text.data(), length_text.data() + length_text.size(), *length).ptr;
        nv_.push_back(field("content-length", std::string_view(length_text.data(), end), NGHTTP2_NV_FLAG_NO_COPY_NAME));
    }

    if (auto* bytes = std::get_if<std::string>(&response.body)) {
        body = body && !bytes->empty();
        stream->pending = std::make_shared<const std::string>(std::move(*bytes));
    } else if (auto* shared = std::get_if<http::SharedBytes>(&response.body)) {
        body = body && shared->bytes && !shared->bytes->empty();
        stream->pending = std::move(shared->bytes);
    } else if (auto* file = std::get_if<http::FileRegion>(&response.body)) {
        body = body && file->length > 0;
        if (body && file->length <= kReadHereLimit) {
            // Read now; a file that shrank since it was measured sends what it still holds, as
            // the chunks read by the pool do.
            stream->pending =
                std::make_shared<const std::string>(read_file_bytes(*file->file, file->offset, file->length));
            stream->eof = true;
        } else {
            stream->file = file->file;
            stream->file_position = file->offset;
            stream->file_end = file->offset + file->length;
            stream->eof = file->length == 0;
        }
    } else {
        stream->chunks = std::make_shared<http::ChunkSource>(std::move(std::get<http::ChunkStream>(response.body).next));
        stream->eof = false;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nv_.data(), nv_.size(), body ? &provider : nullptr);
    schedule_flush();
}

// Says how much of the pending bytes the next DATA frame carries; `send_data` then hands them to
// the write without copying them.
ssize_t Http2Connection::read_body(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                                   nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto* stream = self->find(id);
    if (!stream) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto ready = self->pending_bytes(*stream);
    if (ready > 0) {
        auto n = std::min(ready, length);
        *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
        bool drained = n == ready;
        if (drained && stream->eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
        else if (drained && !stream->fetching) self->start_fetch(id, *stream);  // read ahead
        return static_cast<ssize_t>(n);
    }
    if (stream->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
    }
    if (!stream->fetching) self->start_fetch(id, *stream);
    return NGHTTP2_ERR_DEFERRED;
}

int Http2Connection::send_data(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                               nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto* stream = self->find(frame->hd.stream_id);
    if (!stream || length > self->pending_bytes(*stream)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto& batch = self->batch_;
    batch.copy(framehd, 9);
    // No padding is asked for; were a frame padded, its length byte and zeros go around the data.
    static constexpr std::array<std::uint8_t, 256> kZeros{};
    const std::size_t padding = std::min<std::size_t>(frame->data.padlen, kZeros.size());
    if (padding > 0) {
        const auto pad_length = static_cast<std::uint8_t>(padding - 1);
        batch.copy(&pad_length, 1);
    }
    batch.refer(stream->pending, stream->pending->data() + stream->pending_offset, length);
    stream->pending_offset += length;
    if (padding > 1) batch.copy(kZeros.data(), padding - 1);
    return 0;
}

void Http2Connection::start_fetch(std::int32_t id, Stream& stream) {
    stream.fetching = true;
    asio::co_spawn(slot_->context().shared_executor,
                   fetch(shared_from_this(), id, stream.file, stream.file_position, stream.file_end, stream.chunks),
                   asio::detached);
}

asio::awaitable<void> Http2Connection::fetch(std::shared_ptr<Http2Connection> self, std::int32_t id,
                                             std::shared_ptr<http::OpenFile> file, std::uint64_t position,
                                             std::uint64_t end, std::shared_ptr<http::ChunkSource> chunks) {
    std::string chunk;
    bool eof = false;
    if (file) {
        chunk = co_await read_file_chunk(file, position, end - position);
        eof = chunk.empty() || position + chunk.size() >= end;
    } else {
        auto next = co_await (*chunks)();
        eof = !next;
        if (next) chunk = std::move(*next);
    }
    asio::post(self->executor_,
               [self, id, chunk = std::move(chunk), eof]() mutable { self->deliver(id, std::move(chunk), eof); });
}

void Http2Connection::deliver(std::int32_t id, std::string chunk, bool eof) {
    auto* stream = find(id);
    if (closed_ || !stream) return;
    stream->fetching = false;
    stream->file_position += chunk.size();
    stream->pending = std::make_shared<const std::string>(std::move(chunk));
    stream->pending_offset = 0;
    stream->eof = eof;
    nghttp2_session_resume_data(session_, id);
    schedule_flush();
}

}  // namespace

asio::awaitable<void> serve_http2(asio::ip::tcp::socket socket, std::string first_bytes, asio::ip::tcp::endpoint peer,
                                  std::shared_ptr<ConnectionSlot> slot) {
    // The socket's executor runs one handler at a time (see the listener), so the session, its
    // handlers and its writes need no strand of their own.
    auto executor = socket.get_executor();
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(peer), std::move(slot));
    co_await asio::co_spawn(executor, connection->run(std::move(first_bytes)), asio::use_awaitable);
}

}  // namespace mirrowdale::server
