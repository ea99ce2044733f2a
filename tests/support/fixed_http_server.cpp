#include "support/fixed_http_server.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace mirrowdale::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

FixedServer::FixedServer(const char* address, std::string reply)
    : acceptor_(io_, {asio::ip::make_address(address), 0}), reply_(std::move(reply)) {
    thread_ = std::thread([this] {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            ++connections_;
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n", ec);
            if (!ec) asio::write(socket, asio::buffer(reply_), ec);
        }
    });
}

FixedServer::~FixedServer() {
    stopping_ = true;
    // Shutting the listening socket down ends the accept that waits on it; a connection to wake it
    // would not reach a listener of another network namespace.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
}

std::string html_page(std::string_view title) {
    std::string body = fmt::format("<html><head><title>{}</title></head><body>x</body></html>", title);
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(),
        body);
}

}  // namespace mirrowdale::testing
