// Share links through the real server and, for the zones other than this machine, through the
// router with an injected peer: creation checks what the creator may see, links expire and their
// number is capped, only the sharer's secret moves the playback viewers follow, and the playlist,
// media and event stream serve whoever holds the link.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "routes/images/media_library.hpp"
#include "routes/share/handlers.hpp"
#include "services/media_fixtures.hpp"
#include "services/sharing/remux_gate.hpp"
#include "services/sharing/share_sessions.hpp"
#include "services/sharing/share_streams.hpp"
#include "support/api_harness.hpp"
#include "support/event_stream_reader.hpp"
#include "support/running_server.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::testing {
namespace {

using nlohmann::json;
using services::sharing::Clock;

const HeaderList JSON_TYPE = {{"content-type", "application/json"}};

HttpReply post_json(std::uint16_t port, const std::string& target, const json& body) {
    return http_call(port, make_call("POST", target, JSON_TYPE, body.dump()));
}

void make_clip(const std::filesystem::path& out) {
    auto cmd = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=10:duration=2 -c:v libx264 "
        "-pix_fmt yuv420p '{}' </dev/null",
        out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ShareLinks, CreateDescribePlayAndDelete) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("films");
    auto clip = lib.folder("films") / "evening walk.mp4";
    make_clip(clip);
    auto image = lib.import(clip, dir);
    lib.exec(dir, fmt::format("UPDATE images SET duration = 12.3456 WHERE id = {}", image));

    auto created = post_json(server.port(), "/api/share/create", {{"image_id", image}});
    ASSERT_EQ(created.status, 200) << created.body;
    auto link = reply_json(created);
    const std::string token = link["token"];
    EXPECT_EQ(link["share_url"], "/share/" + token);
    EXPECT_EQ(link["stream_url"], "/api/share/" + token + "/hls/playlist.m3u8");
    EXPECT_EQ(link["controller_secret"].get<std::string>().size(), 43u);

    auto info = reply_json(http_get(server.port(), "/api/share/" + token + "/info"));
    // The directory is the one the image was found in, even when the creator named none.
    EXPECT_EQ(info["directory_id"], dir);
    EXPECT_EQ(info["playback_state"],
              json({{"is_playing", false}, {"current_time", 0.0}, {"updated_at", info["created_at"]}}));
    EXPECT_EQ(info["created_by_ip"], "127.0.0.1");
    ASSERT_TRUE(info["image"].is_object()) << info.dump();
    EXPECT_EQ(info["image"]["original_filename"], "evening walk.mp4");
    EXPECT_EQ(info["image"]["library_id"], lib.library().uuid);
    EXPECT_EQ(info["image"]["url"], fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", image,
                                                dir, lib.library().uuid, lib.hash_of(dir, image)));

    // A video plays as fragmented-MP4 segments of one remuxed file, named by byte ranges.
    auto playlist = http_get(server.port(), "/api/share/" + token + "/hls/playlist.m3u8", {{"accept", "text/html"}});
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(playlist.header("cache-control"), "no-cache");
    EXPECT_TRUE(playlist.body.starts_with("#EXTM3U\n")) << playlist.body;
    EXPECT_NE(playlist.body.find("#EXT-X-MAP:URI=\"stream.m4s\",BYTERANGE="), std::string::npos) << playlist.body;
    EXPECT_NE(playlist.body.find("#EXT-X-BYTERANGE:"), std::string::npos) << playlist.body;
    auto segment = http_get(server.port(), "/api/share/" + token + "/hls/stream.m4s", {{"range", "bytes=4-7"}});
    EXPECT_EQ(segment.status, 206);
    EXPECT_EQ(segment.body, "ftyp");

    auto ranged = http_get(server.port(), "/api/share/" + token + "/hls/media", {{"range", "bytes=4-11"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, file_bytes(clip).substr(4, 8));

    auto deleted = http_call(server.port(), make_call("DELETE", "/api/share/" + token));
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    for (auto target : {"/info", "/hls/playlist.m3u8", "/hls/media", "/hls/stream.m4s"}) {
        auto gone = http_get(server.port(), "/api/share/" + token + target);
        EXPECT_EQ(gone.status, 404) << target;
        EXPECT_EQ(reply_json(gone)["detail"], "Share session '" + token + "' not found");
    }
    EXPECT_EQ(http_call(server.port(), make_call("DELETE", "/api/share/" + token)).status, 404);
}

// ffmpeg's own output keeps the MP4 index after the media, which a player that reads a stream
// front to back cannot use: the share must play to its end in a standard HLS client all the same.
TEST(ShareLinks, AnHlsClientPlaysAVideoWhoseIndexSitsAtItsEnd) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("films");
    auto clip = lib.folder("films") / "index at the end.mp4";
    auto made = fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=10:duration=4 -f lavfi "
        "-i sine=frequency=440:duration=4 -c:v libx264 -g 20 -pix_fmt yuv420p -c:a aac '{}' </dev/null",
        clip.string());
    ASSERT_EQ(std::system(made.c_str()), 0) << made;
    const std::string bytes = file_bytes(clip);
    ASSERT_GT(bytes.find("moov"), bytes.find("mdat")) << "the fixture must keep its index at the end";
    auto image = lib.import(clip, dir);
    auto created = post_json(server.port(), "/api/share/create", {{"image_id", image}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string url = fmt::format("http://127.0.0.1:{}/api/share/{}/hls/playlist.m3u8", server.port(),
                                        reply_json(created)["token"].get<std::string>());
    // ffmpeg as the HLS client, with no options of its own: every packet of both streams, read
    // through the playlist to the end, one line each ("stream index, dts, ...") and no errors.
    const std::string read = services::fixtures::shell_output(
        fmt::format("ffmpeg -nostdin -v error -i '{}' -map 0 -c copy -f framecrc - 2>&1 </dev/null", url));
    int video = 0, audio = 0, other = 0;
    std::istringstream lines(read);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("0,"))
            ++video;
        else if (line.starts_with("1,"))
            ++audio;
        else
            ++other;
    }
    EXPECT_EQ(video, 40) << read;
    EXPECT_GE(audio, 170) << read;
    EXPECT_EQ(other, 0) << read;
}

