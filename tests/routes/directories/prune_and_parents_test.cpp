// Pruning a directory into its dumpster, removing duplicate directory rows and adding a folder of
// folders, over real sockets on real folders.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "routes/directories/care_fixture.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::routes::directories {
namespace {

// Reads in binary, so contents compare byte for byte. A file that cannot be opened gives an empty
// string, so a missing file shows up as a mismatch with the expected text.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PruneTest : public DirectoryCareTest {
protected:
    Reply prune(std::int64_t id, json body = json::object()) {
        return send("POST", fmt::format("/api/directories/{}/prune", id), body);
    }
    // The assertion ends only this helper, not the test. An UPDATE that matches no row still
    // succeeds, so the image id has to be a real one.
    void favourite(std::int64_t directory, std::int64_t image) {
        ASSERT_TRUE(
            directory_db(directory)->exec(fmt::format("UPDATE images SET is_favorite = 1 WHERE id = {}", image)));
    }
    std::int64_t count(std::int64_t directory, const std::string& sql) {
        return directory_db(directory)->query_int64(sql).value();
    }
};

TEST_F(PruneTest, MovesEverythingButFavouritesAndNeverOverwrites) {
    const auto root = media.path() / "pics";
    auto id = add_directory(root);
    write(root / "a.png", "first a");
    write(root / "sub" / "b.png", "b");
    write(root / "fav.png", "favourite");
    write(media.path() / "elsewhere.png", "not in the directory");
    auto a = record(id, root / "a.png");
    record(id, root / "sub" / "b.png");
    favourite(id, record(id, root / "fav.png"));
    // gone.png gets a record but no file, so the prune meets a picture that has already vanished
    // from the disk. Its record has to go as well: it is missing from the paths listed further
    // down.
    record(id, root / "gone.png", "9999999999999999");
    auto outside = record(id, media.path() / "elsewhere.png");
    const auto thumbs = server.data_dir() / "thumbnails";
    // The thumbnail is named after the content hash of a.png, so the name has to be worked out
    // while the file is still in place; after the prune there is nothing at that path to hash.
    const auto a_thumb = thumbs / (services::fast_file_hash(root / "a.png").value() + ".webp");
    write(a_thumb, "thumb");

    auto pruned = prune(id);
    ASSERT_EQ(pruned.status, 200u) << pruned.text;
    // Of the five records three go (a.png, sub/b.png and gone.png), which agrees with moved = 3.
    // The whole object is compared, so a field added to or dropped from the answer fails too.
    EXPECT_EQ(pruned.body, json({{"directory_id", id},
                                 {"dumpster_path", (fs::canonical(root) / "dumpster").string()},
                                 {"failed", 0},
                                 {"moved", 3},
                                 {"skipped", 1}}));
    EXPECT_EQ(read(root / "dumpster" / "a.png"), "first a");
    EXPECT_EQ(read(root / "dumpster" / "sub" / "b.png"), "b");
    EXPECT_FALSE(fs::exists(root / "a.png"));
    EXPECT_FALSE(fs::exists(a_thumb));
    EXPECT_TRUE(fs::exists(root / "fav.png"));
    EXPECT_TRUE(fs::exists(media.path() / "elsewhere.png"));  // outside the folder: left alone, record kept
    EXPECT_EQ(rows(id, "SELECT original_path FROM image_files ORDER BY id"),
              (std::vector<std::string>{(root / "fav.png").string(), (media.path() / "elsewhere.png").string()}));
    EXPECT_EQ(count(id, fmt::format("SELECT COUNT(*) FROM images WHERE id IN ({}, {})", a, outside)), 1);
    // The count kept in library.db has to follow the prune: five records less three leaves 2.
    EXPECT_EQ(main_db()->query_int64("SELECT image_count FROM watch_directories").value(), 2);

    // A second prune with the same names: the earlier dumpster files stay as they were.
    write(root / "a.png", "second a");
    record(id, root / "a.png");
    // With a.png and a (1).png both taken, a free number has to be found: 1 is occupied by this
    // file, so the new arrival ends up as a (2).png.
    write(root / "dumpster" / "a (1).png", "taken too");
    pruned = prune(id);
    EXPECT_EQ(pruned.body["moved"], 1);
    EXPECT_EQ(read(root / "dumpster" / "a.png"), "first a");
    EXPECT_EQ(read(root / "dumpster" / "a (1).png"), "taken too");
    EXPECT_EQ(read(root / "dumpster" / "a (2).png"), "second a");
}

