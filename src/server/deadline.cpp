#include "server/deadline.hpp"

namespace mirrowdale::server {

using Clock = std::chrono::steady_clock;

// Shared with the timer's handler, which may run after the connection has gone: the socket is
// reached only while `socket` is set.
struct SocketDeadline::Watch : std::enable_shared_from_this<Watch> {
    explicit Watch(boost::asio::ip::tcp::socket& s) : timer(s.get_executor()), socket(&s) {}

    boost::asio::steady_timer timer;
    boost::asio::ip::tcp::socket* socket;
    Clock::time_point deadline = Clock::time_point::max();
    bool armed = false;
    bool expired = false;

    void arm() {
        armed = true;
        timer.expires_at(deadline);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->fired(); });
    }

    void fired() {
        armed = false;
        if (!socket || deadline == Clock::time_point::max()) return;
        if (Clock::now() < deadline) {
            arm();  // the limit moved on since the timer was set
            return;
        }
        expired = true;
        boost::system::error_code ignored;
        socket->cancel(ignored);
    }
};

SocketDeadline::SocketDeadline(boost::asio::ip::tcp::socket& socket) : watch_(std::make_shared<Watch>(socket)) {}

SocketDeadline::~SocketDeadline() {
    watch_->socket = nullptr;
    watch_->timer.cancel();
}

void SocketDeadline::expires_after(Clock::duration limit) {
    watch_->deadline = Clock::now() + limit;
    watch_->expired = false;
    // A timer set for a later time than the new limit is set again; one set earlier wakes, finds
    // the limit ahead and waits on.
    if (!watch_->armed) {
        watch_->arm();
    } else if (watch_->timer.expiry() > watch_->deadline) {
        watch_->timer.cancel();  // its handler runs `fired`, which arms it for the new limit
    }
}

void SocketDeadline::expires_never() { watch_->deadline = Clock::time_point::max(); }

bool SocketDeadline::expired() const { return watch_->expired; }

}  // namespace mirrowdale::server
