#include "server/auth/password_gate.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirrowdale::server {
namespace {

namespace asio = boost::asio;
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each held slot is one message in the channel: a sender waits while all slots are taken, and
// taking a message out frees one.  The channel is thread-safe and lives for the process.
SlotChannel& slots() {
    static SlotChannel channel(util::blocking_pool().get_executor(), kPasswordWorkSlots);
    return channel;
}

}  // namespace

PasswordSlot::~PasswordSlot() {
    if (held_) slots().try_receive([](boost::system::error_code) {});
}

asio::awaitable<PasswordSlot> acquire_password_slot() {
    co_await slots().async_send(boost::system::error_code{}, asio::use_awaitable);
    PasswordSlot slot;
    slot.held_ = true;
    co_return slot;
}

}  // namespace mirrowdale::server