// While a remux runs, the playlist so far has no end tag, and an HLS client takes such a playlist
// for a live stream, which it joins near its end (ffmpeg three segments from it). A client that
// comes while the remux runs is still given the share from its first frame to its last: the whole
// playlist once the remux ends, or, for a remux that runs on past what a player waits for its
// playlist, the playlist so far marked to be played from its start, which clients that honour the
// mark follow to the end.
TEST(ShareLinks, AnHlsClientThatComesWhileTheRemuxRunsReadsFromTheFirstFrame) {
    struct Case {
        double speed;                // of the remux, in times the clip's playing speed
        const char* client_options;  // of ffmpeg as the HLS client
        bool whole;                  // whether the first viewer is answered the whole stream
    };
    for (const Case c : {Case{5.0, "", true}, Case{2.0, "-prefer_x_start 1", false}}) {
        SCOPED_TRACE(c.speed);
        RunningServer server;
        MediaLibrary lib(server.state());
        auto dir = lib.add_directory("films");
        auto clip = lib.folder("films") / "long walk.mp4";
        // 30 s with a key frame every second: five segments of six seconds.
        auto made = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=160x120:rate=10:duration=30 -c:v libx264 -g 10 "
            "-pix_fmt yuv420p '{}' </dev/null",
            clip.string());
        ASSERT_EQ(std::system(made.c_str()), 0) << made;
        auto image = lib.import(clip, dir);
        RemuxGate gate(c.speed);
        const auto root = server.data_dir() / "slow";
        server.state()->share_streams = std::make_shared<services::sharing::ShareStreams>(
            services::sharing::ShareStreamOptions{.root = root, .ffmpeg = gate.program()});
        auto created = post_json(server.port(), "/api/share/create", {{"image_id", image}});
        ASSERT_EQ(created.status, 200) << created.body;
        const std::string path = "/api/share/" + reply_json(created)["token"].get<std::string>() + "/hls/playlist.m3u8";

        // A first viewer sets the remux going; the second comes once it has written four segments.
        auto first = std::async(std::launch::async, [&] { return http_get(server.port(), path); });
        auto written = [&] {
            std::error_code ec;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
                if (entry.path().filename() == services::sharing::kSharePlaylistName) return file_bytes(entry.path());
            return std::string();
        };
        auto segments = [](const std::string& text) {
            std::size_t n = 0;
            for (auto at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) ++n;
            return n;
        };
        std::string running;
        for (int i = 0; i < 1000 && segments(running) < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            running = written();
        }
        ASSERT_GE(segments(running), 4u) << running;
        ASSERT_EQ(running.find("#EXT-X-ENDLIST"), std::string::npos) << "the remux ended before the client came";

        // ffmpeg as the HLS client: every frame, the earliest shown at 0.
        const std::string read = services::fixtures::shell_output(
            fmt::format("ffmpeg -nostdin -v error {} -i 'http://127.0.0.1:{}{}' -map 0 -c copy -f framecrc - 2>&1 "
                        "</dev/null",
                        c.client_options, server.port(), path));
        // One line a frame: "stream index, dts, pts, ...".
        std::size_t frames = 0;
        std::optional<long long> earliest;
        std::istringstream lines(read);
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.front() == '#') continue;
            ++frames;
            long long pts = 0;
            if (std::sscanf(line.c_str(), "%*d, %*d, %lld", &pts) == 1)
                earliest = std::min(earliest.value_or(pts), pts);
        }
        EXPECT_EQ(frames, 300u) << read;
        EXPECT_EQ(earliest, 0) << read;
        auto answer = first.get();
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.body.find("#EXT-X-ENDLIST") != std::string::npos, c.whole) << answer.body;
        EXPECT_EQ(answer.body.find("#EXT-X-START:TIME-OFFSET=0") != std::string::npos, !c.whole) << answer.body;
    }
}

