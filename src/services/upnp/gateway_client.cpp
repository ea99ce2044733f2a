/*
 * Finds a UPnP internet gateway on the local network and manages its port mappings with SOAP over
 * plain HTTP. search_gateway sends an SSDP search and hands the description URL from an answer to
 * gateway_at, which fetches the XML; gateway_from_description then picks a connection service and
 * resolves its control URL. The resulting Gateway goes into the address and mapping calls, which
 * run through soap_call and http_exchange. Both URLs must name the address that answered the
 * search. Failures travel as text in std::expected, and the mutable state shared between calls is
 * the configuration behind its mutex.
 */
#include "services/upnp/gateway_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "services/upnp/xml_scan.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::upnp {
namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSearchTarget = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// The description and SOAP caps limit the answer's body and are passed to http_exchange by its
// callers; the header cap limits the head of either kind of answer.
constexpr std::size_t kDescriptionCap = 256 * 1024;
constexpr std::size_t kSoapCap = 64 * 1024;
constexpr std::size_t kHeaderCap = 16 * 1024;
// An SSDP answer longer than this is cut by recvfrom, so headers beyond the limit are not seen.
constexpr std::size_t kDatagramCap = 2048;
// Connection services, most wanted first.
constexpr std::array<std::string_view, 3> kServices = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// Guards current_config. The network functions take a configuration as a parameter instead of
// reading this one, so no lock is held during an exchange.
std::mutex config_mutex;
GatewayConfig current_config;

// Owns one descriptor, so that the many early returns below close the socket. Copying is deleted
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        // A failed socket() leaves a negative value here, which must not be closed.
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The error number is a parameter because it doesn't always come from errno: a delayed connect
// failure is read from the socket instead.
std::string system_error(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

// Whole seconds are printed as such, anything else in milliseconds: 3000 ms gives "3s", 1500 ms
// gives "1500ms".
std::string describe_limit(std::chrono::milliseconds limit) {
    return limit.count() % 1000 == 0 ? fmt::format("{}s", limit.count() / 1000) : fmt::format("{}ms", limit.count());
}

// The prefixes of a fault in the gateway's description and in its control URL.
std::string in_description(const std::string& error) { return fmt::format("device description: {}", error); }
std::string in_control_url(const std::string& error) { return fmt::format("control URL: {}", error); }

// Clamped at 0 because poll takes a negative timeout as "wait forever"; with 0 it still reports
// what is ready now. Part of a millisecond is dropped.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// The port is 80 unless the URL gives one, and parse_url fills the path with at least "/".
struct Url {
    std::string host;
    std::uint16_t port = 80;
    std::string path;
};

// "http://host[:port][/path]"; IPv4 literals and names, no user part.
std::expected<Url, std::string> parse_url(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (url.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        return std::unexpected(fmt::format("not an http URL: {}", url));
    }
    url.remove_prefix(kScheme.size());
    auto slash = url.find('/');
    auto authority = url.substr(0, slash);
    Url out;
    out.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    // A leading bracket marks an IPv6 literal, whose own colons would confuse the port split
    // below.
    if (authority.find('@') != std::string_view::npos || authority.starts_with('[')) {
        return std::unexpected(fmt::format("unsupported URL host: {}", authority));
    }
    auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
        auto digits = authority.substr(colon + 1);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The digits must be used up to the end, so "80x" fails, as does an empty port after the
        // colon. The value is parsed as unsigned and checked against 65535 before it is narrowed
        // to 16 bits.
        if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) {
            return std::unexpected(fmt::format("invalid port in URL: {}", authority));
        }
        out.port = std::uint16_t(value);
    }
    if (out.host.empty()) return std::unexpected("URL without a host");
    return out;
}

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

