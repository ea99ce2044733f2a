// The web interface's folder, the thumbnails folder and their file answers, over real sockets.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "config/app_context.hpp"
#include "config/embedded_assets.hpp"
#include "config/script_hashes.hpp"
#include "server/static_files.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"

namespace mirrowdale::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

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

// The answers of one connection as they arrived, one after the other: each head, and a body of
// the length the head names (none for an answer to HEAD).
struct RawAnswer {
    std::string head, body;
};
std::vector<RawAnswer> split_answers(std::string_view bytes, const std::vector<bool>& to_head) {
    std::vector<RawAnswer> answers;
    for (bool head_only : to_head) {
        auto end = bytes.find("\r\n\r\n");
        if (end == std::string_view::npos) break;
        RawAnswer answer{std::string(bytes.substr(0, end + 4)), {}};
        bytes.remove_prefix(end + 4);
        std::size_t length = 0;
        if (auto at = answer.head.find("content-length: "); at != std::string::npos)
            length = std::stoul(answer.head.substr(at + 16));
        if (!head_only) {
            answer.body = std::string(bytes.substr(0, length));
            bytes.remove_prefix(std::min(length, bytes.size()));
        }
        answers.push_back(std::move(answer));
    }
    return answers;
}

std::string get(std::string_view target, std::string_view extra = "", std::string_view method = "GET") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", method, target, extra);
}

