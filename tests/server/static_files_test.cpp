// The web interface's folder, the thumbnails folder and their file answers, over real sockets.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/http_client.hpp"
#include "support/files.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::server {
namespace {

namespace asio = boost::asio;

using testing::HeaderList;
using testing::http_call;
using testing::http_get;
using testing::make_call;

using mirrowdale::testing::write_file;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

class StaticFilesTest : public ::testing::Test {
protected:
    // Runs while the members are built, so that the files exist before the server looks for them.
    testing::RunningServer::Setup setup() {
        write_file(ui_ / "index.html", "<html>app</html>");
        write_file(ui_ / "icon.png", "PNGDATA");
        write_file(ui_ / "assets" / "app.js", pattern(200'000));
        write_file(ui_ / "assets" / "docs" / "index.html", "<p>docs</p>");
        write_file(ui_ / "secret-neighbour.txt", "x");
        testing::RunningServer::Setup s;
        s.frontend_dir = ui_.path();
        return s;
    }
    testing::TempDir ui_{"mirrowdale-ui"};
    testing::RunningServer server{setup()};
    std::uint16_t port = server.port();
};

TEST_F(StaticFilesTest, FilesAreServedWholeWithTheirTypeAndValidators) {
    auto js = http_get(port, "/assets/app.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_TRUE(js.body == pattern(200'000));
    EXPECT_EQ(js.header("content-type"), "text/javascript");
    EXPECT_EQ(js.header("accept-ranges"), "bytes");
    EXPECT_TRUE(js.header("last-modified"));
    EXPECT_TRUE(js.header("etag"));
    // Outside every layer: no API headers, no CORS.
    EXPECT_FALSE(js.header("cache-control"));
    EXPECT_FALSE(js.header("access-control-expose-headers"));
    EXPECT_EQ(http_get(port, "/icon.png").body, "PNGDATA");

    auto h2 = testing::h2_calls(port, {make_call("GET", "/assets/app.js"), make_call("GET", "/icon.png")});
    EXPECT_EQ(h2[0].status, 200u);
    EXPECT_TRUE(h2[0].body == pattern(200'000)) << h2[0].body.size();
    EXPECT_EQ(h2[1].body, "PNGDATA");
}

// A browser drops a video download it no longer needs: the server's send meets a reset connection,
// which must end only that answer (a broken pipe must not end the process).
TEST_F(StaticFilesTest, AClientThatResetsDuringALargeFileLeavesTheServerServing) {
    write_file(ui_ / "film.bin", pattern(32 << 20));
    for (bool reads_first : {false, true, false, true}) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(socket, asio::buffer(std::string("GET /film.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        if (reads_first) {
            std::array<char, 4096> some{};
            socket.read_some(asio::buffer(some));
            socket.set_option(asio::socket_base::linger(true, 0));
        }
        // Either a close before the answer came (the server's next sends meet a broken pipe) or a
        // reset with the file still being sent.
        socket.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(http_get(port, "/icon.png").body, "PNGDATA");
}

TEST_F(StaticFilesTest, OneRangeIsServedAndSeveralAreRefused) {
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    auto all = pattern(200'000);
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/200000", all.substr(0, 10)},
        {"bytes=199990-", 206, "bytes 199990-199999/200000", all.substr(199'990)},
        {"bytes=-5", 206, "bytes 199995-199999/200000", all.substr(199'995)},
        {"bytes=100-999999", 206, "bytes 100-199999/200000", all.substr(100)},
        {"bytes=0-1,5-6", 416, "bytes */200000", ""},
        {"bytes=200000-", 416, "bytes */200000", ""},
        {"bytes=9-3", 200, "", all},     // unreadable: the whole file
        {"pages=1-2", 200, "", all},
    };
    for (const auto& c : cases) {
        auto reply = http_get(port, "/assets/app.js", {{"range", c.range}});
        EXPECT_EQ(reply.status, c.status) << c.range;
        EXPECT_EQ(reply.header("content-range").value_or(""), c.content_range) << c.range;
        EXPECT_TRUE(reply.body == c.body) << c.range << " got " << reply.body.size() << " bytes";
    }
    auto h2 = testing::h2_calls(port, {make_call("GET", "/assets/app.js", {{"range", "bytes=70000-70009"}})});
    EXPECT_EQ(h2[0].status, 206u);
    EXPECT_EQ(h2[0].body, all.substr(70'000, 10));
}

TEST_F(StaticFilesTest, ConditionalRequestsAnswer304) {
    auto first = http_get(port, "/assets/app.js");
    auto tag = *first.header("etag");
    auto modified = *first.header("last-modified");
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"if-none-match", tag}}).status, 304u);
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"if-none-match", "\"other\", " + tag}}).status, 304u);
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"if-none-match", "\"other\""}}).status, 200u);
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"if-modified-since", modified}}).status, 304u);
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"if-modified-since", "Mon, 01 Jan 1990 00:00:00 GMT"}}).status, 200u);
    auto not_modified = http_get(port, "/assets/app.js", {{"if-none-match", tag}});
    EXPECT_EQ(not_modified.body, "");
    // A range against an older version gets the whole file.
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"range", "bytes=0-0"}, {"if-range", "\"old\""}}).status, 200u);
    EXPECT_EQ(http_get(port, "/assets/app.js", {{"range", "bytes=0-0"}, {"if-range", tag}}).status, 206u);
}

