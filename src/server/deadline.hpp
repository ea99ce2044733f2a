#pragma once
// The time limit of a connection's socket operations: one timer per connection, however many
// operations it runs. Setting the limit only notes a time; the timer is armed when it is not
// already and, when it fires early, waits again for the limit noted since. When the limit passes
// the operations pending on the socket are cancelled (they complete with operation_aborted).
//
// Like the socket it watches, it belongs to one thread at a time: use it on the connection's own
// lane or strand.

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace mirrowdale::server {

class SocketDeadline {
public:
    explicit SocketDeadline(boost::asio::ip::tcp::socket& socket);
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Operations started from now on are cancelled once `limit` has passed.
    void expires_after(std::chrono::steady_clock::duration limit);
    // No limit until the next `expires_after`.
    void expires_never();
    // Whether the limit passed and cancelled what was pending.
    bool expired() const;

private:
    struct Watch;
    std::shared_ptr<Watch> watch_;
};

}  // namespace mirrowdale::server
