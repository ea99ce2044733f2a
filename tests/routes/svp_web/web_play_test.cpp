// Web-video downloads through the real router, with a stand-in yt-dlp script that answers by the
// address it is given: it writes a real clip made by ffmpeg where yt-dlp would, prints yt-dlp's
// progress and destination lines, and records its arguments.  The status route is polled until
// the download ends, and the finished file is fetched with a byte range.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "routes/svp_web/web_download.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "server/auth/jwt.hpp"
#include "services/web_download/outside_proxy.hpp"
#include "state/addon_seam.hpp"
#include "support/api_harness.hpp"
#include "support/svp_addon_stub.hpp"
#include "support/temp_dir.hpp"
#include "support/yt_dlp_stand_in.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::routes::svp_web {
namespace {

namespace fs = std::filesystem;
using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

constexpr const char* kPage = "http://93.184.215.14/watch/";

// Each case starts from a fresh record and applies its lines in order, so two-line cases show what
// a later line may change: "abc%" leaves 12.5 standing, while a second destination replaces the
// first. A percentage above 100 is capped, and of two percentages on one line the first counts.
TEST(WebDownloadLines, ProgressDestinationAndExistingFiles) {
    struct Case {
        std::vector<std::string> lines;
        double progress;
        std::optional<std::string> filename;
    } cases[] = {
        {{"[download]  45.3% of 10.00MiB at 1.00MiB/s ETA 00:05"}, 45.3, std::nullopt},
        {{"[download] 120% of 1MiB"}, 100.0, std::nullopt},
        {{"[download]  12.5% of 1MiB", "[download] abc% of 1MiB"}, 12.5, std::nullopt},
        {{"[download] 10% then 20%"}, 10.0, std::nullopt},
        {{"progress 50% without the tag"}, 0.0, std::nullopt},
        {{"[Merger] Merging formats into \"/d/Title-x.mp4\""}, 0.0, "/d/Title-x.mp4"},
        {{"[download] Destination: /d/a.f1.mp4", "[download] Destination: /d/a.f2.m4a"}, 0.0, "/d/a.f2.m4a"},
        {{"[download] Destination:    "}, 0.0, std::nullopt},
        {{"[download] \"/d/old.mp4\" has already been downloaded"}, 100.0, "/d/old.mp4"},
        // Neither a quote nor "Destination:": no name, progress unchanged.
        {{"[download] /d/old.mp4 has already been downloaded"}, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        WebDownload d;
        for (const auto& line : c.lines) apply_output_line(d, line);
        EXPECT_DOUBLE_EQ(d.progress, c.progress) << c.lines.front();
        EXPECT_EQ(d.filename, c.filename) << c.lines.front();
    }
    // JSON has no NaN, so the status has to turn such a progress into null itself. The check looks
    // at the value in memory, before any serializing could hide the difference.
    WebDownload nan;
    apply_output_line(nan, "[download] nan% done");
    EXPECT_TRUE(download_status_json("x", nan)["progress"].is_null());
}

// Each selector with a height falls back in steps: separate video and audio up to that height,
// then a single file up to it, then the best there is. Matching is case-sensitive: "4k" means
// 2160, while "4K" matches no known quality and gets the selector without a height limit, as the
// empty string does.
TEST(WebDownloadLines, FormatSelectors) {
    EXPECT_EQ(format_selector("720p"), "bestvideo[height<=720]+bestaudio/best[height<=720]/best");
    EXPECT_EQ(format_selector("4k"), format_selector("2160p"));
    EXPECT_EQ(format_selector("2160p"), "bestvideo[height<=2160]+bestaudio/best[height<=2160]/best");
    EXPECT_EQ(format_selector("4K"), "bestvideo+bestaudio/best");
    EXPECT_EQ(format_selector(""), "bestvideo+bestaudio/best");
}

// Runs the real routes through the API harness with the yt-dlp program swapped for a shell script.
// A test starts a download with play() or start(), polls it with finished(), then looks at the
// status, the files in the data folder or the arguments the script recorded.
class WebPlay : public ::testing::Test {
protected:
    // The script's first loop remembers the argument after -o, the output template, and the last
    // argument, the page address. The template's directory is the download's own folder, so each
    // branch writes where the route will look for the result.
    void SetUp() override {
        // "slow" uses exec, so the sleeping process is the one that was started, not a child of
        // the shell. "latin1" prints octal 351, a lone byte 0xE9 that is not valid UTF-8, then
        // waits so that a poll can see the name. "big" leaves 3,000,000 bytes in place for 5
        // seconds so the size can be noticed during the run. The default branch ends its merger
        // line with a carriage return and newline, and the return must not end up in the file
        // name.
        script_ = testing::write_yt_dlp_stand_in(
            tools_.path(),
            "prev=; for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; last=$a; done\n"
            "dir=$(dirname \"$out\")\n"
            "clip() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=96x64:rate=10:duration=1 "
            "-c:v libx264 -pix_fmt yuv420p \"$1\"; }\n"
            "case \"$last\" in\n"
            "  */fail) echo '[download]  12.0% of 1MiB'; exit 1 ;;\n"
            "  */partial) echo data > \"$dir/Clip-p.mp4.part\"; exit 0 ;;\n"
            "  */linked) ln -s /etc/hostname \"$dir/Clip-l.mp4\"; exit 0 ;;\n"
            "  */slow) exec sleep 30 ;;\n"
            "  */latin1) printf '[download] Destination: %s/caf\\351.mp4\\n' \"$dir\"; sleep 2;\n"
            "     clip \"$dir/Clip-l1.mp4\" ;;\n"
            "  */big) head -c 3000000 /dev/zero > \"$dir/Big-b.mp4\"; sleep 5; exit 0 ;;\n"
            "  */unnamed) clip \"$dir/Other-u.mp4\"; echo '[download] 55.0% of 1MiB'; exit 0 ;;\n"
            "  *) f=\"$dir/Clip-abc.mp4\"; echo \"[download] Destination: $dir/Clip-abc.f1.mp4\";\n"
            "     echo '[download]  45.3% of ~1.00MiB at 1MiB/s'; clip \"$f\";\n"
            "     printf '[Merger] Merging formats into \"%s\"\\r\\n' \"$f\" ;;\n"
            "esac\n");
        set_yt_dlp_program(script_.string());
    }
    // The program name and the limits are set through free functions, not on the harness, so they
    // would carry over into the next test. The empty braces bring back the default limits, which
    // the argument check in the first download test relies on.
    void TearDown() override {
        set_yt_dlp_program("yt-dlp");
        set_download_limits({});
    }

    http::Response play(const json& body) { return h_.send_json("POST", "/api/settings/svp/web/play", body); }
    json status(const std::string& id) { return body_json(h_.send({"GET", "/api/settings/svp/web/status/" + id})); }
    // Polls until the download has ended (bounded, so a hung download fails instead of holding).
    json finished(const std::string& id) {
        // 600 polls 100 ms apart give about a minute, more than the longest sleep in the script. A
        // reply without a status, such as a 404, ends the loop at once, and the caller's
        // comparison then fails.
        for (int i = 0; i < 600; ++i) {
            json now = status(id);
            if (now["status"] != "downloading") return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "download " << id << " never ended";
        return status(id);
    }
    // Takes further request fields, such as the quality, in extra and adds the address to them.
    // The check is an EXPECT because ASSERT macros need a function returning void; after a refusal
    // the missing download_id makes get() throw, which ends the test.
    std::string start(const std::string& page, json extra = json::object()) {
        extra["url"] = std::string(kPage) + page;
        auto r = play(extra);
        EXPECT_EQ(r.status, 200u) << body_text(r);
        return body_json(r)["download_id"].get<std::string>();
    }
    // One argument per line, without the one from a --version call, so positions count from the
    // download's first argument: index 4 is -f and index 5 its selector.
    std::vector<std::string> recorded_run() {
        std::ifstream in(tools_.path() / "args");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line != "--version") lines.push_back(line);
        return lines;
    }

    // Members are destroyed in reverse order, so the folder holding the script outlives the
    // harness whose downloads run it.
    testing::TempDir tools_;
    fs::path script_;
    ApiHarness h_;
};

TEST_F(WebPlay, DownloadsIntoItsOwnFolderAndServesTheFileWithRanges) {
    auto r = play({{"url", std::string(kPage) + "clip"}});
    ASSERT_EQ(r.status, 200u) << body_text(r);
    json answer = body_json(r);
    EXPECT_EQ(answer["status"], "downloading");
    const std::string id = answer["download_id"];
    EXPECT_EQ(id.size(), 36u);

    json done = finished(id);
    const fs::path folder = fs::absolute(h_.data_dir() / "web_downloads" / id);
    // The whole object is compared, so a missing or additional key fails too. The name is the one
    // from the merger line, which came after the .f1.mp4 destination, and progress reads 100
    // although the last percentage printed was 45.3.
    EXPECT_EQ(done, json({{"download_id", id},
                          {"error", nullptr},
                          {"filename", (folder / "Clip-abc.mp4").string()},
                          {"progress", 100.0},
                          {"status", "ready"}}));
    // Asking for the shared proxy again must give the very address the download was handed, since
    // the argument list below is compared with it.
    auto proxy = services::web_download::shared_outside_proxy_url();
    ASSERT_TRUE(proxy) << proxy.error();
    // Order matters here: "--" has to come directly before the address, so that an address can
    // never be read as an option. The request named no quality, which gives the 720p selector. The
    // native downloader keeps the transfer inside yt-dlp instead of handing it to another program.
    EXPECT_EQ(recorded_run(), (std::vector<std::string>{"--ignore-config",
                                                        "--no-playlist",
                                                        "--newline",
                                                        "--progress",
                                                        "-f",
                                                        "bestvideo[height<=720]+bestaudio/best[height<=720]/best",
                                                        "--merge-output-format",
                                                        "mp4",
                                                        "--max-filesize",
                                                        std::to_string(DownloadLimits{}.max_bytes),
                                                        "-o",
                                                        (folder / "%(title)s-%(id)s.%(ext)s").string(),
                                                        "--proxy",
                                                        *proxy,
                                                        "--downloader",
                                                        "native",
                                                        "--socket-timeout",
                                                        "15",
                                                        "--",
                                                        std::string(kPage) + "clip"}));

    const auto size = fs::file_size(folder / "Clip-abc.mp4");
    auto whole = h_.send({"GET", "/api/settings/svp/web/media/" + id});
    ASSERT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.headers.get("content-type").value_or(""), "video/mp4");
    // Both ends of a byte range are included, so 4-11 is 11 - 4 + 1 = 8 bytes starting at offset
    // 4, the values expected of the region below.
    auto part = h_.send({"GET", "/api/settings/svp/web/media/" + id, "127.0.0.1", {{"range", "bytes=4-11"}}});
    ASSERT_EQ(part.status, 206u);
    EXPECT_EQ(part.headers.get("content-range").value_or(""), fmt::format("bytes 4-11/{}", size));
    // The answer refers to a stretch of the file instead of carrying its bytes, so offset and
    // length are checked here and the content is read from disk below.
    auto* region = std::get_if<http::FileRegion>(&part.body);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(region->offset, 4u);
    EXPECT_EQ(region->length, 8u);
    std::ifstream clip(folder / "Clip-abc.mp4", std::ios::binary);
    // An MP4 begins with a four-byte box size, then "ftyp" and the major brand. Skipping those
    // four bytes leaves the same eight that the range asked for.
    std::string head(12, '\0');
    clip.read(head.data(), 12);
    EXPECT_EQ(head.substr(4), "ftypisom");  // a real MP4, as ffmpeg writes it

    // The record stays for later polls.
    EXPECT_EQ(status(id)["status"], "ready");
}

TEST_F(WebPlay, ReadyOnlyWithACompleteFileOfItsOwn) {
    // No name in the output: the newest complete file of its own folder.
    const std::string unnamed = start("unnamed", {{"quality", "4K"}});
    json done = finished(unnamed);
    EXPECT_EQ(done["status"], "ready");
    EXPECT_EQ(done["filename"], fs::absolute(h_.data_dir() / "web_downloads" / unnamed / "Other-u.mp4").string());
    // The capital K reaches the selector unchanged and so lifts the height limit.
    EXPECT_EQ(recorded_run()[5], "bestvideo+bestaudio/best");

    // Three ways to end without a usable file: a failing exit status, a clean exit that leaves
    // only a .part file, and a clean exit that leaves a symbolic link to a file outside the
    // folder. The last two show that exit status 0 alone does not make a download ready.
    struct Case {
        const char* page;
        std::string error;
    } cases[] = {
        {"fail", "yt-dlp exited with status: 1"},
        {"partial", "yt-dlp finished without leaving a complete video file"},
        {"linked", "yt-dlp finished without leaving a complete video file"},
    };
    for (const auto& c : cases) {
        const std::string id = start(c.page);
        json failed = finished(id);
        EXPECT_EQ(failed["status"], "failed") << c.page;
        EXPECT_EQ(failed["error"], c.error) << c.page;
        EXPECT_EQ(h_.send({"GET", "/api/settings/svp/web/media/" + id}).status, 404u) << c.page;
    }
    // A name that is not UTF-8 shows with its bad byte replaced while the download runs.
    const std::string latin1 = start("latin1");
    // Starts as null; indexing it in the loop condition turns it into an object with a null
    // filename, so the first pass always polls. Up to 100 polls 50 ms apart cover about 5 seconds,
    // and the script holds the name for 2.
    json named;
    for (int i = 0; i < 100 && !named["filename"].is_string(); ++i) {
        auto r = h_.send({"GET", "/api/settings/svp/web/status/" + latin1});
        ASSERT_EQ(r.status, 200u) << body_text(r);
        named = body_json(r);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The three bytes are U+FFFD, the replacement character, in UTF-8.
    EXPECT_NE(named["filename"].get<std::string>().find("caf\xef\xbf\xbd.mp4"), std::string::npos);
    // The file named in the output was never written. The download still becomes ready because
    // Clip-l1.mp4 lies complete in its folder.
    EXPECT_EQ(finished(latin1)["status"], "ready");

    // A failed download keeps the progress it had reached.
    EXPECT_DOUBLE_EQ(finished(start("fail"))["progress"].get<double>(), 12.0);
}

TEST_F(WebPlay, TimeLimitAndSizeCapEndTheRun) {
    // The script sleeps for 30 seconds, so only the one-second limit can end this run in the way
    // expected.
    set_download_limits({.time = std::chrono::seconds(1), .max_bytes = 1 << 20, .per_client = 3});
    json slow = finished(start("slow"));
    EXPECT_EQ(slow["status"], "failed");
    EXPECT_EQ(slow["error"], "yt-dlp did not finish within 1 seconds");

    // The time limit goes up to 60 seconds so that only the size can end the next run: 3,000,000
    // bytes against a cap of 1 << 20, which is 1,048,576.
    set_download_limits({.time = std::chrono::seconds(60), .max_bytes = 1 << 20, .per_client = 3});
    const std::string big = start("big");
    json failed = finished(big);
    EXPECT_EQ(failed["error"], "The download grew past the size limit of 1 MiB");
    // Going past the cap removes the download's whole folder, not just the file that grew.
    EXPECT_FALSE(fs::exists(h_.data_dir() / "web_downloads" / big));
}

TEST_F(WebPlay, RefusalsAndTheClientCap) {
    struct Case {
        json body;
        unsigned status;
        std::string detail;
    } cases[] = {
        {{{"url", " \t "}}, 400, "URL cannot be empty"},
        {{{"url", "ftp://93.184.215.14/a"}}, 400, "This address cannot be fetched"},
        {{{"url", "-http://x"}}, 400, "This address cannot be fetched"},
        {{{"url", "http://127.0.0.1:8790/api/settings"}}, 400, "This address cannot be fetched"},
        {{{"url", "http://0.0.0.0:18725/page"}}, 400, "This address cannot be fetched"},
        {{{"url", "http://0:18725/page"}}, 400, "This address cannot be fetched"},
        {{{"url", "http://localhost:18725/page"}}, 400, "This address cannot be fetched"},
        {{{"url", "http://192.168.1.10/v"}}, 400, "This address cannot be fetched"},
    };
    for (const auto& c : cases) {
        auto r = play(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(body_json(r)["detail"], c.detail) << c.body;
    }
    // A missing address is a malformed request and gets 422, unlike the blank one above, which
    // gets 400.
    EXPECT_EQ(play({{"quality", "720p"}}).status, 422u);
    // A refusal must come before a download folder is made: web_downloads is either absent or
    // empty.
    EXPECT_FALSE(fs::exists(h_.data_dir() / "web_downloads") && !fs::is_empty(h_.data_dir() / "web_downloads"));

    auto unknown = h_.send({"GET", "/api/settings/svp/web/status/never-issued"});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(body_json(unknown)["detail"], "Download 'never-issued' not found");

    // With yt-dlp missing the blank address is answered 503 first.
    set_yt_dlp_program((tools_.path() / "missing").string());
    auto missing = play({{"url", " "}});
    EXPECT_EQ(missing.status, 503u);
    EXPECT_EQ(body_json(missing)["detail"],
              "yt-dlp is not installed or not found in PATH. Install it with: pip install yt-dlp");
    set_yt_dlp_program(script_.string());

    // Three running downloads per client; the fourth waits for one of them.
    set_download_limits({.time = std::chrono::seconds(4), .max_bytes = 1 << 20, .per_client = 3});
    std::vector<std::string> slow;
    for (int i = 0; i < 3; ++i) slow.push_back(start("slow"));
    auto fourth = play({{"url", std::string(kPage) + "slow"}});
    EXPECT_EQ(fourth.status, 429u);
    EXPECT_EQ(body_json(fourth)["detail"], "Too many web downloads are running; wait for one to finish");
    // The cap is counted per client address, so another address may start a download while the
    // first client's three are still running.
    auto elsewhere =
        h_.send_json("POST", "/api/settings/svp/web/play", {{"url", std::string(kPage) + "clip"}}, "127.0.0.2");
    EXPECT_EQ(elsewhere.status, 200u) << body_text(elsewhere);
    finished(body_json(elsewhere)["download_id"]);
    // Waiting for all three frees their places; the start below would otherwise be refused with
    // 429.
    for (const auto& id : slow) EXPECT_EQ(finished(id)["error"], "yt-dlp did not finish within 4 seconds");
    finished(start("clip"));  // room again once they ended
}

// Off the host, a download's status and file go only to a token that may start one: not to a
// client without a token, not to a read-only one.
TEST_F(WebPlay, StatusAndFileNeedTheRightsOfThePlayRequest) {
    const auto later = server::unix_now_seconds() + 3600;
    // The two accounts differ only in the last argument, the right to write, so a different answer
    // for their tokens comes from that right alone.
    const auto writer = h_.add_user("writer", "pw-writer-1", "public", true);
    const auto reader = h_.add_user("reader", "pw-reader-1", "public", false);
    const std::string write_token = h_.token_for({writer, "writer", "public", true, later, std::nullopt, std::nullopt});
    const std::string read_token = h_.token_for({reader, "reader", "public", false, later, std::nullopt, std::nullopt});
    const std::string peer = "93.184.215.30";
    auto started =
        h_.send_json("POST", "/api/settings/svp/web/play", {{"url", std::string(kPage) + "clip"}}, peer, write_token);
    ASSERT_EQ(started.status, 200u) << body_text(started);
    const std::string id = body_json(started)["download_id"];
    // Polled without the peer address or a token, as a client on the host. Waiting for ready
    // matters because the media route has no file to give before then.
    EXPECT_EQ(finished(id)["status"], "ready");

    auto bearer = [](const std::string& token) {
        return std::vector<std::pair<std::string, std::string>>{{"authorization", "Bearer " + token}};
    };
    // No token gives 401, even from a local-network address, and a valid token without the right
    // to write gives 403. HEAD is asked as well, since it would otherwise reveal that the file
    // exists and how large it is.
    for (const std::string route : {"/api/settings/svp/web/status/", "/api/settings/svp/web/media/"}) {
        EXPECT_EQ(h_.send({"GET", route + id, peer}).status, 401u) << route;
        EXPECT_EQ(h_.send({"GET", route + id, "192.168.1.50"}).status, 401u) << route;
        EXPECT_EQ(h_.send({"GET", route + id, peer, bearer(read_token)}).status, 403u) << route;
        EXPECT_EQ(h_.send({"HEAD", route + id, peer, bearer(read_token)}).status, 403u) << route;
        EXPECT_EQ(h_.send({"GET", route + id, peer, bearer(write_token)}).status, 200u) << route;
    }
    // Off the host the status names the file, not where the data folder lies.
    auto shown = h_.send({"GET", "/api/settings/svp/web/status/" + id, peer, bearer(write_token)});
    // On the host the same field holds the full path, as the first download test expects.
    EXPECT_EQ(body_json(shown)["filename"], "Clip-abc.mp4");
    EXPECT_EQ(body_text(shown).find(h_.data_dir().string()), std::string::npos) << body_text(shown);
}

TEST_F(WebPlay, TheFinishedFileGoesToTheRunningAddonBeforeReady) {
    testing::TempDir stub_dir{"mirrowdale-web-stub"};
    // A loopback add-on that records what reached it.
    std::ofstream(stub_dir.path() / "answers.json") << "{}";
    auto stub = mirrowdale::testing::start_svp_addon_stub(stub_dir.path());
    const std::string port = stub.port;
    state::AddonOps ops;
    ops.presence = [](std::string_view) { return state::AddonPresence{true, true}; };
    // The port is captured by value, so the function does not depend on the stub object. The base
    // address ends in a slash, yet the target expected below is "/svp/play", so joining the two
    // must not double it.
    ops.base_url = [port](std::string_view) -> std::optional<std::string> { return "http://127.0.0.1:" + port + "/"; };
    // Installed before the download starts, so that the add-on already counts as running when the
    // file is finished.
    h_.state()->addon_seam->install_addon_ops(std::move(ops));

    const std::string id = start("clip");
    json done = finished(id);
    ASSERT_EQ(done["status"], "ready");
    // Read as soon as the status says ready, with no further wait: the request has to be in the
    // log by then, which is the order this test is about.
    std::ifstream in(stub_dir.path() / "requests.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the add-on was not asked";
    json sent = json::parse(line);
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["target"], "/svp/play");
    // The log keeps the request body as a string inside its own JSON line, hence the second parse.
    // The add-on gets the same absolute path that the status shows on the host.
    EXPECT_EQ(json::parse(sent["body"].get<std::string>()), json({{"file_path", done["filename"]}}));
    stub.child.kill_group();
}

}  // namespace
}  // namespace mirrowdale::routes::svp_web
