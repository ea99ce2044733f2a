// A directory hidden from a client's zone is left out of the directory list; every route that
// shows something of one directory, one of its files or one of its images must leave it out the
// same way, however the client names it.  One library with a directory every zone may see and one
// hidden from the zone of each row by that zone's own flag alone (`public_access` for the public
// internet, `lan_visible` for the local network), asked from that zone with a valid credential
// the zone admits, and from the host machine, which sees both.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "routes/routes.hpp"
#include "server/auth/jwt.hpp"
#include "server/route_table.hpp"
#include "services/addons/manager.hpp"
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
// The host machine sees every directory, but while family mode is locked not one that is not
// family-safe.
constexpr HidingZone kLockedHost{"host, locked", "127.0.0.1", "family_safe"};

// One request of the directory table: "METHOD /template" as the route table lists it, and its
// target and body for a directory id.
struct DirectoryRoute {
    std::string route;
    std::function<std::string(std::int64_t)> target;
    std::function<util::json(std::int64_t)> body = [](std::int64_t) { return util::json(nullptr); };
    // Off the host the route is refused for every directory alike, before the directory is looked at.
    bool host_only = false;
    // The answer for a directory that is not there, when it is not 404 "Directory not found".
    std::function<bool(const util::json&)> missing = nullptr;
    bool destructive = false;
    // Whether the answer alone tells a directory that is there from one that is not.
    bool answer_tells = true;
    // The status of the answer `missing` reads.
    unsigned missing_status = 200;
};

bool not_found(const http::Response& reply) {
    const auto j = body_json(reply);
    return reply.status == 404 && j.is_object() && j.value("detail", "") == "Directory not found";
}

