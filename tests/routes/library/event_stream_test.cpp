// The library event stream: its body on its own (greeting, re-framing, keep-alive, lag, end), the
// route over real sockets in both protocols, and the per-client filter of directory events.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "server/event_stream.hpp"
#include "services/events/events.hpp"
#include "support/api_harness.hpp"
#include "support/event_stream_reader.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::library {
namespace {

using namespace std::chrono_literals;
using util::json;

// Pulls chunks of a streamed body on a runtime of its own.
class BodyPuller {
public:
    explicit BodyPuller(http::ChunkSource source) : source_(std::move(source)) { runtime_.start(); }
    ~BodyPuller() { runtime_.stop(); }
    std::optional<std::string> next() {
        return boost::asio::co_spawn(runtime_.executor(), source_(), boost::asio::use_future).get();
    }

private:
    http::ChunkSource source_;
    util::Runtime runtime_{1};
};

std::string type_of(const std::optional<std::string>& chunk) {
    if (!chunk) return "<end>";
    auto parsed = testing::event_json(*chunk);
    return parsed ? parsed->value("type", "?") : *chunk;
}

TEST(EventStreamBody, GreetsThenPassesFramesOnAndKeepsAlive) {
    util::BroadcastChannel channel(256);
    BodyPuller body(server::sse_event_stream(channel.subscribe(), {.keepalive = 30ms, .filter = {}}));
    auto greeting = body.next();
    ASSERT_TRUE(greeting);
    auto parsed = testing::event_json(*greeting);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)["type"], "connected");
    EXPECT_TRUE(greeting->starts_with(R"(data: {"timestamp":")")) << *greeting;

    services::broadcast_event(channel, "task_started", json{{"task_id", 7}});
    channel.send("not a bus frame");
    channel.send("data: line one\nline two\r\nthree\n\n");
    channel.send("data: \n\n");
    auto first = body.next();
    ASSERT_TRUE(first && first->starts_with("data: {\"data\":{\"task_id\":7},\"timestamp\":"));
    EXPECT_EQ(body.next(), "data: not a bus frame\n\n");
    EXPECT_EQ(body.next(), "data: line one\ndata: line two\ndata: three\n\n");
    EXPECT_EQ(body.next(), "\n");
    // Quiet now: a keep-alive comment, again and again.
    EXPECT_EQ(body.next(), ":\n\n");
    EXPECT_EQ(body.next(), ":\n\n");
}

TEST(EventStreamBody, LaggingSubscriberSkipsWhatWasOverwrittenOnce) {
    testing::LogCapture log;
    auto channel = std::make_unique<util::BroadcastChannel>(256);
    BodyPuller body(server::sse_event_stream(channel->subscribe(), {.keepalive = 10s, .filter = {}}));
    ASSERT_EQ(type_of(body.next()), "connected");
    for (int i = 0; i < 300; ++i) services::broadcast_event(*channel, fmt::format("e{}", i), nullptr);
    EXPECT_EQ(type_of(body.next()), "e44");
    auto warned = log.tagged("SSE subscriber lagged by");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "SSE subscriber lagged by 44 events");
    EXPECT_EQ(warned[0].target, "mirrowdale_lib::services::events");
    EXPECT_EQ(warned[0].level, util::log::Level::Warn);
    for (int i = 45; i < 300; ++i) ASSERT_EQ(type_of(body.next()), fmt::format("e{}", i));
    channel.reset();  // the sending end goes: the body ends once read out
    EXPECT_EQ(body.next(), std::nullopt);
}