// One request on a fresh connection to an IPv4 address; the whole exchange within `limit`, the
// body at most `cap` bytes.
std::expected<HttpAnswer, std::string> http_exchange(const std::string& host, std::uint16_t port,
                                                     const std::string& request, std::chrono::milliseconds limit,
                                                     std::size_t cap) {
    // One deadline is fixed up front and shared by connect, send and receive. A gateway that
    // trickles its answer can't renew the limit with each byte.
    const auto deadline = Clock::now() + limit;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Names are not resolved: parse_url lets a host name through, but it ends here with an error.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return std::unexpected(fmt::format("gateway host is not an IPv4 address: {}", host));
    }
    // Non-blocking, so that connect, send and recv return at once and the waiting happens in
    // wait_for, where the deadline applies.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(system_error("socket", errno));
    // Waits until the socket is ready for the given events or the deadline passes. A signal
    // restarts poll with the time that is left, not with the full limit.
    auto wait_for = [&](short events) -> std::expected<void, std::string> {
        while (true) {
            pollfd p{fd.get(), events, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            // An error or hang-up also makes poll return above zero; the socket call that follows
            // then reports it.
            if (ready > 0) return {};
            if (ready == 0) return std::unexpected(fmt::format("timed out after {}", describe_limit(limit)));
            if (errno != EINTR) return std::unexpected(system_error("poll", errno));
        }
    };
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // EINPROGRESS is the normal result on a non-blocking socket. Writability only says that
        // the attempt has ended, so its outcome has to be fetched with SO_ERROR.
        if (errno != EINPROGRESS) return std::unexpected(system_error("connect", errno));
        TRY_OK(wait_for(POLLOUT));
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(system_error("connect", err));
    }
    for (std::size_t sent = 0; sent < request.size();) {
        // A send may take just part of the request, so the loop goes on from the offset reached.
        // MSG_NOSIGNAL turns a connection closed by the peer into an EPIPE error instead of a
        // SIGPIPE that could end the process.
        auto n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return std::unexpected(system_error("send", errno));
        TRY_OK(wait_for(POLLOUT));
    }

    bhttp::response_parser<bhttp::string_body> parser;
    // Without eager mode the parser stops after the head and put does not go on into the body.
    parser.eager(true);
    parser.header_limit(kHeaderCap);
    parser.body_limit(cap);
    // Bytes received but not yet consumed by the parser. A header line split over two reads waits
    // here until the rest is appended.
    std::string pending;
    std::array<char, 8192> chunk{};
    while (!parser.is_done()) {
        auto n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) return std::unexpected(system_error("recv", errno));
            TRY_OK(wait_for(POLLIN));
            continue;
        }
        boost::beast::error_code ec;
        if (n == 0) {
            // An answer with neither a length nor chunking ends when the connection closes, so end
            // of stream can complete it. If the parser still expects bytes, the answer was cut
            // short.
            parser.put_eof(ec);
            if (ec || !parser.is_done()) return std::unexpected("the gateway closed the connection mid-answer");
            break;
        }
        pending.append(chunk.data(), std::size_t(n));
        while (!pending.empty() && !parser.is_done()) {
            // put reports how many bytes it took, and those are dropped even when it also sets an
            // error. need_more is no failure: it leaves the inner loop to receive more.
            auto used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            if (ec == bhttp::error::need_more) break;
            if (ec == bhttp::error::body_limit) return std::unexpected(fmt::format("answer larger than {} bytes", cap));
            if (ec == bhttp::error::header_limit) return std::unexpected("answer head too large");
            if (ec) return std::unexpected(fmt::format("unreadable HTTP answer: {}", ec.message()));
            // No progress without an error also means more input is needed; going on would spin on
            // the same bytes.
            if (used == 0) break;
        }
    }
    return HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
}

// A header's value in an SSDP answer (names compared without case).
std::optional<std::string> ssdp_header(std::string_view message, std::string_view name) {
    std::size_t pos = 0;
    while (pos < message.size()) {
        auto eol = message.find("\r\n", pos);
        // The last line may lack its CRLF; it is then read to the end of the message, and pos
        // moves to the end to stop the loop.
        auto line = message.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? message.size() : eol + 2;
        auto colon = line.find(':');
        // Equal lengths are required before the comparison, which keeps name[i] within range. A
        // status line such as "HTTP/1.1 200 OK" has no colon and is skipped. Only the first colon
        // splits, so a URL in the value stays whole.
        if (colon == std::string_view::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i)
            if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        if (!same) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
    }
    return std::nullopt;
}

// Fetches the description that a search answer points to and builds the Gateway from it.
std::expected<Gateway, std::string> gateway_at(std::string_view location, std::string_view responder,
                                               const GatewayConfig& config) {
    TRY(url, parse_url(location));
    // Compared as text with the sender's dotted address. A search answer can therefore not direct
    // the request to another machine, and a location that uses a host name is refused.
    if (url.host != responder) {
        return std::unexpected(
            fmt::format("description at {} is not on the address that answered the search ({})", location, responder));
    }
    std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", url.path, url.host, url.port);
    TRY_WITH(answer, http_exchange(url.host, url.port, request, config.request_limit, kDescriptionCap), in_description);
    if (answer.status != 200) return std::unexpected(fmt::format("device description: HTTP {}", answer.status));
    return gateway_from_description(location, responder, answer.body);
}

