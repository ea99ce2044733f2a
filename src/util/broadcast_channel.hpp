#pragma once
// A multi-consumer ring of text frames.  Every subscriber sees, in sending order, each frame sent
// after it subscribed; a frame stays in its slot until `capacity` later frames have been sent.  A
// subscriber that falls further behind is told how many frames it lost and then goes on with the
// oldest frame still held.  Sending never waits for subscribers: it takes the ring's lock for the
// slot write only, and wakes waiting subscribers by posting to their own executors.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace mirrowdale::util {

namespace asio = boost::asio;

// One frame as every subscriber receives it; all subscribers share the same text.
using Frame = std::shared_ptr<const std::string>;

// What one receive gives back.
struct Received {
    enum class Kind {
        Frame,      // `frame` holds the next frame
        Lagged,     // `missed` frames were overwritten; the next receive gives the oldest held
        Empty,      // nothing new yet (only from try_receive)
        Closed,     // the sending end is gone and every held frame was read
        Cancelled,  // an asynchronous wait was cancelled before anything arrived
    };
    Kind kind = Kind::Empty;
    Frame frame;
    std::uint64_t missed = 0;
};

namespace detail {
struct RingState;
// Called once by the ring when the waiting subscriber may receive again (or the wait is dropped).
using Wake = std::move_only_function<void(boost::system::error_code)>;
// Registers `wake` unless a receive would already succeed; answers false in that case.  The
// returned key lets a cancellation remove exactly this wait.
bool arm_wait(const std::shared_ptr<RingState>& state, std::uint64_t position, Wake& wake,
              std::uint64_t& key);
void cancel_wait(const std::weak_ptr<RingState>& state, std::uint64_t key);
}  // namespace detail

class BroadcastChannel;

// The receiving end of one subscription.  Not shared between threads: one stream reads it.
class Subscriber {
public:
    Subscriber(Subscriber&&) noexcept;
    Subscriber& operator=(Subscriber&&) noexcept;
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    ~Subscriber();

    // Never waits; answers Frame, Lagged, Empty or Closed.
    Received try_receive();

    // Waits without blocking a thread for the next Frame, Lagged or Closed.  A cancelled wait
    // (through the handler's cancellation slot, as awaitable operators do) answers Cancelled.
    asio::awaitable<Received> next();

    // Completion signature void(boost::system::error_code): completes once try_receive would
    // answer something other than Empty, or with operation_aborted when cancelled.
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { initiate_wait(std::move(handler)); }, token);
    }

private:
    friend class BroadcastChannel;
    Subscriber(std::shared_ptr<detail::RingState> state, std::uint64_t position);

    template <class Handler>
    void initiate_wait(Handler handler);

    std::shared_ptr<detail::RingState> state_;
    std::uint64_t position_ = 0;  // sequence number of the next frame this subscriber wants
};

// The sending end.  Dropping it closes the ring: waiting subscribers wake and see Closed once
// they have read what is held.
class BroadcastChannel {
public:
    explicit BroadcastChannel(std::size_t capacity);
    ~BroadcastChannel();
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    // Stores the frame and wakes the waiting subscribers; without subscribers the frame is
    // simply dropped.  Never blocks on a subscriber.
    void send(std::string frame);
    // A new subscription that starts with the next frame sent; the ring keeps no history for it.
    Subscriber subscribe();
    std::size_t subscriber_count() const;
    std::size_t capacity() const;

private:
    std::shared_ptr<detail::RingState> state_;
};

template <class Handler>
void Subscriber::initiate_wait(Handler handler) {
    // The handler runs on its own executor, never inline on the sender's thread; the tracked
    // executor keeps that executor's io_context alive while we wait.
    auto executor = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    detail::Wake wake = [handler = std::move(handler),
                         executor = std::move(executor)](boost::system::error_code ec) mutable {
        asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    std::uint64_t key = 0;
    if (!detail::arm_wait(state_, position_, wake, key)) {
        wake(boost::system::error_code{});
        return;
    }
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<detail::RingState>(state_), key](asio::cancellation_type) {
            detail::cancel_wait(weak, key);
        });
    }
}

}  // namespace mirrowdale::util