TEST_F(StaticFilesTest, FoldersRedirectToTheirSlashAndAnswerTheirIndex) {
    auto redirect = http_get(port, "/assets/docs?x=1");
    EXPECT_EQ(redirect.status, 307u);
    EXPECT_EQ(redirect.header("location"), "/assets/docs/?x=1");
    auto index = http_get(port, "/assets/docs/");
    EXPECT_EQ(index.status, 200u);
    EXPECT_EQ(index.body, "<p>docs</p>");
    EXPECT_EQ(index.header("content-type"), "text/html");
}

TEST_F(StaticFilesTest, PathsThatClimbOutOfTheFolderAreRefused) {
    write_file(server.data_dir() / "thumbnails" / "abc.webp", "WEBP");
    write_file(server.data_dir() / "settings.json", "{}");
    for (std::string target : {"/assets/../secret-neighbour.txt", "/assets/%2e%2e/secret-neighbour.txt",
                               "/assets/%2E%2E/secret-neighbour.txt", "/assets/..%2Fsecret-neighbour.txt",
                               "/assets/docs/../../secret-neighbour.txt", "/thumbnails/../settings.json",
                               "/thumbnails/%2e%2e/settings.json", "/thumbnails/..%2fsettings.json"}) {
        auto reply = testing::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                     std::to_string(port) + "\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << target << "\n" << reply;
    }
    auto thumb = http_get(port, "/thumbnails/abc.webp");
    EXPECT_EQ(thumb.status, 200u);
    EXPECT_EQ(thumb.body, "WEBP");
    EXPECT_EQ(thumb.header("content-type"), "image/webp");
    EXPECT_FALSE(thumb.header("cache-control"));  // thumbnails keep clear of the API's header rules
}

TEST_F(StaticFilesTest, TheInterfaceFallbackServesOnlyPathsOutsideTheApi) {
    auto client_route = http_get(port, "/collections/12");
    EXPECT_EQ(client_route.status, 200u);
    EXPECT_EQ(client_route.body, "<html>app</html>");
    EXPECT_EQ(http_get(port, "/").body, "<html>app</html>");
    auto api = http_get(port, "/api/not-a-route");
    EXPECT_EQ(api.status, 404u);
    EXPECT_EQ(api.body, R"({"detail":"Not Found"})");
    EXPECT_EQ(http_get(port, "/api/").status, 404u);
    // The fallback stands outside CORS and takes only reads.
    EXPECT_EQ(http_call(port, make_call("POST", "/collections/12")).status, 405u);
    EXPECT_EQ(http_call(port, make_call("OPTIONS", "/icon.png")).status, 405u);
    EXPECT_EQ(http_call(port, make_call("OPTIONS", "/assets/app.js")).status, 405u);
    EXPECT_EQ(http_call(port, make_call("OPTIONS", "/api/images")).status, 200u);
    // Routes still win over the fallback.
    EXPECT_EQ(http_get(port, "/health").body, R"({"status":"healthy"})");
}

TEST(StaticFilesWithoutInterface, UnmatchedPathsAnswerAnEmpty404) {
    testing::RunningServer server;
    auto reply = http_get(server.port(), "/collections/12");
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
}

}  // namespace
}  // namespace mirrowdale::server