TEST_F(PruneTest, DumpsterChoiceAndRefusals) {
    const auto root = media.path() / "pics";
    auto id = add_directory(root);
    const auto uuid = library().uuid;
    const std::string default_dumpster = (fs::canonical(root) / "dumpster").string();
    // The spaces at both ends of the name show that a chosen path is used exactly as sent,
    // although a value of nothing but blanks counts as no choice in the cases below.
    const auto chosen = fs::canonical(media.path()) / " dump ";
    fs::create_directories(chosen);
    const auto missing = (fs::canonical(media.path()) / "no dump").string();
    struct Case {
        json body;
        json dumpster;  // the answer's dumpster_path, or the refusal
        unsigned status;
    };
    // An absent, null, empty or blank value falls back to the dumpster inside the directory. A
    // chosen folder gets the library uuid and the directory id below it, which keeps same-named
    // files of different directories apart. It must be absolute, exist already, and be neither the
    // file system root nor the server's thumbnail folder.
    const Case cases[] = {
        {json::object(), default_dumpster, 200},
        {{{"dumpster_path", nullptr}}, default_dumpster, 200},
        {{{"dumpster_path", ""}}, default_dumpster, 200},
        {{{"dumpster_path", "  \t"}}, default_dumpster, 200},
        {{{"dumpster_path", chosen.string()}}, (chosen / uuid / std::to_string(id)).string(), 200},
        {{{"dumpster_path", missing}}, detail("Dumpster folder does not exist: " + missing), 400},
        {{{"dumpster_path", "relative/dump"}}, detail("Dumpster path must be absolute: relative/dump"), 400},
        {{{"dumpster_path", "/"}}, detail("Cannot use this folder as a dumpster: /"), 400},
        {{{"dumpster_path", (server.data_dir() / "thumbnails").string()}},
         detail("Cannot use this folder as a dumpster: " + (server.data_dir() / "thumbnails").string()),
         400},
    };
    for (const auto& c : cases) {
        auto reply = prune(id, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(c.status == 200 ? reply.body["dumpster_path"] : reply.body, c.dumpster) << c.body;
    }
    EXPECT_FALSE(fs::exists(root / "dumpster"));  // nothing to move: no folder made
    EXPECT_EQ(prune(99).body, detail("Directory not found"));
    // Asking for an unknown id must not leave a new database file behind.
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "99.db"));
    EXPECT_EQ(send("POST", fmt::format("/api/directories/{}/prune", id), json{{"dumpster_path", 1}}).status, 422u);
    // This comes last because the cases above need the folder. The directory's row is still there,
    // so the answer differs from the one for id 99.
    fs::remove_all(root);
    EXPECT_EQ(prune(id).body, detail("Directory path does not exist"));
}