// A client that sends its requests at once, each waiting behind the last: every file answer, its
// header sent with its bytes from the page cache, ends where its length says, a HEAD answer and
// a range included, and the next answer starts right after it.
TEST_F(StaticFilesTest, PipelinedFileRequestsAreAnsweredInOrderOnOneConnection) {
    write_file(server.data_dir() / "thumbnails" / "abc.webp", pattern(33'000));
    const auto all = pattern(200'000);
    const std::string requests = get("/assets/app.js") + get("/assets/app.js", "", "HEAD") +
                                 get("/assets/app.js", "Range: bytes=199990-\r\n") + get("/thumbnails/abc.webp") +
                                 get("/thumbnails/abc.webp", "", "HEAD") + get("/icon.png") +
                                 get("/assets/app.js", "Connection: close\r\n");
    bool closed = false;
    auto bytes = testing::raw_exchange(port, requests, std::chrono::seconds(10), &closed);
    EXPECT_TRUE(closed);
    auto answers = split_answers(bytes, {false, true, false, false, true, false, false});
    ASSERT_EQ(answers.size(), 7u) << bytes.size() << " bytes";
    EXPECT_TRUE(answers[0].head.starts_with("HTTP/1.1 200 OK\r\n")) << answers[0].head;
    EXPECT_TRUE(answers[0].body == all);
    EXPECT_TRUE(answers[1].head.starts_with("HTTP/1.1 200 OK\r\n")) << answers[1].head;
    EXPECT_NE(answers[1].head.find("content-length: 200000\r\n"), std::string::npos) << answers[1].head;
    EXPECT_TRUE(answers[2].head.starts_with("HTTP/1.1 206 Partial Content\r\n")) << answers[2].head;
    EXPECT_NE(answers[2].head.find("content-range: bytes 199990-199999/200000\r\n"), std::string::npos);
    EXPECT_EQ(answers[2].body, all.substr(199'990));
    EXPECT_TRUE(answers[3].body == pattern(33'000));
    EXPECT_NE(answers[4].head.find("content-length: 33000\r\n"), std::string::npos) << answers[4].head;
    EXPECT_EQ(answers[5].body, "PNGDATA");
    EXPECT_NE(answers[6].head.find("connection: close\r\n"), std::string::npos) << answers[6].head;
    EXPECT_TRUE(answers[6].body == all);
    const std::size_t heads = std::accumulate(answers.begin(), answers.end(), std::size_t{0},
                                              [](std::size_t n, const RawAnswer& a) { return n + a.head.size(); });
    EXPECT_EQ(bytes.size(), heads + 2 * all.size() + 10 + 33'000 + 7) << "nothing but the answers arrived";
}

// A client that reads slowly: the socket fills long before the file is sent, and the rest goes
// out as the client makes room, to the last byte.
TEST_F(StaticFilesTest, AFileLargerThanTheSocketTakesArrivesWholeToASlowReader) {
    const auto film = pattern(24 << 20);
    write_file(ui_ / "film.bin", film);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(get("/film.bin") + get("/film.bin", "", "HEAD") + get("/icon.png")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string bytes;
    std::array<char, 65'536> chunk{};
    for (error_code ec; !ec && !bytes.ends_with("PNGDATA");) {
        bytes.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
        if (bytes.size() < 4 << 20) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto answers = split_answers(bytes, {false, true, false});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_NE(answers[0].head.find("content-length: 25165824\r\n"), std::string::npos) << answers[0].head;
    EXPECT_TRUE(answers[0].body == film) << answers[0].body.size() << " bytes";
    EXPECT_NE(answers[1].head.find("content-length: 25165824\r\n"), std::string::npos) << answers[1].head;
    EXPECT_EQ(answers[2].body, "PNGDATA");
}

// A file cut short while it is sent (rewritten in place by something else; the program's own
// writers replace files by renaming) cannot be answered in the length already told: the
// connection ends once the file runs out, so the client knows the answer is incomplete rather
// than taking it, or anything after it, for a whole answer. What was handed to the socket before
// the cut goes out as the file's pages hold it then: up to the new end, the file's own bytes.
TEST_F(StaticFilesTest, AFileCutShortWhileSentEndsTheConnection) {
    const auto film = pattern(48 << 20);
    write_file(ui_ / "film.bin", film);
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(get("/film.bin") + get("/icon.png")));
    // The server fills the socket and waits for room; meanwhile the file loses most of its bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    constexpr std::size_t kLeft = 1 << 20;
    std::filesystem::resize_file(ui_ / "film.bin", kLeft);
    std::string bytes;
    std::array<char, 65'536> chunk{};
    error_code ec;
    while (!ec) bytes.append(chunk.data(), socket.read_some(asio::buffer(chunk), ec));
    EXPECT_EQ(ec, asio::error::eof);
    auto answers = split_answers(bytes, {false});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].head.find("content-length: 50331648\r\n"), std::string::npos) << answers[0].head;
    const auto& body = answers[0].body;
    EXPECT_GE(body.size(), kLeft);
    EXPECT_LT(body.size(), film.size()) << "the answer ends short of its length";
    EXPECT_TRUE(body.substr(0, kLeft) == film.substr(0, kLeft));
    EXPECT_EQ(bytes.find("PNGDATA"), std::string::npos) << "no answer follows the short one";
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

// Runs a shell command and returns what it wrote; the test tools here are the ones the build uses.
std::string command_output(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buf{};
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

// The built interface as scripts/build-frontend leaves it: hashed files with their brotli and gzip
// siblings, made by the same tools with the file's modification time.
class PrecompressedFilesTest : public ::testing::Test {
protected:
    testing::RunningServer::Setup setup() {
        write_file(ui_ / "index.html", page_);
        write_file(ui_ / "assets" / "index-Cd443o_E.js", script_);
        write_file(ui_ / "assets" / "plain.js", script_);
        for (const auto& file : {ui_ / "index.html", ui_ / "assets" / "index-Cd443o_E.js"}) {
            const std::string f = file.string();
            EXPECT_EQ(
                std::system(
                    ("brotli -c -q 11 '" + f + "' > '" + f + ".br' && touch -r '" + f + "' '" + f + ".br'").c_str()),
                0);
            EXPECT_EQ(
                std::system(
                    ("gzip -c -9 -n '" + f + "' > '" + f + ".gz' && touch -r '" + f + "' '" + f + ".gz'").c_str()),
                0);
        }
        testing::RunningServer::Setup s;
        s.frontend_dir = ui_.path();
        return s;
    }
    std::string gunzip(const std::string& bytes) {
        write_file(ui_ / "reply.gz", bytes);
        return command_output("gzip -dc '" + (ui_ / "reply.gz").string() + "'");
    }
    std::string script_ = pattern(150'000) + "console.log('done')\n";
    std::string page_ = "<html><script src=\"/assets/index-Cd443o_E.js\"></script>" + pattern(3000) + "</html>";
    testing::TempDir ui_{"mirrowdale-ui"};
    testing::RunningServer server{setup()};
    std::uint16_t port = server.port();
};

TEST_F(PrecompressedFilesTest, EachEncodingAnswersTheFilesBytesAndIdentityWhenNoneIsAccepted) {
    struct Case {
        std::string accept;
        std::string encoding;  // "" for the file itself
    };
    const Case cases[] = {
        {"gzip, deflate, br", "br"},
        {"br", "br"},
        {"gzip", "gzip"},
        {"br;q=0, gzip", "gzip"},
        {"*", "br"},
        {"gzip;q=0.0, *;q=0", ""},
        {"deflate", ""},
        {"identity", ""},
        {"", ""},
    };
    for (const std::string target : {"/assets/index-Cd443o_E.js", "/", "/collections/3"}) {
        const std::string& original = target.starts_with("/assets") ? script_ : page_;
        for (const auto& c : cases) {
            HeaderList headers;
            if (!c.accept.empty()) headers.emplace_back("accept-encoding", c.accept);
            auto reply = http_get(port, target, headers);
            SCOPED_TRACE(target + " accept-encoding: " + c.accept);
            EXPECT_EQ(reply.status, 200u);
            EXPECT_EQ(reply.header("vary"), "accept-encoding");
            EXPECT_EQ(reply.header("content-encoding").value_or(""), c.encoding);
            std::string decoded = reply.body;
            if (c.encoding == "br") decoded = config::brotli_decompress(reply.body).value_or("not brotli");
            if (c.encoding == "gzip") decoded = gunzip(reply.body);
            EXPECT_TRUE(decoded == original) << decoded.size() << " bytes";
            if (!c.encoding.empty()) {
                EXPECT_LT(reply.body.size(), original.size());
            }
        }
    }
    // HEAD names the encoded answer's length and sends no body; HTTP/2 chooses the same way.
    auto br = http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", "br"}});
    auto head = http_call(port, make_call("HEAD", "/assets/index-Cd443o_E.js", {{"accept-encoding", "br"}}));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-encoding"), "br");
    EXPECT_EQ(head.header("content-length"), std::to_string(br.body.size()));
    EXPECT_EQ(head.body, "");
    auto h2 = testing::h2_calls(port, {make_call("GET", "/assets/index-Cd443o_E.js", {{"accept-encoding", "gzip"}})});
    EXPECT_EQ(h2[0].header("content-encoding"), "gzip");
    EXPECT_TRUE(gunzip(h2[0].body) == script_);
    // A file without siblings is answered as it is.
    auto plain = http_get(port, "/assets/plain.js", {{"accept-encoding", "gzip, br"}});
    EXPECT_FALSE(plain.header("content-encoding"));
    EXPECT_FALSE(plain.header("vary"));
    EXPECT_TRUE(plain.body == script_);
}

TEST_F(PrecompressedFilesTest, RangesAndConditionsCountTheRepresentationAnswered) {
    // A range counts the file's own bytes, so it is answered from the file, never from a sibling.
    auto ranged =
        http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", "gzip, br"}, {"range", "bytes=10-19"}});
    EXPECT_EQ(ranged.status, 206u);
    EXPECT_FALSE(ranged.header("content-encoding"));
    EXPECT_EQ(ranged.header("content-range"), "bytes 10-19/" + std::to_string(script_.size()));
    EXPECT_EQ(ranged.body, script_.substr(10, 10));
    // Each representation has its own tag, and a tag validates only its own.
    auto br = http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", "br"}});
    auto plain = http_get(port, "/assets/index-Cd443o_E.js");
    ASSERT_TRUE(br.header("etag") && plain.header("etag"));
    EXPECT_NE(*br.header("etag"), *plain.header("etag"));
    EXPECT_EQ(
        http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", "br"}, {"if-none-match", *br.header("etag")}})
            .status,
        304u);
    EXPECT_EQ(http_get(port, "/assets/index-Cd443o_E.js",
                       {{"accept-encoding", "br"}, {"if-none-match", *plain.header("etag")}})
                  .status,
              200u);
    // A sibling older than its file is stale (the file was rebuilt without it): the file is answered.
    const auto file = ui_ / "assets" / "index-Cd443o_E.js";
    std::filesystem::last_write_time(file.string() + ".br",
                                     std::filesystem::last_write_time(file) - std::chrono::hours(1));
    auto stale = http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", "br"}});
    EXPECT_FALSE(stale.header("content-encoding"));
    EXPECT_TRUE(stale.body == script_);
}

TEST_F(PrecompressedFilesTest, HashedFilesAreImmutableAndThePageIsRevalidated) {
    for (const char* accept : {"", "gzip, br"}) {
        auto hashed = http_get(port, "/assets/index-Cd443o_E.js", {{"accept-encoding", accept}});
        EXPECT_EQ(hashed.header("cache-control"), "public, max-age=31536000, immutable") << accept;
        for (const std::string page : {"/", "/index.html", "/settings"})
            EXPECT_EQ(http_get(port, page, {{"accept-encoding", accept}}).header("cache-control"), "no-cache") << page;
    }
    EXPECT_FALSE(http_get(port, "/assets/plain.js").header("cache-control"));
    auto missing = http_get(port, "/assets/gone-Ab12Cd34.js");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.header("cache-control").value_or(""), "public, max-age=31536000, immutable");
}

// The interface's pages carry the window's policy, so no other site may frame them and only the
// interface's own scripts run in them; the page's inline script is allowed by its hash.
TEST(InterfacePages, CarryThePolicyThatForbidsFramingAndForeignScripts) {
    testing::TempDir ui{"mirrowdale-ui"};
    write_file(ui / "index.html", "<html><script>window.boot = 1</script><body>app</body></html>");
    write_file(ui / "assets" / "app.js", "console.log(1)");
    write_file(ui / "assets" / "docs" / "index.html", "<p>docs</p>");
    testing::RunningServer::Setup setup;
    setup.frontend_dir = ui.path();
    testing::RunningServer server(std::move(setup));
    const auto policy = config::content_security_policy_with({config::csp_sha256("window.boot = 1")});
    ASSERT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    ASSERT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
    for (const std::string page : {"/", "/index.html", "/settings"}) {
        auto h1 = http_get(server.port(), page);
        auto h2 = testing::h2_calls(server.port(), {make_call("GET", page)});
        for (const auto& reply : {h1, h2[0]}) {
            EXPECT_EQ(reply.status, 200u) << page;
            EXPECT_EQ(reply.header("content-security-policy"), policy) << page;
            EXPECT_EQ(reply.header("x-frame-options"), "DENY") << page;
        }
    }
    auto docs = http_get(server.port(), "/assets/docs/index.html");
    EXPECT_EQ(docs.header("x-frame-options"), "DENY");
    EXPECT_EQ(docs.header("content-security-policy"), config::content_security_policy_with({}));
    EXPECT_FALSE(http_get(server.port(), "/assets/app.js").header("x-frame-options"));
}

// Clients that go away in the middle of a large file, closing or resetting while the server
// waits for room in the socket: each connection ends and gives its place back, so an address
// allowed only two connections at once can still connect after many such downloads.
TEST(StaticFilesClientsThatLeave, ADownloadAbandonedMidBodyGivesItsConnectionBack) {
    testing::TempDir ui{"mirrowdale-ui"};
    write_file(ui / "index.html", "<html>app</html>");
    write_file(ui / "icon.png", "PNGDATA");
    write_file(ui / "film.bin", pattern(32 << 20));
    testing::RunningServer::Setup setup;
    setup.frontend_dir = ui.path();
    setup.options.max_connections_per_client = 2;
    testing::RunningServer server(setup);
    for (int round = 0; round < 6; ++round) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        asio::write(socket, asio::buffer(get("/film.bin")));
        std::array<char, 65'536> some{};
        error_code ec;
        asio::read(socket, asio::buffer(some), ec);  // the answer has begun
        ASSERT_FALSE(ec) << "round " << round << ": " << ec.message();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and the socket is full
        if (round % 2 == 1) socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
    }
    // Each abandoned connection is noticed as its next send fails.
    std::string answer;
    for (int attempt = 0; attempt < 50 && !answer.starts_with("HTTP/1.1 200"); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer = testing::raw_exchange(server.port(), get("/icon.png", "Connection: close\r\n"));
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(answer.ends_with("PNGDATA"));
}

TEST(StaticFileNames, EncodingsAndContentHashesAreReadAsClientsAndTheBuildWriteThem) {
    const std::pair<std::string_view, bool> br[] = {
        {"gzip, deflate, br", true}, {"BR", true}, {"br;q=0", false},    {"br; q=0.000", false},
        {"br;q=0.5", true},          {"*", true},  {"*;q=0", false},     {"gzip", false},
        {"brotli", false},           {"", false},  {"*, br;q=0", false},
    };
    for (const auto& [header, accepted] : br) EXPECT_EQ(accepts_encoding(header, "br"), accepted) << header;
    const std::pair<std::string_view, bool> names[] = {
        {"index-Cd443oUE.js", true},     {"CollectionDetailPage-CrNWtt-j.js", true},
        {"Lightbox-BbepGvK1.css", true}, {"app.js", false},
        {"index-Cd443oU.js", false},     {"-Cd443oUE.js", false},
        {"index-Cd44.3oUE.js", false},   {"index-Cd443oUE", false},
    };
    for (const auto& [name, hashed] : names) EXPECT_EQ(has_content_hash(name), hashed) << name;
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