// A stream notices that its client left when it next writes; until then it waits on the bus.
// Sends until every stream of the bus has ended, so no stream outlives the server under test.
void wait_for_streams_to_end(services::EventBus& bus) {
    for (int i = 0; i < 200 && bus.library_events.subscriber_count() > 0; ++i) {
        services::broadcast_event(bus.library_events, "bye", nullptr);
        std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(bus.library_events.subscriber_count(), 0u);
}

TEST(LibraryEventRoute, StreamsOverHttp1ToEveryClientInOrder) {
    testing::RunningServer server;
    auto& bus = *server.state()->events;
    services::broadcast_event(bus.library_events, "before_anyone", nullptr);
    {
        testing::EventStreamReader a(server.port(), "/api/library/events?library_id=whatever");
        testing::EventStreamReader b(server.port());
        EXPECT_EQ(a.status(), 200u);
        EXPECT_EQ(a.header("content-type"), "text/event-stream");
        EXPECT_EQ(a.header("cache-control"), "no-cache");
        EXPECT_EQ(a.header("referrer-policy"), "no-referrer");
        ASSERT_EQ(type_of(a.next_event()), "connected");
        ASSERT_EQ(type_of(b.next_event()), "connected");

        services::broadcast_event(bus.library_events, "image_added", json{{"directory_id", 1}, {"image_id", 5}});
        services::broadcast_event(bus.library_events, "family_mode", json{{"locked", false}});
        auto frame_a = a.next_event();
        ASSERT_TRUE(frame_a);
        EXPECT_TRUE(frame_a->starts_with(R"(data: {"data":{"directory_id":1,"image_id":5},"timestamp":")")) << *frame_a;
        EXPECT_EQ(type_of(a.next_event()), "family_mode");
        EXPECT_EQ(b.next_event(), frame_a);
        EXPECT_EQ(type_of(b.next_event()), "family_mode");
    }
    wait_for_streams_to_end(bus);
}

TEST(LibraryEventRoute, StreamsOverH2c) {
    testing::RunningServer server;
    auto& bus = *server.state()->events;
    // The stream never ends: the call gives what arrived within its wait.  The event goes out once
    // the stream has subscribed, which the greeting shows.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        while (!stop) {
            std::this_thread::sleep_for(100ms);
            if (bus.library_events.subscriber_count() > 0) {
                services::broadcast_event(bus.library_events, "task_progress", json{{"processed", 1}});
                return;
            }
        }
    });
    auto replies = testing::h2_calls(server.port(), {testing::make_call("GET", "/api/library/events")}, 2s);
    stop = true;
    sender.join();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[0].header("content-type"), "text/event-stream");
    EXPECT_EQ(replies[0].header("cache-control"), "no-cache");
    EXPECT_TRUE(replies[0].body.starts_with(R"(data: {"timestamp":")")) << replies[0].body;
    EXPECT_NE(replies[0].body.find(R"(data: {"data":{"processed":1},"timestamp":")"), std::string::npos) << replies[0].body;
    wait_for_streams_to_end(bus);
}

// Directory events reach a client only for directories it may see.
class FilteredStream : public ::testing::Test {
protected:
    void SetUp() override {
        api.exec(
            "INSERT INTO watch_directories (id, path, name, public_access, lan_visible, family_safe) VALUES "
            "(1, '/d/open', 'open', 1, 1, 1), (2, '/d/hidden', 'hidden', 0, 0, 1), (3, '/d/adult', 'adult', 1, 1, 0)");
        auto user = api.add_user("viewer", "Sunflower7", "public", false);
        token = api.token_for({user, "viewer", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    }

    std::unique_ptr<BodyPuller> open(const std::string& peer) {
        auto reply = api.send({"GET", "/api/library/events", peer, {{"authorization", "Bearer " + token}}, ""});
        EXPECT_EQ(reply.status, 200u);
        auto* stream = std::get_if<http::ChunkStream>(&reply.body);
        if (!stream) return nullptr;
        auto puller = std::make_unique<BodyPuller>(std::move(stream->next));
        EXPECT_EQ(type_of(puller->next()), "connected");
        return puller;
    }

    // One of each kind of directory event for `dir`, then a closing marker.
    void send_for(std::int64_t dir) {
        auto& channel = api.state()->events->library_events;
        const auto uuid = api.state()->libraries->primary()->uuid;
        services::broadcast_event(channel, "image_added", json{{"directory_id", dir}, {"image_id", 1}});
        services::broadcast_event(channel, "task_progress", json{{"directory_id", dir}, {"library_id", uuid}});
        services::broadcast_event(channel, "task_completed", json{{"directory_id", dir}, {"library_id", "primary"}});
        services::broadcast_event(channel, "directory_added", json{{"id", dir}, {"name", "n"}, {"path", "/p"}});
        services::broadcast_event(channel, "image_updated", json{{"directory_id", dir}, {"library_id", "elsewhere"}});
    }

    void mark() { services::broadcast_event(api.state()->events->library_events, "task_started", json{{"task_id", 1}}); }

    static std::vector<std::string> until_marker(BodyPuller& body) {
        std::vector<std::string> types;
        for (auto t = type_of(body.next()); t != "task_started" && t != "<end>"; t = type_of(body.next())) types.push_back(t);
        return types;
    }

    testing::ApiHarness api;
    std::string token;
};

TEST_F(FilteredStream, LanPeerGetsEventsOfVisibleDirectoriesOnly) {
    auto lan = open("192.168.1.20");
    auto host = open("127.0.0.1");
    ASSERT_TRUE(lan && host);
    using Types = std::vector<std::string>;
    const Types visible{"image_added", "task_progress", "task_completed", "directory_added"};
    for (std::int64_t dir : {1, 2, 3, 99}) send_for(dir);
    mark();
    // Directories 1 and 3 are visible on the local network; 2 is not, 99 is in no library, and a
    // library that is not open admits nothing.
    Types twice = visible;
    twice.insert(twice.end(), visible.begin(), visible.end());
    EXPECT_EQ(until_marker(*lan), twice);
    // This machine sees everything while family mode is unlocked.
    EXPECT_EQ(until_marker(*host).size(), 20u);

    // A locked family mode narrows every client at once, this machine included; events that name
    // no directory still reach everyone.
    api.state()->family_mode_locked = true;
    send_for(3);
    send_for(1);
    services::broadcast_event(api.state()->events->library_events, "family_mode", json{{"locked", true}});
    mark();
    Types after_lock = visible;
    after_lock.push_back("family_mode");
    EXPECT_EQ(until_marker(*host), after_lock);
    EXPECT_EQ(until_marker(*lan), after_lock);
}

}  // namespace
}  // namespace mirrowdale::routes::library
