// Curation through the real server: the favourite flag and its directory counter, discarding an
// image's files into a dumpster and restoring them, never overwriting on the way, and the bulk
// un-favourite.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include "db/directory_counts.hpp"
#include "routes/images/editing/editing_fixture.hpp"
#include "support/api_harness.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;

// Drives the favourite, discard, restore and bulk un-favourite routes over HTTP, then compares the
// JSON reply with what the databases and the disk really hold. The request helpers put the
// fixture's `dir` into the body, so a test names just the image, and builds the request by hand
// when it needs another directory. The favourite counter is read from the library's main database,
// while image and file records live in the directory's own one. A restore needs a successful
// discard before it, so the tests run them in that order. The host and folder rules for a chosen
// dumpster use a separate harness, which can set the peer address and token of a request.
class Curation : public EditingRoute {
protected:
    HttpReply favorite(std::int64_t image, bool flag) {
        return send_json(server.port(), "PATCH", fmt::format("/api/images/{}/favorite", image),
                         {{"is_favorite", flag}, {"directory_id", dir}});
    }
    // `extra` is taken by value, so adding the directory does not touch the caller's object. A
    // `directory_id` already in it is overwritten. Without extras no `dumpster_path` is sent, and
    // the files go to the directory's own dumpster.
    HttpReply discard(std::int64_t image, nlohmann::json extra = nlohmann::json::object()) {
        extra["directory_id"] = dir;
        return send_json(server.port(), "POST", fmt::format("/api/images/{}/curation-discard", image), extra);
    }
    HttpReply restore(std::int64_t image) {
        return send_json(server.port(), "POST", fmt::format("/api/images/{}/curation-restore", image),
                         {{"directory_id", dir}});
    }
    // Reads the stored counter itself, not a count of the favourite rows, so a wrong step shows
    // up. A missing value becomes -1, which matches no expected count.
    std::int64_t favorited_count() {
        auto conn = lib.library().pool.get();
        return conn->get()
            .query_int64(fmt::format("SELECT favorited_count FROM watch_directories WHERE id = {}", dir))
            .value_or(-1);
    }
};

TEST_F(Curation, TheCounterStepsOnlyByWhatChanged) {
    auto a = import_picture("a.png"), b = import_picture("b.png");
    struct Step {
        std::int64_t image;
        bool flag;
        std::int64_t count;
    };
    // Repeating a flag that is already set must answer 200 and leave the counter alone: a on gives
    // 1, a on again still 1, b on 2, a off 1, a off again still 1, b off 0. The last repeat shows
    // that the counter does not fall to -1.
    const Step steps[] = {{a, true, 1},  {a, true, 1},  {b, true, 2}, {a, false, 1},
                          {a, false, 1}, {b, false, 0}, {b, false, 0}};
    for (const auto& s : steps) {
        auto reply = favorite(s.image, s.flag);
        ASSERT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply_json(reply), (nlohmann::json{{"image_id", s.image}, {"is_favorite", s.flag}}));
        EXPECT_EQ(favorited_count(), s.count);
    }
    EXPECT_EQ(detail_of(favorite(999, true)), "Image not found");
    // Built by hand because favorite() always sends the fixture's directory. The image id is a
    // real one, so the unknown directory is what fails.
    auto missing_dir = send_json(server.port(), "PATCH", fmt::format("/api/images/{}/favorite", a),
                                 {{"is_favorite", true}, {"directory_id", 77}});
    EXPECT_EQ(detail_of(missing_dir), "Directory database not found");
    // SQLite by default creates a database file when it opens one that is missing, so a request
    // for an unknown directory must be turned away without leaving an empty 77.db behind.
    EXPECT_FALSE(fs::exists(lib.library().directory_dbs.directories_folder() / "77.db"));
}

