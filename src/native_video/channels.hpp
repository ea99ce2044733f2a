#pragma once
// The queues between the threads of a native video runtime: the helper control channel (many
// senders, the helper thread receives), the worker's inbox (the helper thread sends) and one-shot
// reply channels. A send never blocks; it fails, handing the value back, once the receiver is
// gone. A receive reports disconnection once every sender is gone and nothing is queued.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "native_video/events.hpp"
#include "native_video/protocol.hpp"
#include "native_video/surface_channel.hpp"

namespace mirrowdale::native_video {

template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<T> queue;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { attach(); }
        Sender(const Sender& o) : s_(o.s_) { attach(); }
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) {
            detach();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Sender() { detach(); }
        explicit operator bool() const { return s_ != nullptr; }

        // Queues the value; hands it back when the receiver is gone.
        std::expected<void, T> send(T value) const {
            if (!s_) return std::unexpected(std::move(value));
            std::unique_lock lock(s_->mutex);
            if (!s_->receiver_alive) return std::unexpected(std::move(value));
            s_->queue.push_back(std::move(value));
            lock.unlock();
            s_->ready.notify_one();
            return {};
        }
        void reset() {
            detach();
            s_.reset();
        }

    private:
        void attach() {
            if (!s_) return;
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        void detach() {
            if (!s_) return;
            std::unique_lock lock(s_->mutex);
            if (--s_->senders == 0) {
                lock.unlock();
                s_->ready.notify_all();
            }
        }
        std::shared_ptr<Shared> s_;
    };

    enum class Status { Value, Empty, Timeout, Disconnected };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        ~Receiver() { close(); }

        // Waits without a limit; none once disconnected.
        std::optional<T> recv() {
            std::unique_lock lock(s_->mutex);
            s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
            return take(lock);
        }
        // Status Empty when nothing is queued and senders remain.
        std::pair<Status, std::optional<T>> try_recv() {
            std::unique_lock lock(s_->mutex);
            if (!s_->queue.empty()) return {Status::Value, take(lock)};
            return {s_->senders == 0 ? Status::Disconnected : Status::Empty, std::nullopt};
        }
        std::pair<Status, std::optional<T>> recv_until(std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(s_->mutex);
            if (!s_->ready.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->senders == 0; }))
                return {Status::Timeout, std::nullopt};
            if (!s_->queue.empty()) return {Status::Value, take(lock)};
            return {Status::Disconnected, std::nullopt};
        }
        // Drops the receiver: later sends fail and queued values are dropped.
        void close() {
            if (!s_) return;
            std::deque<T> dropped;
            {
                std::lock_guard lock(s_->mutex);
                s_->receiver_alive = false;
                dropped.swap(s_->queue);
            }
            s_.reset();
        }

    private:
        std::optional<T> take(std::unique_lock<std::mutex>&) {
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return v;
        }
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Receiver(s)};
    }
};

struct ReleaseSurface {
    SurfaceFrameRelease release;
};
struct Shutdown {};
using HelperControl = std::variant<HelperCommand, ReleaseSurface, Shutdown>;
using HelperControlSender = Channel<HelperControl>::Sender;
using HelperControlReceiver = Channel<HelperControl>::Receiver;

struct HelperEventMessage {
    NativeVideoEvent event;
};
struct HelperExited {
    bool clean = false;
};
struct HelperFailed {
    std::string message;
};
using RuntimeMessage = std::variant<HelperEventMessage, SurfacePacket, HelperExited, HelperFailed>;
using RuntimeSender = Channel<RuntimeMessage>::Sender;
using RuntimeReceiver = Channel<RuntimeMessage>::Receiver;

// Success, or an error text.
using Reply = std::expected<void, std::string>;
using ReplySender = Channel<Reply>::Sender;
using ReplyReceiver = Channel<Reply>::Receiver;

inline std::expected<void, HelperControl> send_helper_command(const HelperControlSender& sender, HelperControl value) {
    return sender.send(std::move(value));
}

inline void send_reply(const ReplySender& sender, Reply reply) { (void)sender.send(std::move(reply)); }

// The outcome of waiting for a reply for at most two seconds: the reply, or no reply with the
// channel's own text ("timed out waiting on channel", "channel is empty and sending half is
// closed").
struct WaitedReply {
    bool replied = false;
    Reply reply;
    std::string no_reply;
};
inline WaitedReply recv_reply_timeout_2s(ReplyReceiver& receiver,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    auto [status, value] = receiver.recv_until(std::chrono::steady_clock::now() + limit);
    if (status == Channel<Reply>::Status::Value) return {true, std::move(*value), {}};
    if (status == Channel<Reply>::Status::Timeout) return {false, {}, "timed out waiting on channel"};
    return {false, {}, "channel is empty and sending half is closed"};
}

}  // namespace mirrowdale::native_video