// Anyone holding links can ask for a remux of each shared file. The remuxes wait for a lane of
// their own and run two at a time there: the blocking pool, made smaller here than the remuxes
// asked for, still answers the library, and every share plays its remuxed stream in the end.
TEST(ShareLinks, RemuxesWaitInTheirOwnLaneWhileTheLibraryAnswers) {
    // Before anything of the process uses the pool, which is made on first use (each test runs in
    // a process of its own).
    util::blocking_pool(3);
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("films");
    std::vector<std::string> tokens;
    for (int i = 0; i < 5; ++i) {
        // Files of their own to the library, which imports each content once.
        auto clip = lib.folder("films") / fmt::format("film {}.mp4", i);
        if (i == 0) make_clip(clip);
        auto tagged = fmt::format("ffmpeg -nostdin -v error -y -i '{}' -c copy -metadata comment={} '{}' </dev/null",
                                  (lib.folder("films") / "film 0.mp4").string(), i, clip.string());
        if (i > 0) {
            ASSERT_EQ(std::system(tagged.c_str()), 0) << tagged;
        }
        auto created = post_json(server.port(), "/api/share/create", {{"image_id", lib.import(clip, dir)}});
        ASSERT_EQ(created.status, 200) << created.body;
        tokens.push_back(reply_json(created)["token"]);
    }
    // Declared before the gate, so that a failed check lets the remuxes go before it waits for
    // the answers.
    std::vector<std::future<HttpReply>> playlists;
    std::future<HttpReply> list;
    RemuxGate gate;
    gate.hold();
    server.state()->share_streams = std::make_shared<services::sharing::ShareStreams>(
        services::sharing::ShareStreamOptions{.root = server.data_dir() / "gated", .ffmpeg = gate.program()});
    auto playlist_of = [&](const std::string& token) {
        return http_get(server.port(), "/api/share/" + token + "/hls/playlist.m3u8");
    };
    for (const auto& token : tokens) playlists.push_back(std::async(std::launch::async, playlist_of, token));
    ASSERT_TRUE(gate.wait_started(services::sharing::kShareRemuxesAtOnce));

    list = std::async(std::launch::async, [&] { return http_get(server.port(), "/api/images"); });
    ASSERT_EQ(list.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the library does not answer";
    EXPECT_EQ(list.get().status, 200u);
    EXPECT_EQ(gate.started(), services::sharing::kShareRemuxesAtOnce);

    gate.release();
    for (auto& playlist : playlists) {
        ASSERT_EQ(playlist.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(playlist.get().status, 200u);
    }
    for (const auto& token : tokens) {
        // The whole remuxed stream, not the one-entry playlist that stands in for it meanwhile.
        auto whole = [](const std::string& text) {
            return text.find("#EXT-X-MAP:") != std::string::npos && text.find("#EXT-X-ENDLIST") != std::string::npos;
        };
        std::string body;
        for (int i = 0; i < 300 && !whole(body); ++i) body = playlist_of(token).body;
        EXPECT_NE(body.find("#EXT-X-ENDLIST"), std::string::npos) << token << ": " << body;
        EXPECT_NE(body.find("#EXT-X-MAP:"), std::string::npos) << token << ": " << body;
    }
    EXPECT_EQ(gate.started(), tokens.size());
}

TEST(ShareLinks, OnlyTheSecretMovesThePlaybackViewersFollow) {
    RunningServer server;
    MediaLibrary lib(server.state());
    auto dir = lib.add_directory("films");
    auto picture = lib.folder("films") / "a.png";
    make_picture(picture);
    auto image = lib.import(picture, dir);
    auto link = reply_json(post_json(server.port(), "/api/share/create", {{"image_id", image}, {"directory_id", dir}}));
    const std::string token = link["token"];
    const std::string secret = link["controller_secret"];
    const std::string sync = "/api/share/" + token + "/sync";

    EventStreamReader viewer(server.port(), "/api/share/" + token + "/events");
    ASSERT_EQ(viewer.status(), 200);
    EXPECT_EQ(viewer.header("cache-control"), "no-cache");
    auto connected = viewer.next_of_type("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["data"], json({{"current_time", 0.0}, {"is_playing", false}}));

    struct Refused {
        const char* what;
        json body;
    };
    for (const auto& c : std::vector<Refused>{
             {"no secret", {{"is_playing", true}, {"current_time", 99}}},
             {"wrong secret", {{"is_playing", true}, {"current_time", 99}, {"controller_secret", "x" + secret}}},
             {"array form carries none", json::array({true, 99})},
         }) {
        EXPECT_EQ(post_json(server.port(), sync, c.body).status, 403u) << c.what;
    }
    auto moved =
        post_json(server.port(), sync, {{"is_playing", true}, {"current_time", 12}, {"controller_secret", secret}});
    ASSERT_EQ(moved.status, 200) << moved.body;

    auto relayed = viewer.next_of_type("playback_sync");
    ASSERT_TRUE(relayed);
    // Refused syncs relayed nothing: the first relayed frame is the accepted one, 12 as 12.0.
    EXPECT_EQ(util::to_compact((*relayed)["data"]), R"({"current_time":12.0,"is_playing":true})");
    auto info = reply_json(http_get(server.port(), "/api/share/" + token + "/info"));
    EXPECT_EQ(info["playback_state"]["updated_at"], (*relayed)["timestamp"]);

    EventStreamReader late(server.port(), "/api/share/" + token + "/events");
    auto late_connected = late.next_of_type("connected");
    ASSERT_TRUE(late_connected);
    EXPECT_EQ((*late_connected)["data"]["current_time"], 12.0);

    // Deleting the link ends every open stream.
    ASSERT_EQ(http_call(server.port(), make_call("DELETE", "/api/share/" + token)).status, 200);
    EXPECT_FALSE(viewer.next_event(std::chrono::seconds(5)));
    EXPECT_TRUE(viewer.ended());
    EXPECT_EQ(post_json(server.port(), sync, {{"is_playing", true}, {"current_time", 1}, {"controller_secret", secret}})
                  .status,
              404u);
}

struct ZoneFixture : ::testing::Test {
    ZoneFixture() : lib(api.state()) {
        shown = lib.add_directory("shown", true);
        hidden = lib.add_directory("hidden", false);
        auto a = lib.folder("shown") / "a.png";
        auto b = lib.folder("hidden") / "b.png";
        auto c = lib.folder("hidden") / "c.png";
        make_picture(a);
        make_picture(b, "testsrc2=size=320x240");
        make_picture(c, "testsrc2=size=160x120");
        shown_image = lib.import(a, shown);
        lib.import(b, hidden);
        // Ids count per directory: this one exists only in the hidden directory.
        hidden_image = lib.import(c, hidden);
        api.exec(fmt::format("UPDATE watch_directories SET family_safe = 0 WHERE id = {}", hidden));
        auto user = api.add_user("viewer", "Password1", "local_network", true);
        auto reader = api.add_user("reader", "Password1", "local_network", false);
        const auto later =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            3600;
        writer_token = api.token_for({user, "viewer", "local_network", true, later, std::nullopt, std::nullopt});
        reader_token = api.token_for({reader, "reader", "local_network", false, later, std::nullopt, std::nullopt});
    }
    ApiHarness api;
    MediaLibrary lib;
    std::int64_t shown = 0, hidden = 0, shown_image = 0, hidden_image = 0;
    std::string writer_token, reader_token;
};

constexpr const char* LAN = "192.168.1.20";

TEST_F(ZoneFixture, CreationOnlyForImagesTheCreatorMaySee) {
    struct Case {
        const char* what;
        json body;
        const char* peer;
        std::optional<std::string> bearer;
        bool family_locked;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"host, any directory", {{"image_id", hidden_image}, {"directory_id", hidden}}, "127.0.0.1", {}, false, 200},
        {"lan, visible image", {{"image_id", shown_image}}, LAN, writer_token, false, 200},
        {"lan, hidden directory named",
         {{"image_id", hidden_image}, {"directory_id", hidden}},
         LAN,
         writer_token,
         false,
         404},
        {"lan, hidden image looked for",
         {{"image_id", hidden_image}, {"directory_id", nullptr}},
         LAN,
         writer_token,
         false,
         404},
        {"host, family lock hides unsafe folders",
         {{"image_id", hidden_image}, {"directory_id", hidden}},
         "127.0.0.1",
         {},
         true,
         404},
        {"host, family lock keeps safe folders",
         {{"image_id", shown_image}, {"directory_id", shown}},
         "127.0.0.1",
         {},
         true,
         200},
        {"image that no directory holds", {{"image_id", 9999}}, "127.0.0.1", {}, false, 404},
        {"directory without the image", {{"image_id", 9999}, {"directory_id", shown}}, "127.0.0.1", {}, false, 404},
        {"unknown directory", {{"image_id", shown_image}, {"directory_id", 77}}, "127.0.0.1", {}, false, 404},
        {"lan without a token", {{"image_id", shown_image}}, LAN, {}, false, 401},
        {"lan, read-only token", {{"image_id", shown_image}}, LAN, reader_token, false, 403},
        {"image id as text", {{"image_id", "1"}}, "127.0.0.1", {}, false, 422},
    };
    const auto before = api.state()->share_sessions->size();
    for (const auto& c : cases) {
        api.state()->family_mode_locked = c.family_locked;
        auto reply = api.send_json("POST", "/api/share/create", c.body, c.peer, c.bearer);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << body_text(reply);
    }
    api.state()->family_mode_locked = false;
    // Nothing refused left a session behind, and no unknown directory database was created.
    EXPECT_EQ(api.state()->share_sessions->size(), before + 3);
    EXPECT_FALSE(std::filesystem::exists(lib.library().directory_dbs.directories_folder() / "77.db"));
}

// A directory whose images cannot be read is the database's error, not an image that is missing.
TEST_F(ZoneFixture, AnImageRowFailingWhileReadIsADatabaseError) {
    {
        auto c = lib.library().directory_dbs.get(hidden).value().get().value();
        ASSERT_TRUE(c->exec("ALTER TABLE images RENAME TO stored_images"));
        ASSERT_TRUE(c->exec(
            "CREATE VIEW images AS SELECT CASE WHEN id = 1 THEN json('x') ELSE id END AS id FROM stored_images"));
    }
    auto reply =
        api.send_json("POST", "/api/share/create", {{"image_id", hidden_image}, {"directory_id", hidden}}, "127.0.0.1");
    EXPECT_EQ(reply.status, 500u) << body_text(reply);
    EXPECT_EQ(body_json(reply)["detail"], "Database error: malformed JSON");
}

TEST_F(ZoneFixture, TheLinkIsTheViewersWholePermissionButNotTheSharers) {
    auto created = api.send_json("POST", "/api/share/create", {{"image_id", shown_image}});
    ASSERT_EQ(created.status, 200);
    const std::string token = body_json(created)["token"];
    struct Case {
        const char* method;
        std::string target;
        std::optional<std::string> bearer;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/share/" + token + "/info", {}, 200},
        {"GET", "/api/share/" + token + "/hls/playlist.m3u8", {}, 200},
        {"GET", "/api/share/network-info", {}, 401},
        {"GET", "/api/share/network-info", writer_token, 200},
        {"DELETE", "/api/share/" + token, {}, 401},
        {"DELETE", "/api/share/" + token, reader_token, 403},
    };
    for (const auto& c : cases) {
        auto reply = api.send(
            {c.method, c.target, LAN,
             c.bearer ? std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + *c.bearer}}
                      : std::vector<std::pair<std::string, std::string>>{}});
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << body_text(reply);
    }
    // The page a link opens is open to the network as well (this harness serves no web files).
    auto page = api.send({"GET", "/share/" + token, LAN});
    EXPECT_NE(page.status, 401u);
    EXPECT_NE(page.status, 403u);
    auto info = body_json(api.send({"GET", "/api/share/network-info", "127.0.0.1"}));
    EXPECT_EQ(info["port"], api.state()->port);
    EXPECT_TRUE(info.contains("hostname") && info.contains("local_ip")) << info.dump();
}

