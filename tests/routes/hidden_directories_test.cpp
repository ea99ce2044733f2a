// A directory hidden from a client's zone is left out of the directory list; every route that
// shows something of one directory, one of its files or one of its images must leave it out the
// same way, however the client names it.  One library with a directory every zone may see and one
// hidden from the zone of each row by that zone's own flag alone (`public_access` for the public
// internet, `lan_visible` for the local network), asked from that zone with a valid credential
// the zone admits, and from the host machine, which sees both.

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "server/auth/jwt.hpp"
#include "support/api_harness.hpp"
#include "support/temp_dir.hpp"
#include "util/percent_encode.hpp"

namespace mirrowdale::testing {
namespace {

using util::json;

constexpr const char* kHost = "127.0.0.1";
constexpr std::int64_t kShown = 1, kHidden = 2;

// A zone a directory is hidden from, and the flag that hides it there.
struct HidingZone {
    const char* name;
    const char* peer;
    const char* flag;
};
constexpr HidingZone kHidingZones[] = {
    {"public", "93.184.216.34", "public_access"},
    {"local_network", "192.168.1.20", "lan_visible"},
};

class HiddenDirectories : public ::testing::Test {
protected:
    void SetUp() override {
        for (auto id : {kShown, kHidden}) {
            const auto folder = media.path() / fmt::format("dir{}", id);
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "a.png") << "not really a picture";
        }
        api.exec(
            fmt::format("INSERT INTO watch_directories (id, path, name, public_access, lan_visible) VALUES "
                        "({}, '{}', 'Shown', 1, 1), ({}, '{}', 'Hidden', 0, 0)",
                        kShown, (media.path() / "dir1").string(), kHidden, (media.path() / "dir2").string()));
        const auto& library = *api.state()->libraries->primary();
        for (auto id : {kShown, kHidden}) {
            auto pool = library.directory_dbs.get(id);
            ASSERT_TRUE(pool) << pool.error();
            auto c = pool->get();
            ASSERT_TRUE(c);
            // Each directory's image 7 has a name of its own; image 8 only the hidden one holds.
            ASSERT_TRUE(c->get().exec(
                fmt::format("INSERT INTO images (id, filename, file_hash, width, height, rating, duration) VALUES "
                            "(7, 'd{0}.mp4', '{0:016x}', 64, 48, 'pg', 60.0)",
                            id)));
        }
        auto c = library.directory_dbs.get(kHidden);
        ASSERT_TRUE(
            c->get()->get().exec("INSERT INTO images (id, filename, file_hash, width, height, rating, duration) VALUES "
                                 "(8, 'only-hidden.mp4', 'ffff000000000008', 64, 48, 'pg', 60.0)"));
        const auto user = api.add_user("visitor", "Sunflower7", "public", true);
        token = api.token_for(
            {user, "visitor", "public", true, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    }

    // The hidden directory's flags: off for `zone` only, so its own flag alone hides it there.
    void hide_from(const HidingZone& zone) {
        api.exec(fmt::format("UPDATE watch_directories SET public_access = 1, lan_visible = 1, {} = 0 WHERE id = {}",
                             zone.flag, kHidden));
    }

    http::Response send(const std::string& method, const std::string& target, const char* peer,
                        const json& body = nullptr) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (std::string_view(peer) != kHost) headers.emplace_back("authorization", "Bearer " + token);
        if (!body.is_null()) headers.emplace_back("content-type", "application/json");
        return api.send({method, target, peer, headers, body.is_null() ? "" : body.dump()});
    }