// Every route that reads or changes one directory or a list of them, the destructive ones last.
std::vector<DirectoryRoute> directory_routes(const std::string& other_folder) {
    auto at = [](std::string tail) {
        return [tail](std::int64_t id) { return fmt::format("/api/directories/{}{}", id, tail); };
    };
    auto fixed = [](std::string target) { return [target](std::int64_t) { return target; }; };
    auto ids = [](std::int64_t id) { return util::json{{"directory_ids", {id}}}; };
    auto with_id = [](std::string target) {
        return [target](std::int64_t id) { return fmt::format("{}?directory_id={}", target, id); };
    };
    auto sidecars = [](std::int64_t id) {
        return util::json{{"directories", {{{"library_id", "primary"}, {"directory_id", id}}}}};
    };
    auto no_sidecar_database = [](const util::json& j) {
        return j.value("detail", "") == fmt::format("Directory database not found for primary:{}", kHidden);
    };
    // The tag-file operations are kept to this computer, where the family-mode lock hides directories.
    auto sidecar_route = [&](std::string action) {
        const auto target = "/api/settings/wd14-sidecar/" + action;
        return DirectoryRoute{"POST " + target, fixed(target), sidecars, true, no_sidecar_database, false, true, 404};
    };
    return {
        {"GET /api/directories/{directory_id}", at("")},
        {"GET /api/directories/{directory_id}/comfyui-nodes", at("/comfyui-nodes")},
        {"PATCH /api/directories/{directory_id}", at(""),
         [](std::int64_t) {
             return util::json{{"name", "Renamed"}, {"public_access", true}, {"lan_visible", true}};
         }},
        {"PATCH /api/directories/{directory_id}/comfyui-config", at("/comfyui-config"),
         [](std::int64_t) {
             return util::json{{"metadata_format", "none"}};
         }},
        {"PATCH /api/directories/{directory_id}/path", at("/path"),
         [other_folder](std::int64_t) {
             return util::json{{"new_path", other_folder}};
         },
         true},
        {"POST /api/directories/{directory_id}/scan", at("/scan")},
        {"POST /api/directories/{directory_id}/verify", at("/verify")},
        {"POST /api/directories/{directory_id}/clean-deleted", at("/clean-deleted")},
        {"POST /api/directories/{directory_id}/repair", at("/repair")},
        {"POST /api/directories/{directory_id}/reextract-metadata", at("/reextract-metadata")},
        {"POST /api/directories/{directory_id}/prune", at("/prune"), [](std::int64_t) { return util::json::object(); }},
        {"POST /api/directories/bulk-verify", fixed("/api/directories/bulk-verify"), ids, false,
         [](const util::json& j) { return j["results"][0].value("error", "") == "Not found: Directory not found"; }},
        {"POST /api/directories/bulk-repair", fixed("/api/directories/bulk-repair"), ids, false,
         [](const util::json& j) { return j["results"].empty(); }},
        {"POST /api/collections/{collection_id}/items", fixed("/api/collections/1/items"),
         [](std::int64_t id) {
             return util::json{{"image_ids", {7, 8}}, {"directory_id", id}};
         }},
        {"POST /api/library/import-file", fixed("/api/library/import-file"),
         [other_folder](std::int64_t id) {
             const auto folder = std::filesystem::path(other_folder).parent_path() / fmt::format("dir{}", id);
             return util::json{{"file_path", (folder / "a.png").string()}, {"watch_directory_id", id}};
         }},
        {"POST /api/library/regenerate-thumbnails", with_id("/api/library/regenerate-thumbnails"),
         [](std::int64_t) { return util::json(nullptr); }, false,
         [](const util::json& j) { return j["missing"] == 0 && j["regenerated"] == 0 && j["failed"] == 0; }, false,
         false},  // a directory without a file record answers the same
        sidecar_route("import"),
        sidecar_route("absorb"),
        sidecar_route("export"),
        // What these leave of the directory shows in the database, not in their answer.
        {"POST /api/library/tag-untagged", with_id("/api/library/tag-untagged"),
         [](std::int64_t) { return util::json(nullptr); }, false, [](const util::json& j) { return j["queued"] == 0; },
         false, false},
        {"POST /api/directories/dedup", fixed("/api/directories/dedup"),
         [](std::int64_t) { return util::json(nullptr); }, false, [](const util::json& j) { return j["removed"] == 0; },
         false, false},
        {"POST /api/directories/bulk-delete", fixed("/api/directories/bulk-delete"), ids, false,
         [](const util::json&) { return true; }, true},
        {"DELETE /api/directories/parents", fixed("/api/directories/parents"),
         [](std::int64_t) {
             return util::json{{"path", "/parent"}, {"remove_children", true}};
         },
         false, nullptr, true},
        {"DELETE /api/directories/{directory_id}", at(""), [](std::int64_t) { return util::json(nullptr); }, false,
         nullptr, true},
        {"DELETE /api/library/queue/pending/directory/{directory_id}",
         [](std::int64_t id) { return fmt::format("/api/library/queue/pending/directory/{}", id); },
         [](std::int64_t) { return util::json(nullptr); }, false, [](const util::json& j) { return j["cleared"] == 0; },
         true, false},
    };
}

