#pragma once
// A plain HTTP server on an address of the test's choice (IPv4 or IPv6) that answers every
// request with one fixed reply and counts the connections it took: a page only the machine itself
// can reach, or a "public" site that redirects.  Made on a thread that joined a network namespace,
// it listens in that namespace.

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mirrowdale::testing {

class FixedServer {
public:
    FixedServer(const char* address, std::string reply);
    ~FixedServer();
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int connections() const { return connections_.load(); }

private:
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string reply_;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A complete 200 answer holding an HTML page with this title.
std::string html_page(std::string_view title);

}  // namespace mirrowdale::testing
