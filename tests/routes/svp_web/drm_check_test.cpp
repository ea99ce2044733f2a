// The DRM check through the real router, with a stand-in yt-dlp script that answers by the
// address it is given and records the arguments it was run with.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "routes/svp_web/admission.hpp"
#include "routes/svp_web/yt_dlp.hpp"
#include "server/auth/jwt.hpp"
#include "services/web_download/outside_proxy.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/yt_dlp_stand_in.hpp"
#include "util/outside_lane.hpp"

namespace mirrowdale::routes::svp_web {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

constexpr const char* kPublic = "http://93.184.215.14/watch/";
constexpr const char* kRefused = R"({"detail":"This address cannot be fetched"})";

class DrmCheck : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = testing::write_yt_dlp_stand_in(
            tools_.path(),
            "for last; do :; done\n"
            "case \"$last\" in\n"
            "  */drm-style) echo '{\"drm_style\":null,\"title\":\"Locked\"}' ;;\n"
            "  */drm-string) echo '{\"drm\":\"true\",\"title\":3}' ;;\n"
            "  */has-drm) echo '{\"_has_drm\":true}' ;;\n"
            "  */upcoming) echo '{\"is_live\":false,\"live_status\":\"is_upcoming\",\"title\":\"Soon\"}' ;;\n"
            "  */live) echo '{\"is_live\":true}' ;;\n"
            "  */upper) echo '{\"live_status\":\"IS_LIVE\"}' ;;\n"
            "  */was-live) echo '{\"live_status\":\"was_live\",\"title\":\"Old\"}' ;;\n"
            "  */fail-drm) echo 'WARNING: [site] slow' >&2; echo '  ERROR: [site] 42: This video is DRM protected  ' "
            ">&2;"
            " exit 1 ;;\n"
            "  */echo-drm*) echo \"ERROR: Unsupported URL: $last\" >&2; exit 1 ;;\n"
            "  */echo-id-drm*) echo \"ERROR: [generic] drm-page: Unable to download webpage: $last (drm)\" >&2;"
            " exit 1 ;;\n"
            "  */fail-empty) exit 1 ;;\n"
            "  */fail-other) echo 'ERROR: Unsupported URL' >&2; exit 1 ;;\n"
            "  */refused) echo 'ERROR: <urlopen error [Errno 111] Connection refused>' >&2; exit 1 ;;\n"
            "  */hang) exec sleep 4 ;;\n"
            "  */two) echo '{\"title\":\"First\"}'; echo '{\"drm_style\":null,\"title\":\"Second\"}' ;;\n"
            "  */joined) echo '{\"a\":1}{\"is_live\":true}' ;;\n"
            "  */trailing) echo '{\"title\":\"One\"} x' ;;\n"
            "  *) echo '{\"title\":\"Plain\"}' ;;\n"
            "esac\n");
        set_yt_dlp_program(script_.string());
        const auto id = h_.add_user("far", "Sunflower7", "public", false);
        token_ =
            h_.token_for({id, "far", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    }
    void TearDown() override { set_yt_dlp_program("yt-dlp"); }

    http::Response check(const std::string& url) {
        return h_.send({"GET", "/api/settings/svp/web/drm-check?url=" + url});
    }
    // The check as a signed-in client of the public internet at `peer` asks for it.
    http::Response check_from(const std::string& peer, const std::string& url) {
        return h_.send(
            {"GET", "/api/settings/svp/web/drm-check?url=" + url, peer, {{"Authorization", "Bearer " + token_}}});
    }
    std::string recorded() {
        std::ifstream in(tools_.path() / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::TempDir tools_;
    std::filesystem::path script_;
    ApiHarness h_;
    std::string token_;
};

TEST_F(DrmCheck, ReadsDrmLiveAndTitleFromTheMetadata) {
    struct Case {
        const char* page;
        const char* answer;
    } cases[] = {
        {"plain", R"({"drm":false,"live":false,"title":"Plain"})"},
        {"drm-style", R"({"drm":true,"live":false,"title":"Locked"})"},
        {"drm-string", R"({"drm":false,"live":false,"title":null})"},
        {"has-drm", R"({"drm":true,"live":false,"title":null})"},
        {"upcoming", R"({"drm":false,"live":true,"title":"Soon"})"},
        {"live", R"({"drm":false,"live":true,"title":null})"},
        {"upper", R"({"drm":false,"live":false,"title":null})"},
        {"was-live", R"({"drm":false,"live":false,"title":"Old"})"},
    };
    for (const auto& c : cases) {
        auto got = check(std::string(kPublic) + c.page);
        ASSERT_EQ(got.status, 200u) << c.page << ": " << body_text(got);
        EXPECT_EQ(body_text(got), c.answer) << c.page;
    }
}

TEST_F(DrmCheck, RunsMetadataModeThroughTheProxyWithTheAddressAfterTheMarker) {
    ASSERT_EQ(check(std::string(kPublic) + "plain").status, 200u);
    auto proxy = services::web_download::shared_outside_proxy_url();
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(recorded(),
              fmt::format("--version\n--ignore-config\n--dump-json\n--no-playlist\n--proxy\n{}\n--downloader\n"
                          "native\n--socket-timeout\n15\n--\n{}plain\n",
                          *proxy, kPublic));
    // The version is asked once a minute, not before every check.
    ASSERT_EQ(check(std::string(kPublic) + "live").status, 200u);
    EXPECT_EQ(recorded().find("--version", 1), std::string::npos) << recorded();
}

TEST_F(DrmCheck, FailingRunsAnswerDrmOrAnError) {
    // yt-dlp's own verdict: the desk reads what yt-dlp said, a client off the host its fixed words.
    auto drm = check(std::string(kPublic) + "fail-drm");
    ASSERT_EQ(drm.status, 200u) << body_text(drm);
    EXPECT_EQ(body_json(drm), json::parse(R"({"drm":true,"error":"WARNING: [site] slow\n  ERROR: [site] 42: This )"
                                          R"(video is DRM protected","live":false,"title":null})"));
    auto remote = check_from("93.184.216.7", std::string(kPublic) + "fail-drm");
    ASSERT_EQ(remote.status, 200u) << body_text(remote);
    EXPECT_EQ(body_text(remote), R"({"drm":true,"error":"This video is DRM protected","live":false,"title":null})");

    // What yt-dlp says of a failure stays in the log: a closed port and a page without a video
    // look the same to the client, also when the address yt-dlp echoes says "DRM".
    for (const char* page : {"fail-empty", "fail-other", "refused", "echo-drm:%20This%20video%20is%20DRM%20protected",
                             "echo-id-drm/This%20video%20is%20DRM%20protected"}) {
        auto got = check(std::string(kPublic) + page);
        EXPECT_EQ(got.status, 400u) << page;
        EXPECT_EQ(body_text(got), kRefused) << page;
    }
    auto trailing = check(std::string(kPublic) + "trailing");
    EXPECT_EQ(trailing.status, 500u);
    EXPECT_TRUE(body_json(trailing)["detail"].get<std::string>().starts_with("Failed to parse yt-dlp JSON output: "))
        << body_text(trailing);
}

// yt-dlp prints one document per video: a page with several is DRM or live when any of its videos
// is, under the first title given.
TEST_F(DrmCheck, APageWithSeveralVideosIsJudgedByAllOfThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"two", R"({"drm":true,"live":false,"title":"First"})"},
        {"joined", R"({"drm":false,"live":true,"title":null})"},
    };
    for (const auto& [page, answer] : cases) {
        auto got = check(std::string(kPublic) + page);
        ASSERT_EQ(got.status, 200u) << page << ": " << body_text(got);
        EXPECT_EQ(body_text(got), answer) << page;
    }
}

