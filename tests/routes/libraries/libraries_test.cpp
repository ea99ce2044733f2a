// Registered libraries over real sockets: registration of an existing or a new folder, the list
// and details, mount, unmount, update and removal, the refusals of each, and a library marked for
// auto-mount coming back after the server process is started again.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "db/library.hpp"
#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/json_keys.hpp"
#include "support/running_server.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::libraries {
namespace {

namespace fs = std::filesystem;
using util::json;

// body is JSON null when the reply could not be parsed; text keeps the raw reply for failure
// messages.
struct Reply {
    unsigned status;
    json body;
    std::string text;
};

// Without a body no content type is sent either, which is how the 415 case below comes about. A
// reply that is not JSON becomes null, so a comparison with an expected object fails instead of
// throwing.
Reply call(std::uint16_t port, const std::string& method, const std::string& target, std::optional<json> body = {}) {
    testing::HeaderList headers;
    if (body) headers.emplace_back("content-type", "application/json");
    auto reply = testing::http_call(port, testing::make_call(method, target, headers, body ? body->dump() : ""));
    auto parsed = util::parse_json(reply.body);
    return {reply.status, parsed ? *parsed : json(nullptr), reply.body};
}

// The whole expected error body, so comparing with it also fails on extra fields.
json detail(const std::string& message) { return json{{"detail", message}}; }

// A library folder made the way the program makes one, closed again.
std::string make_library(const fs::path& folder) {
    // The folder must already exist; callers create it first. The handle is local, so the library
    // is closed on return, before the server is asked to register the same folder.
    auto library = db::open_library(folder, "made");
    EXPECT_TRUE(library.has_value()) << library.error();
    return library->uuid;
}

class LibrariesTest : public ::testing::Test {
protected:
    Reply send(const std::string& method, const std::string& target, std::optional<json> body = {}) {
        return call(server.port(), method, target, std::move(body));
    }
    Reply add(const json& body) { return send("POST", "/api/libraries", body); }
    // value() throws when no connection can be had, so the test fails there instead of going on
    // without one.
    db::PooledConnection primary() { return server.state()->libraries->primary()->pool.get().value(); }
    std::string primary_uuid() { return server.state()->libraries->primary()->uuid; }

