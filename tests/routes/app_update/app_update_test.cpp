// The companion package routes: the version rule, where the package is looked for, and the
// check route's query.

#include <gtest/gtest.h>

#include <fstream>

#include "routes/app_update/mod.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::routes::app_update {
namespace {

// One request through the router; the peer defaults to the host machine.
http::Response send(testing::ApiHarness& api, std::string method, std::string target, std::string peer = "127.0.0.1",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The last field is the body, empty because the routes tested here read just the query.
    return api.send({std::move(method), std::move(target), std::move(peer), std::move(headers), ""});
}

using testing::body_json;
using testing::body_text;

// The rule is text equality, not version order: 3.0.0 is newer than 2.0.4 and is still offered the
// update.
TEST(AppUpdate, EveryVersionButTheOfferedTextIsOfferedTheUpdate) {
    struct Case {
        std::string_view current;
        bool update;
    };
    // Near misses count as different: a leading v, an extra .0 or a trailing space is enough. The
    // empty text, a client that gives no version, is offered the update too.
    const Case cases[] = {
        {"0.0.0", true}, {"2.0.3", true}, {"2.0", true},    {"2.0.4", false}, {"v2.0.4", true}, {"2.0.4.0", true},
        {"3.0.0", true}, {"9.9.9", true}, {"2.0.4 ", true}, {"beta", true},   {"", true},
    };
    for (const auto& c : cases) EXPECT_EQ(update_offered(c.current), c.update) << '"' << c.current << '"';
}

// The updates folder is a sibling of the data directory, so the path is built from its parent. The
// root has no folder beside it and gives no path.
TEST(AppUpdate, PackageIsLookedForBesideTheDataDirectory) {
    testing::TempDir dir{"mirrowdale-apk"};
    EXPECT_EQ(app_apk_path(dir.path() / "data"), dir.path() / "updates" / "Mirrowdale.apk");
    EXPECT_EQ(app_apk_path("/"), std::nullopt);
}

TEST(AppUpdate, CheckRoute) {
    testing::ApiHarness api;
    // Without a current_version the route still answers, and offers the update.
    auto plain = body_json(send(api, "GET", "/api/app-update/check"));
    EXPECT_EQ(plain["version"], "2.0.4");
    EXPECT_EQ(plain["update_available"], true);
    EXPECT_EQ(body_json(send(api, "GET", "/api/app-update/check?current_version=3.0.0"))["update_available"], true);
    EXPECT_EQ(body_json(send(api, "GET", "/api/app-update/check?current_version=2.0.4"))["update_available"], false);
    // A repeated query field is refused, not settled by taking the first or last value.
    auto twice = send(api, "GET", "/api/app-update/check?platform=android&platform=ios");
    EXPECT_EQ(twice.status, 400u);
    EXPECT_NE(body_text(twice).find("duplicate field `platform`"), std::string::npos);
    // The same request that succeeds from the host gets 401 from another machine on the network.
    EXPECT_EQ(send(api, "GET", "/api/app-update/check", "192.168.1.4").status, 401u)
        << "needs a credential off the host";
}

}  // namespace
}  // namespace mirrowdale::routes::app_update