// The directory's card, the library's figures and the image list count the same images, after a
// discard and a restore and after the directory is counted again (as every scan does).
TEST_F(Curation, DiscardAndRestoreMoveOneCountEverywhere) {
    import_picture("a.png");
    auto b = import_picture("b.png");
    import_picture("c.png");
    // Asks three routes for the same figure: the directory's card, the filtered image list and the
    // library statistics.
    auto counts = [&] {
        auto get = [&](const std::string& target) { return reply_json(http_get(server.port(), target)); };
        // Stays -1 if the directory is not listed at all, so a missing card fails the comparison
        // instead of passing as zero.
        std::int64_t card = -1;
        // The reply is held in a named variable because the loop walks a reference into it.
        // Looping over `get(...)["directories"]` directly would, before C++23, destroy the
        // temporary reply before the first pass.
        const auto listed = get("/api/directories");
        for (const auto& d : listed["directories"])
            if (d["id"] == dir) card = d["image_count"].get<std::int64_t>();
        return std::vector<std::int64_t>{card, get(fmt::format("/api/images?directory_id={}", dir))["total"],
                                         get("/api/library/stats")["total_images"]};
    };
    using Counts = std::vector<std::int64_t>;
    // Brings the stored figures in line with the rows first, so the later steps from 3 to 2 and
    // back come from the discard and the restore alone.
    db::recount_directory(lib.library(), dir);
    ASSERT_EQ(counts(), (Counts{3, 3, 3}));
    ASSERT_EQ(discard(b).status, 200u);
    // Checked before and after a recount on purpose. The first check shows that the discard itself
    // adjusted the figures, the second that a recount leaves discarded images out as well. A
    // difference between the two rules would make the card jump at the next scan.
    EXPECT_EQ(counts(), (Counts{2, 2, 2}));
    db::recount_directory(lib.library(), dir);
    EXPECT_EQ(counts(), (Counts{2, 2, 2})) << "counted again";
    ASSERT_EQ(restore(b).status, 200u);
    EXPECT_EQ(counts(), (Counts{3, 3, 3}));
    db::recount_directory(lib.library(), dir);
    EXPECT_EQ(counts(), (Counts{3, 3, 3})) << "counted again";
}

TEST_F(Curation, DiscardMovesEveryFileKeepingSubfoldersAndRestorePutsThemBack) {
    auto image = import_picture("a.png");
    auto first = fs::path(path_of(image));
    // Has the same file name as the first file but sits in a subfolder, so a dumpster that dropped
    // subfolders would make the two collide.
    auto nested = lib.folder("photos") / "2024" / "a.png";
    fs::create_directories(nested.parent_path());
    fs::copy_file(first, nested);
    // The extra row makes the copy a second file of the same image, which is why one discard
    // reports two moved files.
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path) VALUES ({}, '{}')", image,
                              nested.string()));
    auto bytes = read_file(first);

    auto reply = discard(image);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(reply), (nlohmann::json{{"discarded", true}, {"image_id", image}, {"moved_files", 2}}));
    auto dumpster = lib.folder("photos") / "dumpster";
    // Picture bytes are compared inside EXPECT_TRUE, so a failure does not print the whole binary
    // content as EXPECT_EQ would.
    EXPECT_TRUE(read_file(dumpster / "a.png") == bytes);
    EXPECT_TRUE(fs::exists(dumpster / "2024" / "a.png"));
    EXPECT_FALSE(fs::exists(first));
    // With both files already in the dumpster there is nothing left to move, and a second discard
    // is an error, not a silent success with zero files.
    EXPECT_EQ(detail_of(discard(image)), "Image file not found or already discarded");

    fs::remove_all(nested.parent_path());  // the old folder is re-created on restore
    reply = restore(image);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(reply), (nlohmann::json{{"image_id", image}, {"restored", true}, {"restored_files", 2}}));
    EXPECT_TRUE(read_file(first) == bytes);
    EXPECT_TRUE(fs::exists(nested));
    // Both discard marks must be cleared on both rows. A mark left on either one would bring the
    // count down to 1.
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM image_files WHERE image_id = {} AND "
                                           "curation_discarded_at IS NULL AND curation_original_path IS NULL",
                                           image)),
              2);
    EXPECT_EQ(detail_of(restore(image)), "Discarded image file not found");
}

