/*
 * Checks how events become text frames and how a broadcast channel hands these to its subscribers.
 * format_event_frame turns a type, a JSON payload and a time into one "data: ..." frame;
 * broadcast_event sends such frames through one of the bus's channels, and a subscriber takes them
 * with try_receive, async_wait_ready or next. A channel holds a bounded run of recent frames, so a
 * subscriber that falls behind gets a Lagged result with the number it missed, then goes on from
 * the oldest frame still held. The later tests run subscribers on a runtime's threads to check
 * waiting, closing and cancelling.
 */
#include "services/events/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "util/runtime.hpp"

namespace mirrowdale::services {
namespace {

namespace asio = boost::asio;
using util::BroadcastChannel;
using util::Received;
using util::Subscriber;
using Kind = Received::Kind;
using namespace std::chrono_literals;

std::string frame_text(const Received& r) { return r.frame ? *r.frame : std::string("<none>"); }

// Takes frames until the first result of another kind, which is dropped without being reported. A
// test that expects a lag therefore calls try_receive itself before draining.
std::vector<std::string> drain(Subscriber& sub) {
    std::vector<std::string> out;
    for (auto r = sub.try_receive(); r.kind == Kind::Frame; r = sub.try_receive())
        out.push_back(*r.frame);
    return out;
}

TEST(FormatEventFrame, SortedKeysCompactAndShortestExactFraction) {
    using namespace std::chrono;
    // 2026-12-14T10:00:00Z
    const sys_seconds whole{seconds{1797242400}};
    // The fraction is written with no digits or with three, six or nine, the fewest that hold it
    // exactly: 250 ms gives .250, while 123456780 ns needs all nine and keeps its last zero. The
    // nanosecond entries compile only where system_clock's duration can hold nanoseconds.
    struct Case {
        system_clock::duration offset;
        const char* stamp;
    } cases[] = {
        {0ns, "2026-12-14T10:00:00+00:00"},
        {250ms, "2026-12-14T10:00:00.250+00:00"},
        {1us, "2026-12-14T10:00:00.000001+00:00"},
        {1ns, "2026-12-14T10:00:00.000000001+00:00"},
        {123456780ns, "2026-12-14T10:00:00.123456780+00:00"},
    };
    for (const auto& c : cases) {
        // task_type is put in before task_id, yet the expected text has task_id first:
        // nlohmann::json keeps its object keys sorted.
        nlohmann::json data;
        data["task_type"] = "scan_directory";
        data["task_id"] = 7;
        auto frame = format_event_frame("task_started", data, whole + c.offset);
        // The doubled braces are fmt's escape for single ones. The two newlines at the end make
        // the blank line that ends a server-sent event.
        EXPECT_EQ(frame, fmt::format("data: {{\"data\":{{\"task_id\":7,\"task_type\":\"scan_directory\"}},"
                                     "\"timestamp\":\"{}\",\"type\":\"task_started\"}}\n\n",
                                     c.stamp));
    }
}

TEST(FormatEventFrame, InvalidUtf8InPayloadStillGivesAFrame) {
    // The byte 0xFF occurs in no valid UTF-8 text, and nlohmann's dump throws on it unless told
    // otherwise. The checks cover what comes before and after the bad byte and leave open what
    // replaces it.
    auto frame = format_event_frame("image_added", {{"filename", std::string("a\xff.jpg")}},
                                    std::chrono::system_clock::now());
    EXPECT_TRUE(frame.starts_with("data: {\"data\":{\"filename\":\"a"));
    EXPECT_TRUE(frame.ends_with("\"type\":\"image_added\"}\n\n"));
}

TEST(EventBus, SubscribersSeeOnlyLaterFramesOfTheirOwnChannelInOrder) {
    auto bus = make_event_bus();
    // Sent before anyone subscribes, so task_id 0 must be missing from what is drained below.
    broadcast_event(bus->library_events, "task_started", {{"task_id", 0}});  // nobody listens

    auto first = bus->library_events.subscribe();
    auto second = bus->library_events.subscribe();
    auto migration = bus->migration_events.subscribe();
    for (int i = 1; i <= 5; ++i) broadcast_event(bus->library_events, "task_started", {{"task_id", i}});
    broadcast_event(bus->migration_events, "migration_error", {{"error", "Migration cancelled by user"}});

    auto a = drain(first);
    auto b = drain(second);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a, b);
    for (int i = 1; i <= 5; ++i)
        EXPECT_NE(a[i - 1].find(fmt::format("{{\"task_id\":{}}}", i)), std::string::npos) << a[i - 1];
    auto m = drain(migration);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_NE(m[0].find("migration_error"), std::string::npos);
    // The migration frame must not have reached a library subscriber, and draining must leave the
    // subscriber open, so the answer is Empty rather than Closed.
    EXPECT_EQ(first.try_receive().kind, Kind::Empty);
}

TEST(BroadcastChannel, LaggingSubscriberIsToldHowManyItMissedAndResumesAtOldestHeld) {
    BroadcastChannel channel(256);
    auto slow = channel.subscribe();
    // 300 frames into a ring of 256 push out the first 300 - 256 = 44, numbers 0 to 43. The
    // subscriber is told 44 and then reads 44 to 299.
    for (int i = 0; i < 300; ++i) channel.send(std::to_string(i));

    auto lagged = slow.try_receive();
    ASSERT_EQ(lagged.kind, Kind::Lagged);
    EXPECT_EQ(lagged.missed, 44u);
    auto rest = drain(slow);
    ASSERT_EQ(rest.size(), 256u);
    EXPECT_EQ(rest.front(), "44");
    EXPECT_EQ(rest.back(), "299");

    // It goes on normally afterwards.
    channel.send("300");
    EXPECT_EQ(frame_text(slow.try_receive()), "300");
}

TEST(BroadcastChannel, SendersNeverWaitForSubscribers) {
    BroadcastChannel channel(256);
    auto idle = channel.subscribe();  // never reads
    asio::io_context never_run;       // its waiter's completion can never run
    std::atomic<bool> woke{false};
    // The completion is bound to a context that no thread runs yet, so it can be queued but not
    // executed. A send that waited for it would hang the senders.
    idle.async_wait_ready(asio::bind_executor(never_run, [&](boost::system::error_code) { woke = true; }));

    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&channel, t] {
            for (int i = 0; i < 5000; ++i) channel.send(fmt::format("{}:{}", t, i));
        });
    for (auto& s : senders) s.join();
    // Still false after all the sends: waking a waiter must only post to its executor, not call
    // the handler on the sender's thread.
    EXPECT_FALSE(woke);

    auto r = idle.try_receive();
    ASSERT_EQ(r.kind, Kind::Lagged);
    // 4 threads with 5000 sends make 20000 frames. The ring keeps the last 256, so 19744 were
    // missed.
    EXPECT_EQ(r.missed, 20000u - 256u);
    // Running the context on this thread at last delivers the queued completion; run returns once
    // no work is left.
    never_run.run();
    EXPECT_TRUE(woke);
}