    // Declared before the server and so destroyed after it: the server has let go of the mounted
    // libraries by the time their folders are removed.
    testing::TempDir tmp{"mirrowdale-libraries"};
    testing::RunningServer server;
};

TEST_F(LibrariesTest, RegisterNewAndExistingFoldersThenListThem) {
    auto listed = send("GET", "/api/libraries").body["libraries"];
    ASSERT_EQ(listed.size(), 1u);
    // Compares the whole object, so the primary's entry has exactly these keys. Unlike the
    // registered libraries further down, it has no created_at and no last_mounted_at.
    EXPECT_EQ(listed[0], json({{"accessible", true}, {"auto_mount", true}, {"is_primary", true}, {"mounted", true},
                               {"name", "Local Library"}, {"path", fs::canonical(server.data_dir()).string()},
                               {"stats", {{"directories", 0}, {"tags", 0}, {"total_images", 0}}},
                               {"uuid", primary_uuid()}}));

    const auto fresh = tmp.path() / "deep" / "er" / "new";
    // None of the three nested folders exists yet, so create_new has to make the parents too. The
    // trailing slash is gone from the path in the answer.
    auto created = add({{"path", fresh.string() + "/"}, {"name", "Archive"}, {"create_new", true}});
    ASSERT_EQ(created.status, 200u) << created.text;
    EXPECT_EQ(created.body["message"], "Library created and mounted");
    EXPECT_EQ(created.body["path"], fs::canonical(fresh).string());
    EXPECT_TRUE(fs::exists(fresh / "library.db") && fs::is_directory(fresh / "thumbnails"));
    const std::string archive = created.body["uuid"];

    fs::create_directories(tmp.path() / "old");
    const auto old_uuid = make_library(tmp.path() / "old");
    // Registered through a symlink, while the answer and the stored path name the real folder.
    fs::create_directory_symlink(tmp.path() / "old", tmp.path() / "link");
    // An empty name is accepted and kept. auto_mount false concerns later starts only: the library
    // is still mounted right now.
    auto existing = add({{"path", (tmp.path() / "link").string()}, {"name", ""}, {"auto_mount", false}});
    ASSERT_EQ(existing.status, 200u) << existing.text;
    EXPECT_EQ(existing.body, json({{"message", "Library registered and mounted"}, {"mounted", true}, {"name", ""},
                                   {"path", fs::canonical(tmp.path() / "old").string()}, {"uuid", old_uuid}}));

    listed = send("GET", "/api/libraries").body["libraries"];
    ASSERT_EQ(listed.size(), 3u);
    // The primary comes first, then the others in the order they were registered.
    EXPECT_EQ(listed[1]["uuid"], archive);
    EXPECT_EQ(listed[2]["uuid"], old_uuid);
    EXPECT_EQ(listed[2]["auto_mount"], false);
    EXPECT_EQ(listed[2]["stats"], json({{"directories", 0}, {"tags", 0}, {"total_images", 0}}));
    EXPECT_TRUE(listed[2]["last_mounted_at"].is_string());
    // The two timestamps differ from run to run, so the key set is checked here and not their
    // values.
    EXPECT_EQ(
        testing::keys_of(listed[2]),
        testing::words("accessible auto_mount created_at is_primary last_mounted_at mounted name path stats uuid"));
    // Archive was registered first, so this library is second in the mount order.
    EXPECT_EQ(primary()->query_int64("SELECT mount_order FROM mounted_libraries WHERE uuid = '" + old_uuid + "'").value(), 2);

    for (auto name : {std::string("primary"), primary_uuid()})
        EXPECT_EQ(send("GET", "/api/libraries/" + name).body["uuid"], primary_uuid());
    EXPECT_EQ(send("GET", "/api/libraries/" + old_uuid).body, listed[2]);
    // "primary" is matched with its exact case; "Primary" is looked up like a uuid and not found.
    EXPECT_EQ(send("GET", "/api/libraries/Primary").body, detail("Library 'Primary' not found"));
}

TEST_F(LibrariesTest, RegistrationRefusals) {
    fs::create_directories(tmp.path() / "plain");
    fs::create_directories(tmp.path() / "taken");
    const auto taken = make_library(tmp.path() / "taken");
    // The one registration here that must succeed. The counts at the end of the test rely on it.
    ASSERT_EQ(add({{"path", (tmp.path() / "taken").string()}, {"name", "T"}}).status, 200u);
    fs::create_directory_symlink(server.data_dir(), tmp.path() / "primary-link");
    // A copy of the primary folder carries the primary's identity.
    fs::create_directories(tmp.path() / "copy");
    // The copy lies at a path of its own, so comparing paths cannot reveal it; only the identity
    // stored inside can.
    fs::copy_file(server.data_dir() / "library.db", tmp.path() / "copy" / "library.db");
    fs::copy_file(server.data_dir() / "settings.json", tmp.path() / "copy" / "settings.json");

    const std::string primary_refusal = "Cannot register the primary library as an auxiliary library";
    const std::string missing = (tmp.path() / "missing").string(), plain = (tmp.path() / "plain").string();
    struct Case {
        json body;
        unsigned status;
        std::string detail;
    };
    // The primary is named by a trailing slash, a doubled slash, a symlink and a copy, and each
    // must be recognised. In the last case neither the "/." spelling nor create_new gets round the
    // uuid that is already registered.
    const Case cases[] = {
        {{{"path", missing}, {"name", "x"}}, 400, "Path does not exist: " + missing},
        {{{"path", plain}, {"name", "x"}}, 400, "No library.db found at: " + plain},
        {{{"path", "relative/lib"}, {"name", "x"}, {"create_new", true}}, 400, "Library path must be absolute: relative/lib"},
        {{{"path", server.data_dir().string() + "/"}, {"name", "x"}}, 400, primary_refusal},
        {{{"path", server.data_dir().parent_path().string() + "//" + server.data_dir().filename().string()}, {"name", "x"}},
         400, primary_refusal},
        {{{"path", (tmp.path() / "primary-link").string()}, {"name", "x"}, {"create_new", true}}, 400, primary_refusal},
        {{{"path", (tmp.path() / "copy").string()}, {"name", "x"}}, 400, primary_refusal},
        {{{"path", (tmp.path() / "taken").string() + "/."}, {"name", "again"}, {"create_new", true}}, 400,
         fmt::format("Library with UUID '{}' is already registered", taken)},
    };
    for (auto& c : cases) {
        auto reply = add(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, detail(c.detail)) << c.body;
    }
    // The server runs inside the test process, so a relative path would have been created under
    // the test's own working directory.
    EXPECT_FALSE(fs::exists("relative"));
    // The name has to be present and must not be null, though an empty string is fine, as the test
    // above shows.
    EXPECT_EQ(add({{"path", plain}}).status, 422u);
    EXPECT_EQ(add({{"path", plain}, {"name", nullptr}}).status, 422u);
    EXPECT_EQ(call(server.port(), "POST", "/api/libraries").status, 415u);
    // Only the row for "taken" is there, so no refusal left a row behind.
    EXPECT_EQ(primary()->query_int64("SELECT COUNT(*) FROM mounted_libraries").value(), 1);
    // Two libraries: the primary and "taken".
    EXPECT_EQ(server.state()->libraries->all_libraries().size(), 2u);
}

TEST_F(LibrariesTest, MountUnmountUpdateAndRemove) {
    const auto folder = tmp.path() / "lib";
    auto added = add({{"path", folder.string()}, {"name", "Lib"}, {"create_new", true}});
    const std::string uuid = added.body["uuid"];
    // Reads the stored mount time, giving the word "null" for an SQL NULL so that both states can
    // be compared as text.
    auto stamp = [&] {
        auto c = primary();
        auto s = c->prepare("SELECT last_mounted_at FROM mounted_libraries WHERE uuid = ?1").value();
        (void)s.bind(1, std::string_view(uuid));
        (void)s.step();
        return s.column_is_null(0) ? std::string("null") : s.column_string(0);
    };
    // Registering also mounts and so sets the time. Clearing it first means that a value seen
    // later can only come from a later mount.
    ASSERT_TRUE(primary()->exec("UPDATE mounted_libraries SET last_mounted_at = NULL"));

    const json already{{"message", "Library is already mounted"}, {"mounted", true}};
    for (auto name : {std::string("primary"), primary_uuid(), uuid})
        EXPECT_EQ(send("POST", "/api/libraries/" + name + "/mount").body, already) << name;
    // Mounting what is already mounted is no error, but it must not count as a new mount.
    EXPECT_EQ(stamp(), "null");

    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/unmount").body,
              json({{"message", "Library unmounted"}, {"mounted", false}, {"was_mounted", true}}));
    // A second unmount succeeds as well; only was_mounted tells the two apart.
    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/unmount").body,
              json({{"message", "Library was not mounted"}, {"mounted", false}, {"was_mounted", false}}));
    // The counts come from the library's own database, so there are none to show while it is
    // unmounted.
    EXPECT_EQ(send("GET", "/api/libraries/" + uuid).body["stats"], nullptr);

    // Its database gone (a detached drive): refused and still registered; back again, it mounts.
    fs::rename(folder / "library.db", tmp.path() / "aside.db");
    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/mount").body,
              detail("Library database is unavailable at: " + fs::canonical(folder).string()));
    fs::rename(tmp.path() / "aside.db", folder / "library.db");
    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/mount").body,
              json({{"message", "Library 'Lib' mounted"}, {"mounted", true}}));
    EXPECT_NE(stamp(), "null");
    EXPECT_NE(server.state()->libraries->get_library(uuid), nullptr);

    // Another library now sitting at the registered path is not mounted under this one's name.
    send("POST", "/api/libraries/" + uuid + "/unmount");
    // The folder is moved away whole, so that it can return with its own uuid after the stranger
    // has been turned away.
    fs::rename(folder, tmp.path() / "lib-away");
    fs::create_directories(folder);
    // A valid library at the registered path but with another uuid, so the refusal must come from
    // comparing identities and not from a failed open.
    const auto stranger = make_library(folder);
    auto swapped = send("POST", "/api/libraries/" + uuid + "/mount");
    EXPECT_EQ(swapped.status, 400u);
    EXPECT_EQ(swapped.body, detail(fmt::format("The library at {} is '{}', not the registered library '{}'",
                                                fs::canonical(folder).string(), stranger, uuid)));
    // Only the primary is left: neither the stranger nor the registered library was mounted.
    EXPECT_EQ(server.state()->libraries->all_libraries().size(), 1u);
    // The stranger's folder has to go first, because a directory cannot be renamed onto one that
    // is not empty.
    fs::remove_all(folder);
    fs::rename(tmp.path() / "lib-away", folder);
    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/mount").status, 200u);

    // An empty update is accepted. So is a null name on the next line, though registration refuses
    // one.
    EXPECT_EQ(send("PATCH", "/api/libraries/" + uuid, json::object()).body, json({{"updated", true}, {"uuid", uuid}}));
    EXPECT_EQ(send("PATCH", "/api/libraries/" + uuid, json{{"name", nullptr}}).status, 200u);
    // A name of blanks is stored as it is, without trimming.
    EXPECT_EQ(send("PATCH", "/api/libraries/" + uuid, json{{"name", "  "}, {"auto_mount", false}}).status, 200u);
    auto shown = send("GET", "/api/libraries/" + uuid).body;
    EXPECT_EQ(shown["name"], "  ");
    EXPECT_EQ(shown["auto_mount"], false);
    // Switching auto_mount off leaves a mounted library mounted.
    EXPECT_EQ(shown["mounted"], true);
    // The text "no" is not converted to a boolean.
    EXPECT_EQ(send("PATCH", "/api/libraries/" + uuid, json{{"auto_mount", "no"}}).status, 422u);

    // The body is optional because the PATCH cases must send at least an empty object, while the
    // others send nothing.
    struct Case {
        std::string method, target;
        std::optional<json> body;
        unsigned status;
        std::string detail;
    };
    // The primary is refused with 400 because it exists but may not be changed this way; an
    // unknown name gives 404. Mount words its 404 as "not registered", the other routes as "not
    // found".
    const Case refusals[] = {
        {"POST", "/api/libraries/primary/unmount", {}, 400, "Cannot unmount the primary library"},
        {"POST", "/api/libraries/" + primary_uuid() + "/unmount", {}, 400, "Cannot unmount the primary library"},
        {"PATCH", "/api/libraries/primary", json::object(), 400, "Cannot modify the primary library via this endpoint"},
        {"DELETE", "/api/libraries/primary", {}, 400, "Cannot remove the primary library"},
        {"PATCH", "/api/libraries/nope", json::object(), 404, "Library 'nope' not found"},
        {"DELETE", "/api/libraries/nope", {}, 404, "Library 'nope' not found"},
        {"POST", "/api/libraries/Primary/mount", {}, 404, "Library 'Primary' not registered"},
    };
    for (auto& c : refusals) {
        auto reply = send(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(reply.body, detail(c.detail)) << c.method << " " << c.target;
    }

    // Removal works on a library that is still mounted and unmounts it on the way.
    EXPECT_EQ(send("DELETE", "/api/libraries/" + uuid).body,
              json({{"message", "Library unregistered and unmounted"}, {"removed", true}, {"uuid", uuid}}));
    EXPECT_EQ(server.state()->libraries->get_library(uuid), nullptr);
    // Only the registration goes; the folder and its database stay on disk.
    EXPECT_TRUE(fs::exists(folder / "library.db"));
    EXPECT_EQ(send("POST", "/api/libraries/" + uuid + "/mount").body,
              detail(fmt::format("Library '{}' not registered", uuid)));
}