TEST_F(ZoneFixture, ALinkToMediaTheFamilyLockHidesIsMissingWhileLocked) {
    auto make = [&](std::int64_t image, std::int64_t directory) {
        auto created = api.send_json("POST", "/api/share/create", {{"image_id", image}, {"directory_id", directory}});
        EXPECT_EQ(created.status, 200u) << body_text(created);
        return body_json(created);
    };
    const auto hidden_link = make(hidden_image, hidden);
    const auto shown_link = make(shown_image, shown);
    auto ask = [&](const json& link, const std::string& method, const std::string& rest) {
        const std::string base = "/api/share/" + link["token"].get<std::string>();
        if (method == "POST")
            return api.send_json(
                "POST", base + rest,
                {{"is_playing", true}, {"current_time", 1}, {"controller_secret", link["controller_secret"]}}, LAN);
        return api.send({method, base + rest, LAN});
    };
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"GET", "/info"}, {"GET", "/hls/playlist.m3u8"}, {"GET", "/hls/media"}, {"GET", "/events"}, {"POST", "/sync"}};

    api.state()->family_mode_locked = true;
    for (const auto& [method, rest] : routes) {
        const auto reply = ask(hidden_link, method, rest);
        EXPECT_EQ(reply.status, 404u) << method << " " << rest << ": " << body_text(reply);
        EXPECT_EQ(body_json(reply)["detail"],
                  fmt::format("Share session '{}' not found", hidden_link["token"].get<std::string>()))
            << rest;
    }
    EXPECT_EQ(ask(shown_link, "GET", "/info").status, 200u) << "a family-safe share stays open";
    api.state()->family_mode_locked = false;
    EXPECT_EQ(ask(hidden_link, "GET", "/info").status, 200u) << "lifting the lock opens the link again";
    EXPECT_EQ(ask(hidden_link, "GET", "/hls/playlist.m3u8").status, 200u);
}