TEST(BroadcastChannel, AsyncSubscriberGetsEveryFrameInOrderThenClosed) {
    util::Runtime rt(2);
    rt.start();
    // Held by pointer so that the channel can be destroyed while its subscriber lives on.
    auto channel = std::make_unique<BroadcastChannel>(256);
    auto sub = channel->subscribe();
    // The coroutine uses sub by reference from another thread. sub stays valid because the test
    // waits in reader.get() before it returns.
    auto reader = asio::co_spawn(
        rt.executor(),
        [&sub]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            for (;;) {
                auto r = co_await sub.next();
                if (r.kind != Kind::Frame) {
                    seen.push_back(r.kind == Kind::Closed ? "closed" : "unexpected");
                    co_return seen;
                }
                seen.push_back(*r.frame);
            }
        },
        asio::use_future);
    // Paced below the ring size so nothing is lost, with pauses that make the reader wait.
    for (int i = 0; i < 200; ++i) {
        // The 200 frames fit in the ring of 256 even if the reader has not run at all, so a Lagged
        // result here would be an error.
        channel->send(std::to_string(i));
        if (i % 20 == 0) std::this_thread::sleep_for(2ms);
    }
    // Destroying the channel is what ends the reader's loop; without it reader.get() would wait
    // forever. Frames sent before this must still arrive ahead of Closed.
    channel.reset();
    auto seen = reader.get();
    // 200 frames plus the closing mark.
    ASSERT_EQ(seen.size(), 201u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], std::to_string(i));
    EXPECT_EQ(seen.back(), "closed");
}

TEST(BroadcastChannel, CancelledWaitLeavesTheSubscriberUsable) {
    using namespace asio::experimental::awaitable_operators;
    util::Runtime rt(2);
    rt.start();
    BroadcastChannel channel(256);
    auto sub = channel.subscribe();
    auto outcome = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<std::string> {
            // Nothing is sent while both operations wait, so the 20 ms timer has to win. The ||
            // operator then cancels the pending next() and completes with a variant, in which
            // index 1 stands for the timer.
            asio::steady_timer keep_alive(co_await asio::this_coro::executor, 20ms);
            auto first = co_await (sub.next() || keep_alive.async_wait(asio::use_awaitable));
            std::string result = first.index() == 1 ? "timer" : "frame";
            // Sent only after the cancelled wait is over. If that wait had left something behind
            // in the subscriber, this frame would be lost or the next wait would hang.
            channel.send("after");
            auto r = co_await sub.next();
            co_return result + "," + frame_text(r);
        },
        asio::use_future);
    EXPECT_EQ(outcome.get(), "timer,after");
}

}  // namespace
}  // namespace mirrowdale::services