// The routes that name watched directories: by id in the path, or in a list, or the work of
// other families that is done on the directories a client names.
bool names_directories(const std::string& route) {
    const auto path = route.substr(route.find(' ') + 1);
    if (path.find("{directory_id}") != std::string::npos) return true;
    if (path.starts_with("/api/settings/wd14-sidecar/")) return true;
    for (const char* work :
         {"POST /api/library/tag-untagged", "POST /api/library/regenerate-thumbnails", "POST /api/library/import-file"})
        if (route == work) return true;
    if (route.starts_with("GET ") && !path.starts_with("/api/directories/{directory_id}")) return false;
    return path.starts_with("/api/directories/") && path != "/api/directories/add-parent";
}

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
        // The tag-file operations run only with their add-on in place.
        api.state()->addons = std::make_shared<services::addons::AddonManager>(api.data_dir());
        const auto addon = api.state()->addons->addon_dir("wd14-sidecar");
        std::filesystem::create_directories(addon);
        std::ofstream(addon / "installed.json") << "{}";
        const auto user = api.add_user("visitor", "Sunflower7", "public", true);
        token = api.token_for(
            {user, "visitor", "public", true, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    }

    std::int64_t library_integer(const std::string& sql) {
        auto c = api.state()->libraries->primary()->pool.get();
        EXPECT_TRUE(c);
        auto value = c->get().query_int64(sql);
        EXPECT_TRUE(value) << sql;
        return value ? *value : -1;
    }

    http::Response send(const DirectoryRoute& route, std::int64_t directory, const char* peer) {
        return send(route.route.substr(0, route.route.find(' ')), route.target(directory), peer, route.body(directory));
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

TEST(HiddenDirectoryRoutes, TheTableCoversEveryRouteThatNamesDirectories) {
    server::Router router;
    routes::register_routes(router);
    std::set<std::string> covered;
    for (const auto& c : directory_routes("/")) covered.insert(c.route);
    const auto all = router.listing();
    std::vector<std::string> missing;
    for (const auto& route : all)
        if (names_directories(route) && !covered.contains(route)) missing.push_back(route);
    EXPECT_TRUE(missing.empty()) << "routes without a hidden-directory case: "
                                 << fmt::format("{}", fmt::join(missing, ", "));
    for (const auto& route : covered)
        EXPECT_NE(std::find(all.begin(), all.end(), route), all.end()) << route << " is not in the route table";
}

// Every route that reads or changes a directory, asked from each zone that may not see it with a
// write credential that zone admits, answers as for a directory that does not exist, and the
// directory, its images and what names it are left exactly as they were.
TEST_F(HiddenDirectories, EveryRouteAnswersAHiddenDirectoryAsMissingAndChangesNothing) {
    const auto other = media.path() / "elsewhere";
    std::filesystem::create_directories(other);
    ASSERT_EQ(send("POST", "/api/collections", kHost, {{"name", "Mixed"}}).status, 200u);
    // The hidden directory is a child of a parent folder.
    const auto hidden_path = (media.path() / "dir2").string();
    api.exec(fmt::format("UPDATE watch_directories SET parent_path = '/parent' WHERE id = {}", kHidden));
    const auto& library = *api.state()->libraries->primary();
    // Its file has no thumbnail yet, and a tagging task of it waits in the queue.
    {
        auto pool = library.directory_dbs.get(kHidden);
        ASSERT_TRUE(pool);
        auto c = pool->get();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->get().exec(fmt::format(
            "INSERT INTO image_files (image_id, original_path, file_extension) VALUES (7, '{}/a.png', 'png')",
            hidden_path)));
    }
    const auto waiting_tags = fmt::format(
        "SELECT COUNT(*) FROM task_queue WHERE task_type = 'tag' AND status = 'pending' AND "
        "json_extract(payload, '$.directory_id') = {}",
        kHidden);
    api.exec(fmt::format(
        R"(INSERT INTO task_queue (task_type, payload) VALUES ('tag', '{{"directory_id":{},"image_id":7}}'))",
        kHidden));

    std::vector<HidingZone> zones(std::begin(kHidingZones), std::end(kHidingZones));
    zones.push_back(kLockedHost);
    for (const auto& zone : zones) {
        hide_from(zone);
        api.exec(fmt::format("UPDATE watch_directories SET family_safe = {} WHERE id = {}",
                             std::string_view(zone.flag) == "family_safe" ? 0 : 1, kHidden));
        api.state()->family_mode_locked.store(std::string_view(zone.flag) == "family_safe");
        const bool off_host = std::string_view(zone.peer) != kHost;
        for (const auto& c : directory_routes(other.string())) {
            const auto reply = send(c, kHidden, zone.peer);
            const auto who = fmt::format("{}: {}: {}", zone.name, c.route, body_text(reply));
            if (c.host_only && off_host)
                EXPECT_EQ(reply.status, 403u) << who;
            else if (c.missing)
                EXPECT_TRUE(reply.status == c.missing_status && c.missing(body_json(reply))) << who;
            else
                EXPECT_TRUE(not_found(reply)) << who;
        }
        EXPECT_EQ(
            library_integer(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE id = {} AND name = 'Hidden' "
                                        "AND path = '{}' AND parent_path = '/parent' AND {} = 0 AND "
                                        "IFNULL(metadata_format, 'auto') = 'auto'",
                                        kHidden, hidden_path, zone.flag)),
            1)
            << zone.name << ": the hidden directory's row changed";
        EXPECT_EQ(library_integer("SELECT COUNT(*) FROM collection_items"), 0) << zone.name;
        EXPECT_EQ(library_integer(waiting_tags), 1) << zone.name << ": the hidden directory's tagging tasks changed";
        // Nor is the folder it is a child of listed as a parent.
        const auto parents = body_json(send("GET", "/api/directories/parents", zone.peer));
        EXPECT_EQ(parents["parents"], json::array()) << zone.name << ": " << parents;
        auto pool = library.directory_dbs.get(kHidden);
        ASSERT_TRUE(pool) << zone.name;
        auto c = pool->get();
        ASSERT_TRUE(c) << zone.name;
        EXPECT_EQ(c->get().query_int64("SELECT COUNT(*) FROM images").value_or(-1), 2) << zone.name;
    }
}

