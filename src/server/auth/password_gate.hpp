#pragma once
// Argon2 work (hashing and verifying passwords, 19 MiB and two passes each) runs on the blocking
// pool, and at most `kPasswordWorkSlots` such computations run at once in the whole process: a
// burst of logins from many addresses then queues here, costing neither the async workers nor
// unbounded memory, and never occupies blocking-pool threads while it waits.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

#include "util/runtime.hpp"

namespace mirrowdale::server {

inline constexpr std::size_t kPasswordWorkSlots = 2;

// One held slot; giving it up lets the next waiter in.
class PasswordSlot {
public:
    PasswordSlot() = default;
    PasswordSlot(PasswordSlot&& other) noexcept : held_(other.held_) { other.held_ = false; }
    PasswordSlot& operator=(PasswordSlot&&) = delete;
    PasswordSlot(const PasswordSlot&) = delete;
    ~PasswordSlot();

private:
    friend boost::asio::awaitable<PasswordSlot> acquire_password_slot();
    bool held_ = false;
};

// Waits (asynchronously) for a free slot.
boost::asio::awaitable<PasswordSlot> acquire_password_slot();

// Runs `fn` on the blocking pool while holding a slot.
template <class F>
boost::asio::awaitable<util::Joined<util::detail::BlockingResult<F>>> run_password_work(F fn) {
    PasswordSlot slot = co_await acquire_password_slot();
    co_return co_await util::blocking(std::move(fn));
}

}  // namespace mirrowdale::server