// Every form of the machine itself and of the local network, whoever asks, gets the one answer
// a bad scheme gets, and yt-dlp never runs for it.
TEST_F(DrmCheck, RefusesEveryAddressOffThePublicInternetWithOneAnswer) {
    const char* refused[] = {
        "http%3A%2F%2F0.0.0.0%3A18725%2Fpage",
        "http://0:18725/",
        "http://[::]/",
        "http://127.1/",
        "http://2130706433/",
        "http://0x7f.1/",
        "http://0177.0.0.1/",
        "http://localhost/v",
        "http://127.0.0.1:8790/api/settings",
        "http://[::1]/v",
        "http://[::ffff:127.0.0.1]/",
        "http://192.168.1.20/v",
        "http://user@10.0.0.1/v",
        "http://100.64.0.1/",
        "http://169.254.169.254/latest/meta-data",
        "http://[fe80::1]/",
        "http://224.0.0.1/",
        "-x",
        "ftp://93.184.215.14/v",
        "file:///etc/passwd",
    };
    int client = 0;
    for (const char* url : refused) {
        // From the desk and from a signed-in public client (each its own, as the checks count).
        for (std::string peer : {std::string("127.0.0.1"), fmt::format("93.184.216.{}", ++client)}) {
            auto got = peer == "127.0.0.1" ? check(url) : check_from(peer, url);
            EXPECT_EQ(got.status, 400u) << url << " from " << peer << ": " << body_text(got);
            EXPECT_EQ(body_text(got), kRefused) << url << " from " << peer;
        }
    }
    EXPECT_EQ(recorded().find("--dump-json"), std::string::npos) << recorded();
    EXPECT_EQ(body_json(check("%20%09"))["detail"], "URL cannot be empty");
}

