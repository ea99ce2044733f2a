// The DRM check through the real router, with a stand-in yt-dlp script that answers by the
// address it is given and records the arguments it was run with.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "routes/svp_web/yt_dlp.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/yt_dlp_stand_in.hpp"

namespace mirrowdale::routes::svp_web {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

constexpr const char* kPublic = "http://93.184.215.14/watch/";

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
            "  */fail-drm) echo '  ERROR: [site] 42: This video uses drm protection  ' >&2; exit 1 ;;\n"
            "  */fail-empty) exit 1 ;;\n"
            "  */fail-other) echo 'ERROR: Unsupported URL' >&2; exit 1 ;;\n"
            "  */two) echo '{\"a\":1}{\"b\":2}' ;;\n"
            "  *) echo '{\"title\":\"Plain\"}' ;;\n"
            "esac\n");
        set_yt_dlp_program(script_.string());
    }
    void TearDown() override { set_yt_dlp_program("yt-dlp"); }

    http::Response check(const std::string& url) {
        return h_.send({"GET", "/api/settings/svp/web/drm-check?url=" + url});
    }
    std::string recorded() {
        std::ifstream in(tools_.path() / "args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    testing::TempDir tools_;
    std::filesystem::path script_;
    ApiHarness h_;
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

TEST_F(DrmCheck, RunsMetadataModeWithoutTheUsersConfigAndWithTheAddressAfterTheMarker) {
    ASSERT_EQ(check(std::string(kPublic) + "plain").status, 200u);
    EXPECT_EQ(recorded(),
              fmt::format("--version\n--ignore-config\n--dump-json\n--no-playlist\n--\n{}plain\n", kPublic));
}

TEST_F(DrmCheck, FailingRunsAnswerDrmOrAnError) {
    auto drm = check(std::string(kPublic) + "fail-drm");
    ASSERT_EQ(drm.status, 200u) << body_text(drm);
    EXPECT_EQ(
        body_json(drm),
        json::parse(
            R"({"drm":true,"error":"ERROR: [site] 42: This video uses drm protection","live":false,"title":null})"));

    struct Case {
        const char* page;
        const char* detail;
    } cases[] = {
        {"fail-empty", "yt-dlp failed: "},
        {"fail-other", "yt-dlp failed: ERROR: Unsupported URL"},
    };
    for (const auto& c : cases) {
        auto got = check(std::string(kPublic) + c.page);
        EXPECT_EQ(got.status, 500u) << c.page;
        EXPECT_EQ(body_json(got)["detail"], c.detail) << c.page;
    }
    auto two = check(std::string(kPublic) + "two");
    EXPECT_EQ(two.status, 500u);
    EXPECT_TRUE(body_json(two)["detail"].get<std::string>().starts_with("Failed to parse yt-dlp JSON output: "))
        << body_text(two);
}

TEST_F(DrmCheck, RefusesAddressesBeforeRunningYtDlp) {
    struct Case {
        const char* url;
        unsigned status;
    } cases[] = {
        {"%20%09", 400},
        {"-x", 400},
        {"ftp://93.184.215.14/v", 400},
        {"file:///etc/passwd", 400},
        {"http://127.0.0.1:8790/api/settings", 400},
        {"http://localhost/v", 400},
        {"http://192.168.1.20/v", 400},
        {"http://169.254.169.254/latest/meta-data", 400},
        {"http://user@10.0.0.1/v", 400},
        {"http://[::1]/v", 400},
    };
    for (const auto& c : cases) {
        auto got = check(c.url);
        EXPECT_EQ(got.status, c.status) << c.url << ": " << body_text(got);
    }
    EXPECT_EQ(recorded().find("--dump-json"), std::string::npos) << recorded();
    EXPECT_EQ(body_json(check("%20"))["detail"], "URL cannot be empty");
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