// A folder root that cannot be read is a database error: the restore never goes ahead on a drive
// it could not judge, and the file stays in the dumpster.
TEST_F(Curation, ARestoreWhoseRootCannotBeReadMovesNothing) {
    auto image = import_picture("a.png");
    // The discard has to come first, while the root can still be read, so that the restore is the
    // step that meets the failure.
    ASSERT_EQ(discard(image).status, 200u);
    {
        // The inner block gives up the main database connection before the server is asked to
        // restore.
        auto main = lib.library().pool.get();
        ASSERT_TRUE(main);
        fail_reading(main->get(), "watch_directories", "path", fmt::format("id = {}", dir));
    }
    auto reply = restore(image);
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(detail_of(reply), "Database error: malformed JSON");
    EXPECT_TRUE(fs::exists(lib.folder("photos") / "dumpster" / "a.png"));
    EXPECT_FALSE(fs::exists(lib.folder("photos") / "a.png"));
}

TEST_F(Curation, NothingIsEverOverwritten) {
    auto image = import_picture("a.png");
    auto path = fs::path(path_of(image));
    auto bytes = read_file(path);
    auto dumpster = lib.folder("photos") / "dumpster";
    fs::create_directories(dumpster);
    // This file is only on disk and has no record, so the discard has to look at the folder itself
    // to notice the clash.
    write_file(dumpster / "a.png", "an older discard");
    auto reply = discard(image);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(detail_of(reply), fmt::format("Refusing to overwrite existing file: {}", (dumpster / "a.png").string()));
    EXPECT_TRUE(read_file(path) == bytes);
    EXPECT_EQ(read_file(dumpster / "a.png"), "an older discard");

    fs::remove(dumpster / "a.png");
    // The same discard succeeds once the obstacle is gone, so the refused attempt did not leave
    // the image marked as discarded.
    ASSERT_EQ(discard(image).status, 200u);
    // Now the clash is the other way round: the old path is taken while the image waits in the
    // dumpster, and both contents must survive the refused restore.
    write_file(path, "a new file at the old place");
    reply = restore(image);
    EXPECT_EQ(detail_of(reply),
              fmt::format("Cannot restore because the original path already exists: {}", path.string()));
    EXPECT_EQ(read_file(path), "a new file at the old place");
    EXPECT_TRUE(read_file(dumpster / "a.png") == bytes);
}