// A registered library whose row cannot be read fails the call: the list does not leave it out,
// and a mount does not take it for one never registered.
TEST_F(LibrariesTest, ARowFailingWhileReadIsADatabaseError) {
    std::vector<std::string> uuids;
    for (auto name : {"first", "second"}) {
        auto created = add({{"path", (tmp.path() / name).string()}, {"name", name}, {"create_new", true}});
        ASSERT_EQ(created.status, 200u) << created.text;
        uuids.push_back(created.body["uuid"]);
    }
    // Unmounted so that the mount request below has to read the stored row; a mounted library
    // would be answered with "already mounted".
    ASSERT_EQ(send("POST", "/api/libraries/" + uuids[1] + "/unmount").status, 200u);
    // The table is swapped for a view of the same name. For the second library the view computes
    // the name with json('x'), which SQLite rejects as malformed JSON, while the first row still
    // reads normally.
    primary()->exec("ALTER TABLE mounted_libraries RENAME TO stored_libraries").value();
    primary()
        ->exec(fmt::format("CREATE VIEW mounted_libraries AS SELECT id, uuid, CASE WHEN uuid = '{}' THEN json('x') "
                           "ELSE name END AS name, path, auto_mount, mount_order, last_mounted_at, created_at FROM "
                           "stored_libraries",
                           uuids[1]))
        .value();
    for (auto [method, target] : {std::pair{"GET", std::string("/api/libraries")},
                                  std::pair{"POST", "/api/libraries/" + uuids[1] + "/mount"}}) {
        auto reply = send(method, target);
        // A 404 on the mount or a 200 with a shorter list would mean that the failed read was
        // taken for an absent row.
        EXPECT_EQ(reply.status, 500u) << target << ": " << reply.text;
        EXPECT_EQ(reply.body, detail("Database error: malformed JSON")) << target;
    }
}