// The check makes the host fetch a public address: a client off the host needs a token for it.
TEST_F(DrmCheck, NoClientOffTheHostIsCheckedForWithoutAToken) {
    for (const char* peer : {"93.184.216.30", "192.168.1.30", ""}) {
        auto got = h_.send({"GET", fmt::format("/api/settings/svp/web/drm-check?url={}plain", kPublic), peer});
        EXPECT_EQ(got.status, 401u) << peer << ": " << body_text(got);
    }
    EXPECT_EQ(recorded().find("--dump-json"), std::string::npos) << recorded();
    EXPECT_EQ(check_from("93.184.216.30", std::string(kPublic) + "plain").status, 200u);
}

TEST_F(DrmCheck, AClientOffTheHostMayCheckAFewAddressesAMinute) {
    const std::string plain = std::string(kPublic) + "plain";
    for (std::size_t i = 0; i < kFetchesPerMinute; ++i) {
        auto got = check_from("93.184.215.20", plain);
        EXPECT_EQ(got.status, 200u) << i << ": " << body_text(got);
    }
    auto over = check_from("93.184.215.20", plain);
    EXPECT_EQ(over.status, 429u) << body_text(over);
    EXPECT_EQ(check_from("93.184.215.21", plain).status, 200u);
    EXPECT_EQ(check(std::string(kPublic) + "plain").status, 200u) << "the desk is not counted";
}

// Checks of an address that never answers fill their own lane and no more: the rest are refused
// at once instead of piling onto the pool that answers the library.
TEST_F(DrmCheck, ChecksOfASilentSiteHoldOnlyTheirOwnLane) {
    constexpr int kChecks = 20;
    std::vector<std::future<unsigned>> answers;
    for (int i = 0; i < kChecks; ++i)
        answers.push_back(
            std::async(std::launch::async, [this] { return check(std::string(kPublic) + "hang").status; }));
    // While they hang, the library answers.
    EXPECT_EQ(h_.send({"GET", "/api/images"}).status, 200u);
    int refused = 0;
    for (auto& answer : answers) refused += answer.get() == 429u;
    EXPECT_GE(refused, kChecks - 8) << "more checks were held than the lane has places";
    for (int i = 0; i < 100 && util::web_check_lane().held() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(util::web_check_lane().held(), 0u);
}

TEST_F(DrmCheck, WithoutYtDlpEvenABlankAddressIsUnavailable) {
    set_yt_dlp_program((tools_.path() / "missing-yt-dlp").string());
    auto got = check("%20");
    EXPECT_EQ(got.status, 503u);
    EXPECT_EQ(body_json(got)["detail"], "yt-dlp is not installed or not found in PATH");
    EXPECT_EQ(h_.send({"GET", "/api/settings/svp/web/drm-check"}).status, 400u);
}

}  // namespace
}  // namespace mirrowdale::routes::svp_web