struct SoapArgument {
    std::string_view name;
    std::string value;
};

// One SOAP action; the inner XML of its response element, or the gateway's fault as
// "Gateway error {code}: {description}".
std::expected<std::string, std::string> soap_call(const Gateway& gateway, const GatewayConfig& config,
                                                  std::string_view action, const std::vector<SoapArgument>& arguments) {
    std::string args;
    // Values are escaped since they may hold markup characters; the names are written as they are
    // and must be valid element names.
    for (const auto& [name, value] : arguments) args += fmt::format("<{0}>{1}</{0}>", name, xml_escape(value));
    const std::string body = fmt::format(
        "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}>"
        "</s:Body></s:Envelope>\r\n",
        action, gateway.service_type, args);
    const std::string request = fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
        "SOAPAction: \"{}#{}\"\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        gateway.control_path, gateway.host, gateway.port, gateway.service_type, action, body.size(), body);
    TRY(answer, http_exchange(gateway.host, gateway.port, request, config.request_limit, kSoapCap));
    // A SOAP fault arrives with an HTTP error status and its details in the body. A body that
    // can't be read as XML counts as having no code, and the HTTP status is reported instead.
    if (answer.status != 200) {
        auto code = xml_text(answer.body, "errorCode");
        auto text = xml_text(answer.body, "errorDescription");
        if (code && *code && !(*code)->empty()) {
            std::string description = text && *text ? **text : std::string();
            // add_port_mapping recognises a fault by the start of this text, so the wording and
            // the place of the code must change in both places together.
            return std::unexpected(description.empty() ? fmt::format("Gateway error {}", **code)
                                                       : fmt::format("Gateway error {}: {}", **code, description));
        }
        return std::unexpected(fmt::format("the gateway answered HTTP {}", answer.status));
    }
    // The element is named after the action: "AddPortMapping" is answered by
    // "AddPortMappingResponse". A 200 answer without it counts as a failure.
    TRY(response, xml_elements(answer.body, fmt::format("{}Response", action)));
    if (response.empty()) return std::unexpected(fmt::format("the gateway's answer has no {}Response", action));
    return std::string(response.front());
}

// For values that must be present: a missing element becomes an error here, whereas callers of
// xml_text can let it pass.
std::expected<std::string, std::string> soap_value(std::string_view response, std::string_view name) {
    TRY(value, xml_text(response, name));
    if (!value) return std::unexpected(fmt::format("the gateway's answer has no {}", name));
    return std::move(*value);
}

template <class T>
std::expected<T, std::string> soap_number(std::string_view response, std::string_view name) {
    TRY(text, soap_value(response, name));
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing characters and values outside T are both errors, so a port of 70000 read as a
    // 16-bit number is refused rather than wrapped.
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(fmt::format("the gateway's {} is not a number: {}", name, text));
    }
    return value;
}

}  // namespace

// Returns a copy taken under the lock, so a later set_gateway_config does not change what the
// caller holds.
GatewayConfig gateway_config() {
    std::lock_guard lock(config_mutex);
    return current_config;
}

void set_gateway_config(GatewayConfig config) {
    std::lock_guard lock(config_mutex);
    current_config = std::move(config);
}