// A rename cannot cross file systems, so the move has to copy the bytes and then remove the
// source. The test needs the watched folder to be on a different file system from /dev/shm.
TEST_F(Curation, ADiscardAcrossFileSystemsLosesNoByte) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs here";
    auto image = import_picture("a.png", "testsrc=size=1280x960");
    auto path = fs::path(path_of(image));
    auto bytes = read_file(path);
    // /dev/shm is shared by the whole machine, so the process id keeps test runs going on at the
    // same time apart.
    auto shm = fs::path("/dev/shm") / fmt::format("mirrowdale-dumpster-{}", ::getpid());
    fs::create_directories(shm);
    auto reply = discard(image, {{"dumpster_path", shm.string()}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // A chosen dumpster may serve several libraries and directories, so files go below the
    // library's uuid and the directory's id. For directory 1 that is `<shm>/<uuid>/1/a.png`, and
    // an a.png from directory 2 does not clash with it.
    auto target = shm / lib.library().uuid / std::to_string(dir) / "a.png";
    EXPECT_TRUE(read_file(target) == bytes);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(restore(image).status, 200u);
    EXPECT_TRUE(read_file(path) == bytes);
    EXPECT_FALSE(fs::exists(target));
    fs::remove_all(shm);
}

// A dumpster chosen on a drive that is then unplugged (a tmpfs, lazily unmounted): its folder is
// gone and its mount point bare. A discard and a prune into it are refused before anything moves,
// and nothing is made under the mount point; the folder chosen must be there.
TEST_F(Curation, AChosenDumpsterOnAnUnpluggedDriveIsRefusedAndNothingIsMadeUnderItsMountPoint) {
    // Declared before the unmount guard, because locals are destroyed in reverse order and the
    // drive must be detached before the scratch folder goes.
    TempDir scratch("mirrowdale-dumpster-drive");
    const auto drive = scratch.path() / "drive";
    fs::create_directories(drive);
    // Mounting needs privileges that an ordinary user often lacks, so a failure here skips the
    // test instead of failing it.
    if (::mount("mirrowdale-dumpster", drive.c_str(), "tmpfs", 0, "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    // A failed ASSERT returns from the test at once, and this guard still detaches the drive then.
    // The flag is cleared after the explicit unmount so that the destructor does not try a second
    // one.
    struct Unmount {
        fs::path at;
        bool mounted = true;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{drive};
    const auto chosen = drive / "dumps";
    fs::create_directories(chosen);
    auto a = import_picture("a.png"), b = import_picture("b.png");
    // Works while the drive is mounted, so the later refusal of the same path can only come from
    // the drive being gone.
    ASSERT_EQ(discard(a, {{"dumpster_path", chosen.string()}}).status, 200u);
    EXPECT_TRUE(fs::exists(chosen / lib.library().uuid / std::to_string(dir) / "a.png"));

    // MNT_DETACH takes the drive out of the tree even if something still holds it open. What
    // remains at the path is the plain, empty folder beneath.
    ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    unmount.mounted = false;
    ASSERT_TRUE(fs::is_empty(drive));
    const auto b_path = fs::path(path_of(b));
    const auto refusal = fmt::format("Dumpster folder does not exist: {}", chosen.string());
    auto reply = discard(b, {{"dumpster_path", chosen.string()}});
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_EQ(detail_of(reply), refusal);
    auto pruned = send_json(server.port(), "POST", fmt::format("/api/directories/{}/prune", dir),
                            {{"dumpster_path", chosen.string()}});
    EXPECT_EQ(pruned.status, 400u) << pruned.body;
    EXPECT_EQ(detail_of(pruned), refusal);
    // A folder that was never there is refused in the same words.
    EXPECT_EQ(detail_of(discard(b, {{"dumpster_path", (scratch.path() / "new").string()}})),
              fmt::format("Dumpster folder does not exist: {}", (scratch.path() / "new").string()));
    // Creating missing parents would quietly put files on the disk below, where they would be
    // hidden as soon as the drive is mounted again.
    EXPECT_TRUE(fs::is_empty(drive)) << "nothing is made under the bare mount point";
    EXPECT_FALSE(fs::exists(scratch.path() / "new"));
    EXPECT_TRUE(fs::exists(b_path));
    // The file still being in place is not enough: its record must not be marked as discarded
    // either.
    EXPECT_EQ(lib.integer(dir, fmt::format("SELECT COUNT(*) FROM image_files WHERE image_id = {} AND "
                                           "curation_discarded_at IS NULL",
                                           b)),
              1);
}

// A dumpster of the client's choosing names a folder of this machine, so it follows the prune's
// rules: only the host chooses one, and never the root or a folder inside the data folder.
TEST(CurationDumpster, OnlyTheHostChoosesAFolderThatMayHoldMedia) {
    ApiHarness harness;
    TempDir elsewhere("mirrowdale-elsewhere");
    harness.add_device("phone-1", false);
    const auto user = harness.add_user("anna", "secret-pass-1", "local_network", true);
    const auto user_token =
        harness.token_for({user, "anna", "local_network", true, std::nullopt, std::nullopt, std::nullopt});
    const auto device_token =
        harness.token_for({0, "phone", "local_network", true, std::nullopt, std::nullopt, std::string("phone-1")});
    const std::string host_only = "Choosing folders on this computer is only allowed from this computer";
    const std::string data_folder = (harness.data_dir() / "thumbnails").string();
    struct Case {
        std::string peer;
        std::optional<std::string> token;
        std::string dumpster;
        unsigned status;
        std::string detail;
    };
    // The first two rows show that neither a loopback address with a device token nor a signed-in
    // user on the local network counts as the host. The rows without a token pass that check and
    // meet one folder rule each: the root, a relative path, a folder inside the data folder.
    const Case cases[] = {
        {"127.0.0.1", device_token, elsewhere.path().string(), 403, host_only},
        {"192.168.1.20", user_token, elsewhere.path().string(), 403, host_only},
        {"127.0.0.1", std::nullopt, "/", 400, "Cannot use this folder as a dumpster: /"},
        {"127.0.0.1", std::nullopt, "relative/dump", 400, "Dumpster path must be absolute: relative/dump"},
        {"127.0.0.1", std::nullopt, data_folder, 400, "Cannot use this folder as a dumpster: " + data_folder},
        // Past the folder rules: the request goes on to find the image's directory.
        {"127.0.0.1", std::nullopt, elsewhere.path().string(), 404, "Watch directory not found"},
    };
    // Directory 2 does not exist here, so a 404 means that the earlier checks were passed. It also
    // fixes their order: were the directory looked up first, the 403 and 400 rows would answer 404
    // too.
    for (const auto& c : cases) {
        auto reply = harness.send_json("POST", "/api/images/1/curation-discard",
                                       {{"directory_id", 2}, {"dumpster_path", c.dumpster}}, c.peer, c.token);
        EXPECT_EQ(reply.status, c.status) << c.peer << " " << c.dumpster;
        EXPECT_EQ(body_json(reply)["detail"], c.detail) << c.peer << " " << c.dumpster;
    }
    // The directory's own dumpster is anyone's with write rights, as before.
    auto own = harness.send_json("POST", "/api/images/1/curation-discard",
                                 {{"directory_id", 2}, {"dumpster_path", " "}}, "192.168.1.20", user_token);
    // A blank path counts as no choice, so the same user who got 403 for a real folder now gets as
    // far as the directory lookup.
    EXPECT_EQ(own.status, 404u);
}

TEST_F(Curation, BulkUnfavouriteStopsAtTheFirstFailingItem) {
    auto a = import_picture("a.png"), b = import_picture("b.png"), c = import_picture("c.png");
    for (auto image : {a, b, c}) ASSERT_EQ(favorite(image, true).status, 200u);
    auto item = [&](std::int64_t image, std::int64_t directory) {
        return nlohmann::json{{"image_id", image}, {"directory_id", directory}};
    };
    auto reply = send_json(server.port(), "POST", "/api/images/curation/unfavorite",
                           {{"items", {item(a, dir), item(b, dir), item(c, 4242)}}});
    // The whole request answers 404 although two items were already written. Items done before the
    // failing one are not rolled back, so the counter goes from 3 to 1.
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(detail_of(reply), "Directory database not found");
    EXPECT_EQ(favorited_count(), 1);
    reply =
        send_json(server.port(), "POST", "/api/images/curation/unfavorite", {{"items", {item(a, dir), item(c, dir)}}});
    // `updated` counts the items handled, not the flags changed: a was already off, yet it is
    // included in the 2, while the counter drops just from 1 to 0.
    EXPECT_EQ(reply_json(reply), (nlohmann::json{{"updated", 2}}));
    EXPECT_EQ(favorited_count(), 0);

    nlohmann::json many = nlohmann::json::array();
    // One more than the limit. The items are all the same, so the limit applies to the length of
    // the list and not to distinct images.
    for (int i = 0; i < 401; ++i) many.push_back(item(a, dir));
    reply = send_json(server.port(), "POST", "/api/images/curation/unfavorite", {{"items", many}});
    EXPECT_EQ(detail_of(reply), "At most 400 items may be updated");
    // Leaves exactly 400, which is still accepted, and the repeated image is counted each time.
    many.erase(many.begin());
    EXPECT_EQ(reply_json(send_json(server.port(), "POST", "/api/images/curation/unfavorite", {{"items", many}})),
              (nlohmann::json{{"updated", 400}}));
}

}  // namespace
}  // namespace mirrowdale::testing