TEST_F(ZoneFixture, TheSharersAddressIsShownToTheSharerOnly) {
    auto created = api.send_json("POST", "/api/share/create", {{"image_id", shown_image}}, LAN, writer_token);
    ASSERT_EQ(created.status, 200u) << body_text(created);
    const std::string info = "/api/share/" + std::string(body_json(created)["token"]) + "/info";
    EXPECT_EQ(body_json(api.send({"GET", info, LAN}))["created_by_ip"], LAN);
    for (const char* viewer : {"192.168.1.21", "127.0.0.1", "93.184.216.34"}) {
        const auto seen = body_json(api.send({"GET", info, viewer}));
        EXPECT_TRUE(seen.contains("created_by_ip") && seen["created_by_ip"].is_null()) << viewer << ": " << seen;
    }
}

TEST_F(ZoneFixture, CreationWindowPerAddress) {
    // Addresses no other test uses, so the windows counted are this test's alone.
    const std::string first = "192.168.1.30", other = "192.168.1.31";
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(api.send_json("POST", "/api/share/create", {{"image_id", shown_image}}, first, writer_token).status,
                  200u)
            << i;
    }
    auto refused = api.send_json("POST", "/api/share/create", {{"image_id", shown_image}}, first, writer_token);
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(body_json(refused)["detail"], "Too many share sessions created; slow down and try again shortly.");
    EXPECT_EQ(api.send_json("POST", "/api/share/create", {{"image_id", shown_image}}, other, writer_token).status,
              200u);
}