// Does no network access: it works from the XML text, the URL it was fetched from and the address
// it came from. The first two settle the control URL, the third restricts it.
std::expected<Gateway, std::string> gateway_from_description(std::string_view location, std::string_view responder,
                                                             std::string_view description) {
    TRY_WITH(services, xml_elements(description, "service"), in_description);
    std::optional<std::pair<std::string, std::string>> chosen;  // type, control URL
    // The wanted types form the outer loop, so preference beats document order: if
    // WANPPPConnection:1 is listed before WANIPConnection:1, the latter is still chosen. A service
    // without a type or with an empty control URL is passed over.
    for (auto wanted : kServices) {
        for (auto service : services) {
            TRY_WITH(type, xml_text(service, "serviceType"), in_description);
            TRY_WITH(control, xml_text(service, "controlURL"), in_description);
            if (type && *type == wanted && control && !control->empty()) {
                chosen.emplace(*type, *control);
                break;
            }
        }
        if (chosen) break;
    }
    if (!chosen) return std::unexpected("the device offers no WANIPConnection or WANPPPConnection service");

    TRY(root, parse_url(location));
    // Relative control URLs resolve against the description's own location unless a non-empty
    // URLBase replaces it. A URLBase that is given but can't be parsed fails the whole
    // description.
    Url base = root;
    auto url_base = xml_text(description, "URLBase");
    if (url_base && *url_base && !(*url_base)->empty()) {
        TRY_WITH(parsed, parse_url(**url_base), in_description);
        base = parsed;
    }
    Url control;
    const std::string& given = chosen->second;
    // Three forms are accepted: a full URL, which ignores the base; a path from the root, which
    // keeps the base's host and port; and a relative path.
    if (given.find("://") != std::string::npos) {
        TRY_WITH(parsed, parse_url(given), in_control_url);
        control = parsed;
    } else {
        control = base;
        if (given.starts_with('/')) {
            control.path = given;
        } else {
            // The relative path replaces the last segment of the base: "/desc/igd.xml" with
            // "ctl/ip" gives "/desc/ctl/ip".
            auto dir = base.path.substr(0, base.path.rfind('/') + 1);
            control.path = (dir.empty() ? "/" : dir) + given;
        }
    }
    // Checked after resolving, so it covers a host from URLBase as well as one in the control URL
    // itself. The port may differ from the description's.
    if (control.host != responder) {
        return std::unexpected(fmt::format("control URL http://{}:{}{} points at another host than the gateway ({})",
                                           control.host, control.port, control.path, responder));
    }
    Gateway gateway;
    // addr keeps the host and port of the description, while host and port below are those that
    // SOAP requests go to.
    gateway.addr = fmt::format("{}:{}", root.host, root.port);
    gateway.root_url = std::string(location);
    gateway.service_type = chosen->first;
    gateway.host = control.host;
    gateway.port = control.port;
    gateway.control_path = control.path;
    gateway.control_url = fmt::format("http://{}:{}{}", control.host, control.port, control.path);
    return gateway;
}

// Returns the first gateway whose description proves usable; an answer that fails leaves the
// search running until the deadline.
std::expected<Gateway, std::string> search_gateway(const GatewayConfig& config) {
    const auto deadline = Clock::now() + config.search_limit;
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(system_error("socket", errno));
    sockaddr_in local{};
    // No port is set, so the system picks a free one, and the answers come back to it.
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        return std::unexpected(system_error("bind", errno));
    }
    // Lets the search pass at most one router, as each hop takes one off the TTL.
    unsigned char ttl = 2;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(config.discovery_port);
    if (::inet_pton(AF_INET, config.discovery_address.c_str(), &target.sin_addr) != 1) {
        return std::unexpected(fmt::format("invalid discovery address: {}", config.discovery_address));
    }
    // MX lets a device delay its answer by up to two seconds, so a search_limit below that may
    // miss some. The HOST line is fixed even when the configuration sends the datagram elsewhere.
    const std::string search = fmt::format(
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n",
        kSearchTarget);
    // Twice: a datagram may be lost, and gateways answer each search.
    for (int i = 0; i < 2; ++i) {
        if (::sendto(fd.get(), search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) <
            0) {
            return std::unexpected(system_error("sending the search", errno));
        }
    }
    std::optional<std::string> last_error;
    // Locations already looked at. Two searches usually bring the same answer twice, and a
    // description that failed once is not fetched again.
    std::vector<std::string> tried;
    std::array<char, kDatagramCap> datagram{};
    while (true) {
        pollfd p{fd.get(), POLLIN, 0};
        // After the deadline the timeout is 0, so answers already queued are still read before the
        // loop ends.
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(system_error("poll", errno));
        if (ready == 0) break;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        auto n =
            ::recvfrom(fd.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) continue;
        std::string_view message(datagram.data(), std::size_t(n));
        // Other datagrams may reach this port too; those that are not a 200 answer or have no
        // location are ignored.
        if (!message.starts_with("HTTP/1.1 200") && !message.starts_with("HTTP/1.0 200")) continue;
        auto location = ssdp_header(message, "location");
        if (!location) continue;
        if (std::find(tried.begin(), tried.end(), *location) != tried.end()) continue;
        tried.push_back(*location);
        std::array<char, INET_ADDRSTRLEN> text{};
        ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
        // The sender's address, not anything written in the message, is what the description's
        // host is checked against. The fetch runs under its own request_limit, so the search as a
        // whole can outlast search_limit.
        auto gateway = gateway_at(*location, text.data(), config);
        if (gateway) return gateway;
        last_error = gateway.error();
    }
    // The reason the last candidate failed says more than "no gateway answered", which is kept for
    // when none was tried.
    if (last_error) return std::unexpected(*last_error);
    return std::unexpected(
        fmt::format("no gateway answered the search within {}", describe_limit(config.search_limit)));
}

