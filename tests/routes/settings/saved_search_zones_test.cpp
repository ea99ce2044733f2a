// Saved searches name tags and directories of the library: a client of the public internet reads
// them only with a token, and no client is shown a search that names a directory hidden from it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server/auth/jwt.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::routes::settings {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

// Stores six saved searches from the host machine and then reads the list back from different
// network zones, with and without a token. The zone decides whether the request is answered at
// all, and the directory named in a search's filters decides whether that search is in the list.
// The constants are peer addresses handed to the harness, one for each zone.
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kLan = "192.168.1.20";
constexpr const char* kPublic = "93.184.216.34";

TEST(SavedSearchZones, AreReadByZoneAndNeverNameAHiddenDirectory) {
    ApiHarness api;
    // Directory 1 every zone sees; directory 2 only the host.
    api.exec(
        "INSERT INTO watch_directories (id, path, name, public_access, lan_visible) VALUES "
        "(1, '/m/shown', 'Shown', 1, 1), (2, '/m/hidden', 'Hidden', 0, 0)");
    // The last three cannot be matched to a directory visible off the host: an id given as text
    // that means the hidden directory, text that is no id, and a library that does not exist. They
    // are left out for other clients instead of being shown in doubt.
    const std::pair<const char*, json> searches[] = {
        {"tags", {{"tags", "beach"}}},
        {"shown", {{"directory_id", 1}}},
        {"hidden", {{"directory_id", 2}, {"tags", "secret"}}},
        {"hidden-text", {{"directory_id", "2"}}},
        {"not-an-id", {{"directory_id", "two"}}},
        {"other-library", {{"directory_id", 1}, {"library_id", "no-such-library"}}},
    };
    for (const auto& [name, filters] : searches)
        ASSERT_EQ(api.send_json("POST", "/api/settings/saved-searches", {{"name", name}, {"filters", filters}}).status,
                  200u);
    const auto user = api.add_user("visitor", "Sunflower7", "public", false);
    // An account for the public zone without write access, with a token valid for an hour.
    const auto token = api.token_for(
        {user, "visitor", "public", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});

    // In the order of creation, since the names are compared as a sequence.
    const std::vector<std::string> everything = {"tags",        "shown",     "hidden",
                                                 "hidden-text", "not-an-id", "other-library"};
    // A search that names no directory is visible to each client that may read the list.
    const std::vector<std::string> visible = {"tags", "shown"};
    struct Case {
        const char* peer;
        bool with_token;
        unsigned status;
        std::vector<std::string> names;
    };
    // A token does not widen what the local network sees, and the public address needs one to see
    // the same two searches.
    const Case cases[] = {
        {kHost, false, 200, everything}, {kLan, false, 200, visible}, {kLan, true, 200, visible},
        {kPublic, false, 401, {}},       {"", false, 401, {}},        {kPublic, true, 200, visible},
    };
    for (const auto& c : cases) {
        testing::SentRequest sent{"GET", "/api/settings/saved-searches", c.peer};
        if (c.with_token) sent.headers.emplace_back("authorization", "Bearer " + token);
        const auto got = api.send(sent);
        const std::string label = fmt::format("{} token={}", c.peer, c.with_token);
        ASSERT_EQ(got.status, c.status) << label << ": " << body_text(got);
        // A refused request has no list to walk through.
        if (c.status != 200) continue;
        std::vector<std::string> names;
        const auto answer = body_json(got);
        for (const auto& search : answer["searches"]) names.push_back(search["name"].get<std::string>());
        EXPECT_EQ(names, c.names) << label;
        // The word occurs only in the filters of the search on the hidden directory, so searching
        // the raw body shows that nothing of it leaks through another field either.
        EXPECT_EQ(body_text(got).find("secret") != std::string::npos, c.names == everything) << label;
    }
}

}  // namespace
}  // namespace mirrowdale::routes::settings