TEST_F(ZoneFixture, LinksBelongToTheStateThatMadeThem) {
    auto created = api.send_json("POST", "/api/share/create", {{"image_id", shown_image}});
    ASSERT_EQ(created.status, 200u);
    const std::string info = "/api/share/" + std::string(body_json(created)["token"]) + "/info";
    ApiHarness other;
    EXPECT_EQ(other.send({"GET", info, "127.0.0.1"}).status, 404u);
    EXPECT_EQ(other.state()->share_sessions->size(), 0u);
    EXPECT_EQ(api.send({"GET", info, "127.0.0.1"}).status, 200u);
}

TEST(ShareSessionStore, LinksExpireAndTheirNumberIsCapped) {
    services::sharing::ShareSessions sessions;
    const auto t0 = Clock::now();
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < services::sharing::kMaxShareSessions; ++i) {
        auto made = sessions.create(1, 1, "127.0.0.1", "2026-01-01T00:00:00+00:00", t0);
        ASSERT_TRUE(made) << i;
        tokens.push_back(made->session.token);
    }
    EXPECT_FALSE(sessions.create(1, 1, "127.0.0.1", "x", t0));
    ASSERT_TRUE(sessions.remove(tokens[0], t0));
    EXPECT_TRUE(sessions.create(1, 1, "127.0.0.1", "x", t0));

    const auto later = t0 + services::sharing::kShareLifetime;
    EXPECT_TRUE(sessions.find(tokens[1], later - std::chrono::seconds(1)));
    EXPECT_FALSE(sessions.find(tokens[1], later));
    EXPECT_FALSE(sessions.subscribe(tokens[1], later));
    std::shared_ptr<util::BroadcastChannel> channel;
    EXPECT_EQ(sessions.sync(tokens[1], "", {}, channel, later), services::sharing::SyncOutcome::Unknown);
    // Expired links make room for new ones.
    EXPECT_TRUE(sessions.create(1, 1, "127.0.0.1", "x", later));
    EXPECT_EQ(sessions.size(), 1u);
}