std::expected<std::string, std::string> get_external_ip(const Gateway& gateway, const GatewayConfig& config) {
    TRY(response, soap_call(gateway, config, "GetExternalIPAddress", {}));
    TRY(ip, soap_value(response, "NewExternalIPAddress"));
    // Large enough for an IPv6 address, the longer of the two. The bytes only serve the check; the
    // text is returned as the gateway sent it, and an empty one is an error.
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, ip.c_str(), bytes.data()) != 1 && ::inet_pton(AF_INET6, ip.c_str(), bytes.data()) != 1) {
        return std::unexpected(fmt::format("the gateway's external address is not an IP address: {}", ip));
    }
    return ip;
}

// Returns the lease that was accepted, which can differ from the one asked for: the caller gets 0
// if the second attempt below was needed.
std::expected<std::uint32_t, std::string> add_port_mapping(const Gateway& gateway, const GatewayConfig& config,
                                                           std::string_view protocol, std::uint16_t external_port,
                                                           std::string_view internal_client,
                                                           std::uint16_t internal_port, std::string_view description,
                                                           std::uint32_t lease_seconds) {
    // The arguments go out in the order listed, which is the order the service defines for this
    // action. The empty remote host stands for any remote address.
    auto call = [&](std::uint32_t lease) {
        return soap_call(gateway, config, "AddPortMapping",
                         {{"NewRemoteHost", ""},
                          {"NewExternalPort", std::to_string(external_port)},
                          {"NewProtocol", std::string(protocol)},
                          {"NewInternalPort", std::to_string(internal_port)},
                          {"NewInternalClient", std::string(internal_client)},
                          {"NewEnabled", "1"},
                          {"NewPortMappingDescription", std::string(description)},
                          {"NewLeaseDuration", std::to_string(lease)}});
    };
    auto added = call(lease_seconds);
    // Only fault 725 leads to a second attempt, and only if the first asked for a lease other than
    // 0, as the same request would otherwise be repeated.
    if (!added && lease_seconds != 0 && added.error().starts_with("Gateway error 725")) {
        lease_seconds = 0;
        added = call(0);
    }
    TRY_OK(added);
    return lease_seconds;
}

std::expected<void, std::string> delete_port_mapping(const Gateway& gateway, const GatewayConfig& config,
                                                     std::string_view protocol, std::uint16_t external_port) {
    // Remote host, external port and protocol together identify a mapping, so the remote host is
    // empty here as it is in add_port_mapping.
    auto deleted = soap_call(gateway, config, "DeletePortMapping",
                             {{"NewRemoteHost", ""},
                              {"NewExternalPort", std::to_string(external_port)},
                              {"NewProtocol", std::string(protocol)}});
    TRY_OK(deleted);
    return {};
}

// Reads one entry of the gateway's mapping table by position. An index that the gateway rejects
// comes back as its fault text, in the error.
std::expected<MappingEntry, std::string> get_mapping_entry(const Gateway& gateway, const GatewayConfig& config,
                                                           std::uint32_t index) {
    auto answered =
        soap_call(gateway, config, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}});
    TRY(response, std::move(answered));
    MappingEntry entry;
    // Remote host and description may be missing and then become empty strings; the other fields
    // are required, and lacking one fails the entry.
    TRY(remote, xml_text(response, "NewRemoteHost"));
    entry.remote_host = remote.value_or("");
    TRY(external, soap_number<std::uint16_t>(response, "NewExternalPort"));
    TRY(internal, soap_number<std::uint16_t>(response, "NewInternalPort"));
    TRY(lease, soap_number<std::uint32_t>(response, "NewLeaseDuration"));
    TRY(protocol, soap_value(response, "NewProtocol"));
    TRY(client, soap_value(response, "NewInternalClient"));
    TRY(enabled, soap_value(response, "NewEnabled"));
    TRY(description, xml_text(response, "NewPortMappingDescription"));
    entry.external_port = external;
    entry.internal_port = internal;
    entry.lease_duration = lease;
    entry.protocol = std::move(protocol);
    entry.internal_client = std::move(client);
    // Both spellings of an XML boolean's true value are accepted; any other text counts as
    // disabled.
    entry.enabled = enabled == "1" || enabled == "true";
    entry.description = description.value_or("");
    return entry;
}

}  // namespace mirrowdale::services::upnp