// The same requests from the same zones reach a directory the client may see.
TEST_F(HiddenDirectories, TheSameRoutesReachADirectoryTheZoneMaySee) {
    const auto other = media.path() / "elsewhere";
    std::filesystem::create_directories(other);
    ASSERT_EQ(send("POST", "/api/collections", kHost, {{"name", "Mixed"}}).status, 200u);
    for (const auto& zone : kHidingZones) {
        for (const auto& c : directory_routes(other.string())) {
            if (c.destructive) continue;
            const auto reply = send(c, kShown, zone.peer);
            const auto who = fmt::format("{}: {}: {}", zone.name, c.route, body_text(reply));
            EXPECT_FALSE(not_found(reply)) << who;
            if (c.missing && c.answer_tells && reply.status == 200u) EXPECT_FALSE(c.missing(body_json(reply))) << who;
        }
    }
    api.exec(fmt::format("UPDATE watch_directories SET parent_path = '/parent' WHERE id IN ({}, {})", kShown, kHidden));
    for (const auto& zone : kHidingZones) {
        hide_from(zone);
        const auto parents = body_json(send("GET", "/api/directories/parents", zone.peer))["parents"];
        ASSERT_EQ(parents.size(), 1u) << zone.name << ": " << parents;
        EXPECT_EQ(parents[0]["child_count"], 1) << zone.name;
    }
    EXPECT_EQ(body_json(send("GET", "/api/directories/parents", kHost))["parents"][0]["child_count"], 2);
    const auto deleted = send("DELETE", fmt::format("/api/directories/{}", kShown), kHidingZones[0].peer);
    EXPECT_EQ(deleted.status, 200u) << body_text(deleted);
    EXPECT_EQ(library_integer(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE id = {}", kShown)), 0);
}

// Off the host a client may narrow who sees a directory it may change, never widen it.
TEST_F(HiddenDirectories, OnlyTheHostOpensADirectoryToMoreClients) {
    struct Case {
        const char* peer;
        const char* closed;  // the flag that is off, which the zone does not need to see the directory
    };
    for (const auto& c : {Case{"93.184.216.34", "lan_visible"}, Case{"192.168.1.20", "public_access"}}) {
        api.exec(fmt::format("UPDATE watch_directories SET public_access = 1, lan_visible = 1, {} = 0 WHERE id = {}",
                             c.closed, kShown));
        const auto target = fmt::format("/api/directories/{}", kShown);
        for (const json& body : {json{{c.closed, true}}, json{{"name", "Open"}, {c.closed, true}}}) {
            const auto refused = send("PATCH", target, c.peer, body);
            EXPECT_EQ(refused.status, 403u) << c.peer << " " << body << ": " << body_text(refused);
            EXPECT_EQ(body_json(refused)["detail"], "Only this computer can open a directory to other devices");
        }
        EXPECT_EQ(library_integer(fmt::format("SELECT {} FROM watch_directories WHERE id = {}", c.closed, kShown)), 0);
        EXPECT_EQ(library_integer(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE name = 'Open'")), 0);
        // A flag already on is no widening, and the other changes go through.
        const char* open = std::string_view(c.closed) == "lan_visible" ? "public_access" : "lan_visible";
        const auto kept = send("PATCH", target, c.peer, {{open, true}, {"name", "Kept"}});
        EXPECT_EQ(kept.status, 200u) << c.peer << ": " << body_text(kept);
        const auto host = send("PATCH", target, kHost, {{c.closed, true}});
        EXPECT_EQ(host.status, 200u) << body_text(host);
        EXPECT_EQ(library_integer(fmt::format("SELECT {} FROM watch_directories WHERE id = {}", c.closed, kShown)), 1);
        // Closing it again is allowed from the zone.
        EXPECT_EQ(send("PATCH", target, c.peer, {{c.closed, false}}).status, 200u) << c.peer;
    }
}

}  // namespace
}  // namespace mirrowdale::testing