TEST(ShareSessionStore, CreationWindowIsFixed) {
    services::sharing::ShareCreationWindows windows;
    const auto t0 = Clock::now();
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(windows.admit("a", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(windows.admit("a", t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(windows.admit("b", t0 + std::chrono::seconds(60)));
    EXPECT_TRUE(windows.admit("a", t0 + std::chrono::milliseconds(60'001)));
    for (int i = 1; i < 30; ++i) ASSERT_TRUE(windows.admit("a", t0 + std::chrono::seconds(61)));
    EXPECT_FALSE(windows.admit("a", t0 + std::chrono::seconds(61)));
}

TEST(SharePlaylist, LengthFromTheDuration) {
    struct Case {
        double duration;
        const char* target;
        const char* length;
    };
    for (const auto& c : std::vector<Case>{{12.3456, "13", "12.346"},
                                           {0.4, "1", "0.400"},
                                           {30, "30", "30.000"},
                                           {0, "7200", "7200.000"},
                                           {-3, "7200", "7200.000"},
                                           {std::nan(""), "7200", "7200.000"},
                                           {1e30, "18446744073709551615", "1000000000000000019884624838656.000"}}) {
        EXPECT_EQ(routes::share::share_playlist(c.duration),
                  fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                              "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:{},\nmedia\n#EXT-X-ENDLIST\n",
                              c.target, c.length))
            << c.duration;
    }
}

}  // namespace
}  // namespace mirrowdale::testing