TEST(LibraryAutoMount, AMarkedLibraryComesBackAfterARestart) {
    // Both folders are declared outside the block below, so the data and the libraries outlast the
    // first server process.
    testing::TempDir data("mirrowdale-restart"), folders("mirrowdale-restart-libs");
    std::string kept, dropped;
    {
        // The block ends this process before the second one starts on the same data folder.
        testing::ServerProcess first(data.path());
        auto a = call(first.port(), "POST", "/api/libraries",
                      json{{"path", (folders.path() / "kept").string()}, {"name", "Kept"}, {"create_new", true}});
        auto b = call(first.port(), "POST", "/api/libraries",
                      json{{"path", (folders.path() / "off").string()}, {"name", "Off"}, {"create_new", true},
                           {"auto_mount", false}});
        ASSERT_EQ(a.status, 200u) << a.text;
        ASSERT_EQ(b.status, 200u) << b.text;
        kept = a.body["uuid"];
        dropped = b.body["uuid"];
        // Kept is unmounted by hand and Off is left mounted, the reverse of their auto_mount
        // settings. What the second process shows must therefore come from the setting and not
        // from the state at shutdown.
        EXPECT_EQ(call(first.port(), "POST", "/api/libraries/" + kept + "/unmount").body["was_mounted"], true);
        EXPECT_EQ(call(first.port(), "GET", "/api/libraries/" + kept).body["mounted"], false);
    }
    testing::ServerProcess second(data.path());
    json listed;
    // The start-up job mounts in the background; the list says when it has.
    for (int i = 0; i < 200; ++i) {
        listed = call(second.port(), "GET", "/api/libraries").body["libraries"];
        if (listed.size() == 3 && listed[1]["mounted"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop can also end by running out of tries, so the size is checked again before the
    // entries are indexed.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1]["uuid"], kept);
    EXPECT_EQ(listed[1]["mounted"], true);
    EXPECT_EQ(listed[2]["uuid"], dropped);
    // It was mounted when the first process ended, but without auto_mount it stays registered and
    // unmounted.
    EXPECT_EQ(listed[2]["mounted"], false);
    EXPECT_EQ(listed[2]["stats"], nullptr);
}

TEST(LibraryHostPaths, OnlyTheHostMachineNamesAFolder) {
    // The harness lets each request state its peer address, so a network client can be tested
    // without a second machine.
    testing::ApiHarness harness;
    testing::TempDir folder("mirrowdale-lan-lib");
    harness.add_device("phone-1", false);
    const auto user = harness.add_user("anna", "secret-pass-1", "local_network", true);
    // The user's token carries a user id and no device; the device's token below has user id 0 and
    // names the device added above.
    const auto user_token = harness.token_for({user, "anna", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
    const auto device_token =
        harness.token_for({0, "phone", "local_network", true, std::nullopt, std::nullopt, std::string("phone-1")});
    const json body{{"path", folder.path().string()}, {"name", "LAN"}, {"create_new", true}};
    // A paired device on the network may not write libraries at all, so the access layer answers
    // it first; on this computer the folder rule does.
    const json host_only = detail("Choosing folders on this computer is only allowed from this computer");
    const json read_only = {{"detail", "This credential is read-only."}, {"error", "Write access required"}};
    struct Case {
        std::string peer, token;
        json answer;
    };
    // The last case comes from the loopback address but with the device's token, and is still
    // refused: the address alone does not make a client the host machine.
    for (const Case& c : {Case{"192.168.1.20", user_token, host_only}, Case{"192.168.1.20", device_token, read_only},
                          Case{"127.0.0.1", device_token, host_only}}) {
        auto reply = harness.send_json("POST", "/api/libraries", body, c.peer, c.token);
        EXPECT_EQ(reply.status, 403u) << c.peer;
        // The status is 403 in all three cases, so only the body tells which rule refused the
        // request.
        EXPECT_EQ(testing::body_json(reply), c.answer) << c.peer;
    }
    // Checked before the last request, which creates the library in this very folder.
    EXPECT_FALSE(fs::exists(folder.path() / "library.db"));
    // The same body succeeds with the harness's default sender, so the refusals above were about
    // who asked and not about the request.
    EXPECT_EQ(harness.send_json("POST", "/api/libraries", body).status, 200u);
}

}  // namespace
}  // namespace mirrowdale::routes::libraries
