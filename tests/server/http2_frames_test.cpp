// HTTP/2 as a client may send it but a library client never would: frames written by hand, sent
// to the real server on a loopback port, and the frames it answers with read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/h2_frames.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::server {
namespace {

using namespace testing::h2;

// The answer's status on a stream: nghttp2 sends ":status 200" as the static table's entry 8.
bool answered_ok(const std::vector<Frame>& frames, std::uint32_t stream) {
    for (const auto& f : frames)
        if (f.type == kHeaders && f.stream == stream && !f.payload.empty() &&
            static_cast<std::uint8_t>(f.payload[0]) == 0x88)
            return true;
    return false;
}

constexpr long kProtocolError = 1;

class Http2FramesTest : public ::testing::Test {
protected:
    testing::RunningServer server{testing::RunningServer::Setup{}};
    std::uint16_t port = server.port();
    std::string opening = std::string(kPreface) + frame(kSettings, 0, 0, "");
};

TEST_F(Http2FramesTest, RequestWhoseBodyEndsWithTrailersIsAnswered) {
    const auto bytes = opening + frame(kHeaders, kEndHeaders, 1, request_block("POST", "/health")) +
                       frame(kData, 0, 1, "abc") +
                       frame(kHeaders, kEndHeaders | kEndStream, 1, literal("x-check", "1"));
    const auto frames = frames_of(testing::raw_exchange(port, bytes, std::chrono::seconds(3)));
    // Any answer will do (the route takes GET only); before, none came at all.
    bool any = false;
    for (const auto& f : frames) any = any || (f.type == kHeaders && f.stream == 1);
    EXPECT_TRUE(any) << "no answer on the stream whose body ended with trailers";
}

TEST_F(Http2FramesTest, StreamIdBelowOneAlreadyUsedIsAConnectionError) {
    const auto bytes = opening + frame(kHeaders, kEndHeaders | kEndStream, 5, request_block("GET", "/health")) +
                       frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/health"));
    bool closed = false;
    const auto frames = frames_of(testing::raw_exchange(port, bytes, std::chrono::seconds(5), &closed));
    EXPECT_EQ(goaway_code(frames), kProtocolError);
    EXPECT_FALSE(answered_ok(frames, 3)) << "a stream opened below one already used was answered";
    EXPECT_TRUE(closed);
}

// The first bytes of a connection decide its protocol. A client that began the HTTP/2 preface and
// went wrong after it, or whose first line names no HTTP version at all (an invalid preface, as a
// client speaking HTTP/2 by prior knowledge may send), is told so with GOAWAY PROTOCOL_ERROR; a
// line that names an HTTP version is an HTTP/1 request, and a faulty one gets the HTTP/1.1 refusal
// every malformed request gets.
TEST_F(Http2FramesTest, OnlyABrokenHttp2PrefaceIsAnsweredInHttp2) {
    struct Case {
        std::string start;
        bool http2;
    };
    const Case cases[] = {
        {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", true},
        {"PRI * HTTP/2.1\r\n\r\nSM\r\n\r\n", true},
        {"NOT HTTP AT ALL\r\n\r\n", true},
        {"INVALID CONNECTION PREFACE\r\n\r\n", true},
        {"GET /\r\n\r\n", true},
        {"GET / HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", false},
        {"GET /health HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", false},
        {"GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false},
    };
    for (const auto& [start, http2] : cases) {
        bool closed = false;
        const auto reply = testing::raw_exchange(port, start, std::chrono::seconds(5), &closed);
        if (http2) {
            EXPECT_EQ(goaway_code(frames_of(reply)), kProtocolError) << start;
        } else {
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << start << reply;
            EXPECT_NE(reply.find("Malformed request"), std::string::npos) << start << reply;
        }
        EXPECT_TRUE(closed) << start;
    }
}

// An HTTP/2 client over its address's connection cap is refused in HTTP/2: no stream of it is
// served, so it may retry them all.
TEST(Http2Refusal, AConnectionOverTheCapGetsGoawayRefusingItsStreams) {
    testing::RunningServer::Setup setup;
    setup.options.max_connections_per_client = 1;
    testing::RunningServer server(std::move(setup));
    testing::HttpConnection held(server.port());
    ASSERT_EQ(held.send(testing::make_call("GET", "/health")).status, 200u);
    bool closed = false;
    const auto opening = std::string(kPreface) + frame(kSettings, 0, 0, "") +
                         frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/health"));
    const auto frames = frames_of(testing::raw_exchange(server.port(), opening, std::chrono::seconds(5), &closed));
    constexpr long kRefusedStream = 7;
    EXPECT_EQ(goaway_code(frames), kRefusedStream);
    EXPECT_FALSE(answered_ok(frames, 1));
    EXPECT_TRUE(closed);
}

TEST_F(Http2FramesTest, WellFormedRequestsStillAnswered) {
    const auto bytes = opening + frame(kHeaders, kEndHeaders | kEndStream, 1, request_block("GET", "/health")) +
                       frame(kHeaders, kEndHeaders | kEndStream, 3, request_block("GET", "/health"));
    const auto frames = frames_of(testing::raw_exchange(port, bytes, std::chrono::seconds(2)));
    EXPECT_TRUE(answered_ok(frames, 1));
    EXPECT_TRUE(answered_ok(frames, 3));
    EXPECT_EQ(goaway_code(frames), -1);
}

}  // namespace
}  // namespace mirrowdale::server

namespace mirrowdale::server {
namespace {

// Streams opened and reset at once, far past any client's need (a rapid reset): the connection is
// ended with ENHANCE_YOUR_CALM, the word for a peer that sends too much.
TEST_F(Http2FramesTest, RapidResetIsToldToCalmDown) {
    constexpr std::uint32_t kCancel = 0x8;
    constexpr long kEnhanceYourCalm = 0xb;
    const std::string cancel{0, 0, 0, static_cast<char>(kCancel)};
    std::string bytes = opening;
    for (std::uint32_t stream = 1; stream < 2 * 1500; stream += 2) {
        bytes += frame(kHeaders, kEndHeaders | kEndStream, stream, request_block("GET", "/health"));
        bytes += frame(kRstStream, 0, stream, cancel);
    }
    bool closed = false;
    const auto frames = frames_of(testing::raw_exchange(port, bytes, std::chrono::seconds(30), &closed));
    EXPECT_EQ(goaway_code(frames), kEnhanceYourCalm);
    EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace mirrowdale::server
