/*
 * Opens a streaming GET over a plain loopback socket and hands out server-sent events one at a
 * time. Bytes pass through two buffers: what the socket delivers is collected raw, then stripped
 * of its chunked framing into a second buffer, from which complete events are cut. The constructor
 * reads the response head, so status and headers are ready before the first event is asked for.
 * Waiting is bounded by deadlines.
 */
#include "support/event_stream_reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace mirrowdale::testing {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

EventStreamReader::EventStreamReader(std::uint16_t port, std::string target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect failed");
    std::string request = fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\naccept: text/event-stream\r\n\r\n", target, port);
    // The request is short enough to go out in one call, so a partial send is treated as a
    // failure. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        throw std::runtime_error("send failed");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (raw_.find("\r\n\r\n") == std::string::npos) {
        if (!fill(deadline)) throw std::runtime_error("no response head");
    }
    auto head_end = raw_.find("\r\n\r\n");
    std::string head = raw_.substr(0, head_end);
    // Drops the head and its four-byte blank-line ending; whatever arrived behind it stays as the
    // start of the chunked body.
    raw_.erase(0, head_end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and is three characters long.
    status_ = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        auto line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            auto value = line.substr(colon + 1);
            // Removes the spaces after the colon. Names are stored in lower case, which `header`
            // relies on when it compares.
            value.erase(0, value.find_first_not_of(' '));
            headers_.emplace_back(lower(line.substr(0, colon)), value);
        }
        pos = end + 2;
    }
}

EventStreamReader::~EventStreamReader() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> EventStreamReader::header(std::string_view name) const {
    for (const auto& [n, v] : headers_)
        if (n == lower(name)) return v;
    return std::nullopt;
}

bool EventStreamReader::fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout returns false without setting `ended_`, so a later call may go on reading; only a
    // closed or failed connection marks the end.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[8192];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    raw_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Moves every complete chunk from raw_ to decoded_; false once the last chunk was seen.
bool EventStreamReader::decode_chunks() {
    while (true) {
        auto line_end = raw_.find("\r\n");
        if (line_end == std::string::npos) return true;
        // Chunk sizes are hexadecimal, so a line "1a" announces 26 bytes.
        std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        if (size == 0) {
            ended_ = true;
            return false;
        }
        // For "5\r\nhello\r\n" the size line ends at 1, so 1 + 2 + 5 + 2 = 10 bytes must be there.
        // With fewer, the chunk is left untouched until more arrives.
        if (raw_.size() < line_end + 2 + size + 2) return true;
        decoded_.append(raw_, line_end + 2, size);
        raw_.erase(0, line_end + 2 + size + 2);
    }
}

std::optional<std::string> EventStreamReader::next_event(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // Decoding comes before any wait, so events already buffered are returned without touching
        // the socket, even after the stream has ended.
        decode_chunks();
        auto end = decoded_.find("\n\n");
        if (end != std::string::npos) {
            std::string event = decoded_.substr(0, end + 2);
            decoded_.erase(0, end + 2);
            // Events that parse are recorded here, including those that `next_of_type` goes on to
            // skip.
            if (auto parsed = event_json(event)) seen_.push_back(*parsed);
            return event;
        }
        if (ended_ || !fill(deadline)) return std::nullopt;
    }
}

std::optional<util::json> EventStreamReader::next_of_type(std::string_view type, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        // The time left is worked out anew for each event, so a run of other types cannot stretch
        // the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = next_event(left);
        if (!event) return std::nullopt;
        auto parsed = event_json(*event);
        if (parsed && parsed->value("type", "") == type) return parsed;
    }
}

std::optional<util::json> event_json(const std::string& event) {
    if (!event.starts_with("data: ")) return std::nullopt;
    // Cuts the 6 characters of "data: " and the 2 closing newlines: "data: {}\n\n" has 10
    // characters, which leaves the 2 of "{}".
    auto parsed = util::parse_json(std::string_view(event).substr(6, event.size() - 8));
    if (!parsed) return std::nullopt;
    return *parsed;
}

}  // namespace mirrowdale::testing