// The drive: a tmpfs mounted for the test (root only).  Files pruned from it into a dumpster on
// the disk are copied, synced and only then removed: every byte arrives.
TEST_F(PruneTest, AcrossFileSystemsNoByteIsLost) {
    const auto drive = media.path() / "drive";
    fs::create_directories(drive);
    // Mounting needs privileges the test run may not have, and without a second file system the
    // case would prove nothing, so it is skipped rather than failed.
    if (::mount("mirrowdale-prune", drive.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // As a local object it unmounts when the test body ends, also after an early return by an
    // assertion, and so before the fixture is torn down. MNT_DETACH works even while files on the
    // mount are still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{drive};
    auto id = add_directory(drive / "pics");
    // The fixed seed gives the same 3 MiB (3,145,728 bytes) on each run. Unlike a repeated
    // pattern, random bytes betray a block that was lost, doubled or moved during the copy.
    std::mt19937 random(7);
    std::string big(3 << 20, '\0');
    for (auto& c : big) c = static_cast<char>(random());
    write(drive / "pics" / "big.png", big);
    write(drive / "pics" / "deep" / "small.png", "small");
    write(drive / "pics" / "favourite.png", "stays");
    record(id, drive / "pics" / "big.png");
    record(id, drive / "pics" / "deep" / "small.png");
    favourite(id, record(id, drive / "pics" / "favourite.png"));
    const auto disk = fs::canonical(media.path()) / "dumpster-on-disk";
    fs::create_directories(disk);

    // The drive is a file system of its own, so a plain rename into this dumpster fails with EXDEV
    // and the bytes have to be copied.
    auto pruned = prune(id, {{"dumpster_path", disk.string()}});
    ASSERT_EQ(pruned.status, 200u) << pruned.text;
    EXPECT_EQ(pruned.body["moved"], 2);
    EXPECT_EQ(pruned.body["failed"], 0);
    const auto into = disk / library().uuid / std::to_string(id);
    EXPECT_EQ(read(into / "big.png"), big);
    EXPECT_EQ(read(into / "deep" / "small.png"), "small");
    EXPECT_FALSE(fs::exists(drive / "pics" / "big.png"));
    EXPECT_TRUE(fs::exists(drive / "pics" / "favourite.png"));
    EXPECT_EQ(count(id, "SELECT COUNT(*) FROM images"), 1);
}

TEST(PruneHostPaths, OnlyTheHostChoosesADumpster) {
    testing::ApiHarness harness;
    testing::TempDir folder("mirrowdale-lan-prune");
    const auto user = harness.add_user("anna", "secret-pass-1", "local_network", true);
    const auto token =
        harness.token_for({user, "anna", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
    // As the first directory of this library it gets id 1, which the prune requests below have in
    // their path.
    ASSERT_EQ(harness.send_json("POST", "/api/directories", {{"path", folder.path().string()}}).status, 200u);
    // The same user may prune this directory, as the next request shows, so the 403 comes from
    // naming a folder of the host.
    auto chosen =
        harness.send_json("POST", "/api/directories/1/prune", {{"dumpster_path", "/tmp"}}, "192.168.1.20", token);
    EXPECT_EQ(chosen.status, 403u);
    EXPECT_EQ(harness.send_json("POST", "/api/directories/1/prune", json::object(), "192.168.1.20", token).status,
              200u);
    auto parent = harness.send_json("POST", "/api/directories/add-parent", {{"path", "/tmp"}}, "192.168.1.20", token);
    EXPECT_EQ(parent.status, 403u);
}

TEST_F(DirectoryCareTest, DedupKeepsThePrimaryLibrarysRow) {
    auto id = add_directory(media.path() / "shared");
    auto other = send("POST", "/api/libraries",
                      json{{"path", (media.path() / "lib2").string()}, {"name", "Second"}, {"create_new", true}});
    ASSERT_EQ(other.status, 200u) << other.text;
    auto mounted = server.state()->libraries->get_library(other.body["uuid"].get<std::string>());
    ASSERT_TRUE(mounted);
    const std::string path = main_db()->query_text("SELECT path FROM watch_directories").value();
    {
        auto c = mounted->pool.get().value();
        // Both rows go straight into the second library's table with fixed ids. Row 5 repeats the
        // stored path; row 6 adds a trailing slash, which makes it a different text.
        ASSERT_TRUE(db::execute_bound(c.get(),
                                      "INSERT INTO watch_directories (id, path, name) VALUES (5, ?1, 'dup'), "
                                      "(6, ?2, 'own')",
                                      std::string_view(path), std::string_view(path + "/")));
    }
    // Opening the database of directory 5 creates its file, so the test can see the dedup take the
    // file away together with the row.
    ASSERT_TRUE(mounted->directory_dbs.get(5));
    const auto mounted_db = mounted->directory_dbs.directories_folder() / "5.db";
    ASSERT_TRUE(fs::exists(mounted_db));

    // Three rows name one folder, but they hold two different texts. Row 5 goes as the repeat of
    // the primary library's row, and row 6 stays.
    EXPECT_EQ(send("POST", "/api/directories/dedup").body,
              json({{"message", "Removed 1 duplicate directories"}, {"removed", 1}}));
    EXPECT_FALSE(fs::exists(mounted_db));
    EXPECT_EQ(mounted->pool.get().value()->query_int64("SELECT COUNT(*) FROM watch_directories").value(),
              1);  // "/" differs
    EXPECT_EQ(main_db()->query_int64(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE id = {}", id)).value(),
              1);
    EXPECT_EQ(send("POST", "/api/directories/dedup").body,
              json({{"message", "Removed 0 duplicate directories"}, {"removed", 0}}));
}

TEST_F(DirectoryCareTest, AddParentAddsEachSubfolderOnce) {
    const auto parent = media.path() / "parent";
    // "dumpster" holds what was discarded from the folder: never a directory to watch.
    for (auto name : {"b", "a10", "a2", "B", ".thumbs", "dumpster"}) fs::create_directories(parent / name);
    write(parent / "file.png", "not a folder");
    fs::create_directories(media.path() / "elsewhere" / "target");
    // The link leads out of the parent. It is followed, and the new directory is named after the
    // target, not after the link.
    fs::create_directory_symlink(media.path() / "elsewhere" / "target", parent / "link");
    add_directory(parent / "b");  // already watched
    const auto real = fs::canonical(parent);

    auto added =
        send("POST", "/api/directories/add-parent", json{{"path", parent.string() + "/"}, {"auto_tag", false}});
    ASSERT_EQ(added.status, 200u) << added.text;
    std::vector<std::string> names;
    for (const auto& a : added.body["added"]) names.push_back(a["name"]);
    // This is plain byte order, not the natural order of the directory list: '.' comes before 'B',
    // 'B' before 'a', and "a10" before "a2" because '1' sorts below '2'.
    EXPECT_EQ(names, (std::vector<std::string>{".thumbs", "B", "a10", "a2", "target"}));
    EXPECT_EQ(added.body["skipped"], json::array({(real / "b").string()}));
    EXPECT_EQ(added.body["message"], "Added 5 directories, skipped 1 existing");
    EXPECT_EQ(main_db()
                  ->query_int64(fmt::format("SELECT COUNT(*) FROM watch_directories WHERE parent_path = '{}' AND "
                                            "auto_tag = 0",
                                            real.string()))
                  .value(),
              5);
    // Five scans for the new folders and one from adding b earlier make 6. They are still pending,
    // so nothing works through the queue during this test.
    EXPECT_EQ(main_db()
                  ->query_int64("SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                                "status = 'pending'")
                  .value(),
              6);
    for (const auto& a : added.body["added"])
        EXPECT_TRUE(fs::exists(server.data_dir() / "directories" / fmt::format("{}.db", a["id"].get<std::int64_t>())));

    // The five new folders and b are known by now, which makes 6 skipped; the dumpster is counted
    // neither as added nor as skipped.
    auto again = send("POST", "/api/directories/add-parent", json{{"path", parent.string()}});
    EXPECT_EQ(again.body["added"], json::array());
    EXPECT_EQ(again.body["message"], "Added 0 directories, skipped 6 existing");

    struct Case {
        std::string path;
        json body;
    };
    fs::create_directories(media.path() / "flat");
    write(media.path() / "flat" / "x.png", "x");
    const std::string missing = (media.path() / "missing").string();
    const Case cases[] = {
        {missing, detail("Path does not exist: " + missing)},
        {(parent / "file.png").string(), detail("Path is not a directory")},
        {(media.path() / "flat").string(), detail("No subdirectories found in the selected folder")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send("POST", "/api/directories/add-parent", json{{"path", c.path}}).body, c.body);
    EXPECT_EQ(send("POST", "/api/directories/add-parent", json{{"path", parent.string()}, {"library_id", "nope"}}).body,
              detail("Library 'nope' not found or not mounted"));
}

}  // namespace
}  // namespace mirrowdale::routes::directories
