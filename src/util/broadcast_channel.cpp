/*
 * Keeps a ring of frames that a sender and its subscribers share, with one mutex over the slots,
 * the sent count, the closed flag and the registered waits. Positions are sequence numbers, so a
 * subscriber tells new, overwritten and absent frames apart by comparing its own position with the
 * sent count. A wait is registered only while nothing can be received, and whoever takes it out of
 * the map under the lock (a send, the channel's destructor or a cancellation) runs it after
 * unlocking.
 */
#include "util/broadcast_channel.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirrowdale::util {

namespace detail {

struct RingState {
    explicit RingState(std::size_t capacity) : slots(capacity) {}

    mutable std::mutex mutex;
    std::vector<Frame> slots;
    std::uint64_t sent = 0;  // frames sent so far; frame n lives in slots[n % capacity]
    bool closed = false;
    std::size_t subscribers = 0;
    std::uint64_t next_key = 0;
    std::map<std::uint64_t, Wake> waiters;

    // With 4 slots and 10 frames sent, frames 6 to 9 are held and the answer is 6. The caller
    // holds the mutex.
    std::uint64_t oldest_held() const {
        return sent > slots.size() ? sent - slots.size() : 0;
    }
    bool ready_for(std::uint64_t position) const { return position < sent || closed; }

    // Takes every registered wait out under the lock; the caller runs them after unlocking.
    std::map<std::uint64_t, Wake> take_waiters() { return std::exchange(waiters, {}); }
};

namespace {
void run_all(std::map<std::uint64_t, Wake> waiters, boost::system::error_code ec) {
    for (auto& [key, wake] : waiters) wake(ec);
}
}  // namespace

bool arm_wait(const std::shared_ptr<RingState>& state, std::uint64_t position, Wake& wake,
              std::uint64_t& key) {
    // Test and registration share one lock; a send between them would find no waiter, and the wait
    // would miss its frame. On false `wake` is left intact for the caller to run.
    std::lock_guard lock(state->mutex);
    if (state->ready_for(position)) return false;
    key = state->next_key++;
    state->waiters.emplace(key, std::move(wake));
    return true;
}

void cancel_wait(const std::weak_ptr<RingState>& weak, std::uint64_t key) {
    // The ring may be gone by the time a cancellation arrives; then no wait is left.
    auto state = weak.lock();
    if (!state) return;
    Wake wake;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->waiters.find(key);
        // Already woken by a sender: the completion is on its way and wins.
        if (it == state->waiters.end()) return;
        wake = std::move(it->second);
        state->waiters.erase(it);
    }
    wake(asio::error::operation_aborted);
}

}  // namespace detail

BroadcastChannel::BroadcastChannel(std::size_t capacity)
    : state_(std::make_shared<detail::RingState>(capacity == 0 ? 1 : capacity)) {}

BroadcastChannel::~BroadcastChannel() {
    std::map<std::uint64_t, detail::Wake> waiters;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        waiters = state_->take_waiters();
    }
    // Subscribers co-own the state, so held frames stay readable; woken waits get no error and
    // learn of the closing by receiving.
    detail::run_all(std::move(waiters), {});
}

void BroadcastChannel::send(std::string frame) {
    auto shared = std::make_shared<const std::string>(std::move(frame));
    std::map<std::uint64_t, detail::Wake> waiters;
    {
        std::lock_guard lock(state_->mutex);
        // Nobody listens: the frame is lost, as it would be for any later subscriber anyway.
        if (state_->subscribers == 0) return;
        state_->slots[state_->sent % state_->slots.size()] = std::move(shared);
        ++state_->sent;
        waiters = state_->take_waiters();
    }
    detail::run_all(std::move(waiters), {});
}

Subscriber BroadcastChannel::subscribe() {
    std::lock_guard lock(state_->mutex);
    ++state_->subscribers;
    return Subscriber(state_, state_->sent);
}

std::size_t BroadcastChannel::subscriber_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->subscribers;
}

// Needs no lock, as the slot vector keeps its size for life.
std::size_t BroadcastChannel::capacity() const { return state_->slots.size(); }

Subscriber::Subscriber(std::shared_ptr<detail::RingState> state, std::uint64_t position)
    : state_(std::move(state)), position_(position) {}

// The null state left in `other` keeps its destructor from counting the subscription down a second
// time.
Subscriber::Subscriber(Subscriber&& other) noexcept
    : state_(std::move(other.state_)), position_(other.position_) {}

Subscriber& Subscriber::operator=(Subscriber&& other) noexcept {
    if (this != &other) {
        // `old` gives the previous subscription back when this block ends.
        Subscriber old(std::move(*this));
        state_ = std::move(other.state_);
        position_ = other.position_;
    }
    return *this;
}

Subscriber::~Subscriber() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->subscribers;
    // With no subscriber left, the held frames can go: nobody can ever read them.
    if (state_->subscribers == 0) {
        // `sent` stays, and new subscribers start there, so they never read an emptied slot.
        for (auto& slot : state_->slots) slot.reset();
    }
}

Received Subscriber::try_receive() {
    if (!state_) return {Received::Kind::Closed, nullptr, 0};
    std::lock_guard lock(state_->mutex);
    auto oldest = state_->oldest_held();
    if (position_ < oldest) {
        // Position 2 with oldest 6 answers Lagged with 4 missed and goes on at 6.
        Received lagged{Received::Kind::Lagged, nullptr, oldest - position_};
        position_ = oldest;
        return lagged;
    }
    if (position_ < state_->sent) {
        Frame frame = state_->slots[position_ % state_->slots.size()];
        ++position_;
        return {Received::Kind::Frame, std::move(frame), 0};
    }
    // Tested last, so that held frames are still read after closing.
    if (state_->closed) return {Received::Kind::Closed, nullptr, 0};
    return {};
}

asio::awaitable<Received> Subscriber::next() {
    for (;;) {
        auto received = try_receive();
        if (received.kind != Received::Kind::Empty) co_return received;
        auto [ec] = co_await async_wait_ready(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Received{Received::Kind::Cancelled, nullptr, 0};
    }
}

}  // namespace mirrowdale::util