    TempDir media{"mirrowdale-hidden"};
    ApiHarness api;
    std::string token;
};

TEST_F(HiddenDirectories, ADirectoryHiddenFromTheZoneShowsNoDetailOfItself) {
    auto file_info = [&](std::int64_t directory, const char* peer) {
        const auto path = (media.path() / fmt::format("dir{}", directory) / "a.png").string();
        return send("GET", "/api/images/media/file-info?path=" + util::percent_encode(path), peer);
    };
    for (const auto& zone : kHidingZones) {
        hide_from(zone);
        for (const std::string suffix : {"", "/comfyui-nodes"}) {
            const auto target = [&](std::int64_t id) { return fmt::format("/api/directories/{}{}", id, suffix); };
            const auto hidden = send("GET", target(kHidden), zone.peer);
            EXPECT_EQ(hidden.status, 404u) << zone.name << suffix << ": " << body_text(hidden);
            EXPECT_EQ(body_json(hidden)["detail"], "Directory not found") << zone.name << suffix;
            EXPECT_EQ(send("GET", target(kShown), zone.peer).status, 200u) << zone.name << suffix;
            EXPECT_EQ(send("GET", target(kHidden), kHost).status, 200u) << zone.name << suffix;
        }
        // And the file-information route tells nothing of its files: the answer is the one for a
        // path outside every watched directory.
        const auto refused = file_info(kHidden, zone.peer);
        EXPECT_EQ(refused.status, 403u) << zone.name << ": " << body_text(refused);
        EXPECT_EQ(body_json(refused)["detail"], "Path is not within a watched directory") << zone.name;
        EXPECT_EQ(file_info(kShown, zone.peer).status, 200u) << zone.name;
        EXPECT_EQ(file_info(kHidden, kHost).status, 200u) << zone.name;
    }
}

TEST_F(HiddenDirectories, CollectionsCountAndShowOnlyTheItemsTheClientMaySee) {
    const auto created = body_json(send("POST", "/api/collections", kHost, {{"name", "Mixed"}}));
    const std::int64_t id = created["id"];
    for (auto directory : {kShown, kHidden})
        ASSERT_EQ(send("POST", fmt::format("/api/collections/{}/items", id), kHost,
                       {{"image_ids", {7}}, {"directory_id", directory}})
                      .status,
                  200u);
    ASSERT_EQ(send("PATCH", fmt::format("/api/collections/{}", id), kHost, {{"cover_image_id", 8}}).status, 200u);
    ASSERT_EQ(send("POST", fmt::format("/api/collections/{}/items", id), kHost,
                   {{"image_ids", {8}}, {"directory_id", kHidden}})
                  .status,
              200u);

    for (const auto& zone : kHidingZones) {
        hide_from(zone);
        const auto seen = body_json(send("GET", fmt::format("/api/collections/{}", id), zone.peer));
        ASSERT_EQ(seen["images"].size(), 1u) << zone.name << ": " << seen;
        EXPECT_EQ(seen["images"][0]["filename"], "d1.mp4") << zone.name;
        EXPECT_EQ(seen["item_count"], 1) << zone.name;
        EXPECT_TRUE(seen["cover_image_id"].is_null()) << zone.name << ": the cover lies in the hidden directory";
        EXPECT_FALSE(seen["has_more"]) << zone.name;
        const auto listed = body_json(send("GET", "/api/collections", zone.peer))["collections"][0];
        EXPECT_EQ(listed["item_count"], 1) << zone.name;
        EXPECT_TRUE(listed["cover_image_id"].is_null()) << zone.name;
        EXPECT_TRUE(listed["cover_thumbnail_url"].is_null()) << zone.name;

        // Pages run over what the client sees.
        const auto second = body_json(send("GET", fmt::format("/api/collections/{}?per_page=1&page=2", id), zone.peer));
        EXPECT_TRUE(second["images"].empty()) << zone.name << ": " << second;
    }

    const auto whole = body_json(send("GET", fmt::format("/api/collections/{}", id), kHost));
    EXPECT_EQ(whole["images"].size(), 3u);
    EXPECT_EQ(whole["item_count"], 3);
    EXPECT_EQ(whole["cover_image_id"], 8);
}

TEST_F(HiddenDirectories, WatchPositionsOfAHiddenDirectoryAreNotFound) {
    const json position{{"playback_position", 12.0}, {"duration", 60.0}};
    for (auto directory : {kShown, kHidden})
        ASSERT_EQ(send("POST", fmt::format("/api/watch-history/7?directory_id={}", directory), kHost, position).status,
                  200u);
    for (const auto& zone : kHidingZones) {
        hide_from(zone);
        for (const char* method : {"GET", "POST", "DELETE"}) {
            const auto body = std::string_view(method) == "POST" ? position : json(nullptr);
            const auto hidden =
                send(method, fmt::format("/api/watch-history/7?directory_id={}", kHidden), zone.peer, body);
            EXPECT_EQ(hidden.status, 404u) << zone.name << " " << method << ": " << body_text(hidden);
            // Named by its id alone, the image only the hidden directory holds is not found either.
            EXPECT_EQ(send(method, "/api/watch-history/8", zone.peer, body).status, 404u) << zone.name << " " << method;
        }
        const auto shown = send("GET", fmt::format("/api/watch-history/7?directory_id={}", kShown), zone.peer);
        EXPECT_EQ(shown.status, 200u) << zone.name << ": " << body_text(shown);
        EXPECT_EQ(body_json(shown)["playback_position"], 12.0) << zone.name;
    }
    const auto host = send("GET", fmt::format("/api/watch-history/7?directory_id={}", kHidden), kHost);
    EXPECT_EQ(body_json(host)["playback_position"], 12.0) << "nothing was changed from outside";
}

}  // namespace
}  // namespace mirrowdale::testing
