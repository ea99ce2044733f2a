// The original-file route through the real server: byte ranges, versions, drives that are away,
// several copies of one content, unknown directories, HTTP/2 and client zones.

#include <gtest/gtest.h>

#include "routes/images/media_library.hpp"
#include "support/api_harness.hpp"
#include "support/log_capture.hpp"
#include "support/running_server.hpp"
#include "server/auth/jwt.hpp"

namespace mirrowdale::testing {
namespace {

// Runs file requests against a real server whose library holds one directory and one imported PNG.
// SetUp records the ids, the hash and the file's bytes. The tests then change the disk, the
// database rows or the query and compare each reply with what was recorded. gtest builds a new
// fixture for each test, so one test's changes to these members do not reach the next.
class MediaFileRoute : public ::testing::Test {
protected:
    void SetUp() override {
        dir = lib.add_directory("photos");
        picture = lib.folder("photos") / "a.png";
        make_picture(picture);
        image = lib.import(picture, dir);
        hash = lib.hash_of(dir, image);
        // Read before any test touches the picture, so tests that delete or replace it can still
        // compare against the original content.
        bytes = read_file(picture);
    }
    // Directory 0 stands for the fixture's own directory, so this helper cannot ask for id 0
    // itself. The image id is always the fixture's; a test that needs another one builds its URL
    // by hand.
    std::string file_url(const std::string& file_hash = "", std::int64_t directory = 0) const {
        return fmt::format("/api/images/{}/file{}", image, MediaLibrary::query(directory ? directory : dir, file_hash));
    }

    RunningServer server;
    // Must stay declared after server: members are built in declaration order and this initialiser
    // uses server.state(). Destruction runs in reverse, so the library goes first.
    MediaLibrary lib{server.state()};
    std::int64_t dir = 0, image = 0;
    std::filesystem::path picture;
    std::string hash, bytes;
};

TEST_F(MediaFileRoute, ServesTheWholeFileOrOneRange) {
    auto whole = http_get(server.port(), file_url(hash));
    ASSERT_EQ(whole.status, 200u) << whole.body;
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("content-type"), "image/png");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_EQ(whole.header("cache-control"), "no-store");

    // Both ends of a byte range are inclusive, so 0-99 means 100 bytes and matches substr(0, 100).
    // The number after the slash in content-range is the size of the whole file, not of the part.
    auto part = http_get(server.port(), file_url(hash), {{"range", "bytes=0-99"}});
    ASSERT_EQ(part.status, 206u);
    EXPECT_EQ(part.header("content-range"), fmt::format("bytes 0-99/{}", bytes.size()));
    EXPECT_EQ(part.body, bytes.substr(0, 100));
}

TEST_F(MediaFileRoute, SeveralRangesAreRefusedAndLogged) {
    LogCapture log;
    auto reply = http_get(server.port(), file_url(), {{"range", "bytes=0-9,20-29"}});
    EXPECT_EQ(reply.status, 416u);
    // This refusal is plain text, so the body is compared directly instead of through detail_of.
    EXPECT_EQ(reply.body, "Cannot serve multipart range requests");
    auto lines = log.tagged("[Media] Non-success response");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("status=416 Range Not Satisfiable"), std::string::npos) << lines[0].message;
}

TEST_F(MediaFileRoute, HttpTwoCarriesFilesAndRanges) {
    // Replies are checked by the position of their calls: index 0 is the whole file, index 1 the
    // range. Bytes 10-19 are ten bytes starting at offset 10.
    auto replies = h2_calls(server.port(), {make_call("GET", file_url(hash)),
                                            make_call("GET", file_url(hash), {{"range", "bytes=10-19"}})});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].status, 200u);
    EXPECT_EQ(replies[0].body, bytes);
    EXPECT_EQ(replies[1].status, 206u);
    EXPECT_EQ(replies[1].body, bytes.substr(10, 10));
}

TEST_F(MediaFileRoute, RefusalsInTheirOrder) {
    struct Case {
        std::string target;
        unsigned status;
        std::string detail;
    };
    // Each row mends what the row before it failed on and fails at the next check: no ids, then no
    // library, an unknown library, an unknown directory, an unknown image, and last a hash that is
    // not the current one. The first row lacks both ids yet must name directory_id, which pins
    // that order.
    const std::vector<Case> cases = {
        {fmt::format("/api/images/{}/file", image), 400, "directory_id is required"},
        {fmt::format("/api/images/{}/file?directory_id={}", image, dir), 400, "library_id is required"},
        {fmt::format("/api/images/{}/file?directory_id={}&library_id=nope", image, dir), 404,
         "Library 'nope' not found or not mounted"},
        {file_url("", 999), 404, "Directory not found"},
        {fmt::format("/api/images/{}/file{}", image + 50, MediaLibrary::query(dir)), 404, "Image not found"},
        {file_url("0123456789abcdef"), 404, "Media version is no longer current"},
    };
    for (const auto& c : cases) {
        auto reply = http_get(server.port(), c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(detail_of(reply), c.detail) << c.target;
    }
    EXPECT_FALSE(std::filesystem::exists(lib.library().directory_dbs.directories_folder() / "999.db"))
        << "an unknown directory id must not leave a database behind";
    // file_url already carries a directory_id, so this sends the key twice. The request is refused
    // while the query is parsed, even if both values are equal.
    auto repeated = http_get(server.port(), file_url() + "&directory_id=1");
    EXPECT_EQ(repeated.status, 400u);
    EXPECT_TRUE(repeated.body.starts_with("Failed to deserialize query string")) << repeated.body;
}

TEST_F(MediaFileRoute, AnAbsentDriveIsToldApartFromAMissingFile) {
    LogCapture log;
    // Only the recorded path changes; the picture stays on disk. The path's top folder does not
    // exist, which must read as an absent drive (503).
    lib.exec(dir, fmt::format("UPDATE image_files SET original_path = '/mirrowdale-absent-drive-7f3a/x/a.png' "
                              "WHERE image_id = {}",
                              image));
    auto offline = http_get(server.port(), file_url());
    EXPECT_EQ(offline.status, 503u);
    EXPECT_EQ(detail_of(offline), "Drive is offline");
    EXPECT_EQ(log.count("[Media] Drive offline for image_id="), 1u);

    // Now the folder exists and only the file is absent, so the answer must change to 404 with its
    // own log line.
    lib.exec(dir, fmt::format("UPDATE image_files SET original_path = '{}' WHERE image_id = {}",
                              (lib.folder("photos") / "gone.png").string(), image));
    auto missing = http_get(server.port(), file_url());
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(detail_of(missing), "File not found on disk");
    EXPECT_EQ(log.count("[Media] File missing for image_id="), 1u);
}

// A recorded file that has become a link out of the watched folder is not served; one that links
// to a file inside it still is.
TEST_F(MediaFileRoute, AFileThatLeadsOutOfTheFolderIsNotServed) {
    LogCapture log;
    // create_symlink fails if the name is taken, so the picture goes first. Reusing its path keeps
    // the database record pointing at the link.
    std::filesystem::remove(picture);
    std::filesystem::create_symlink("/etc/passwd", picture);
    auto out = http_get(server.port(), file_url());
    EXPECT_EQ(out.status, 404u);
    EXPECT_EQ(detail_of(out), "Image file not found");
    // The link's target is a readable file with a "root:" entry on ordinary Linux systems, so
    // finding that text would prove the link was followed.
    EXPECT_EQ(out.body.find("root:"), std::string::npos);
    EXPECT_EQ(log.count("[Media] Refusing image_id="), 1u);

    auto inside = lib.folder("photos") / "real" / "a.png";
    std::filesystem::create_directories(inside.parent_path());
    // The same bytes as the import, so the request below can still name the recorded hash.
    write_file(inside, bytes);
    std::filesystem::remove(picture);
    std::filesystem::create_symlink(inside, picture);
    auto linked = http_get(server.port(), file_url(hash));
    EXPECT_EQ(linked.status, 200u) << linked.body;
    EXPECT_EQ(linked.body, bytes);
}

// A folder that cannot be read from the library lets no file through: a link out of it is not
// served on the strength of a failed read.
TEST_F(MediaFileRoute, AFolderThatCannotBeReadServesNoFile) {
    std::filesystem::remove(picture);
    std::filesystem::create_symlink("/etc/passwd", picture);
    auto main = lib.library().pool.get();
    ASSERT_TRUE(main);
    // Makes reading this directory's path fail, while the picture already links out of the folder.
    // A server that treated the failure as "no restriction" would send the link's target.
    fail_reading(main->get(), "watch_directories", "path", fmt::format("id = {}", dir));
    main->release();
    auto reply = http_get(server.port(), file_url());
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(detail_of(reply), "Database error: malformed JSON");
    EXPECT_EQ(reply.body.find("root:"), std::string::npos);
}

TEST_F(MediaFileRoute, TwoPresentCopiesServeTheFirstThatIsAFile) {
    // The older record names a file that is gone; the newer copy serves.
    auto copy = lib.folder("photos") / "copy.png";
    std::filesystem::copy_file(picture, copy);
    // Inserted by SQL so that a second file row belongs to the same image id.
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path, file_exists, file_status) "
                              "VALUES ({}, '{}', 1, 'available')",
                              image, copy.string()));
    auto both = http_get(server.port(), file_url(hash));
    EXPECT_EQ(both.status, 200u) << both.body;
    // Only the file goes; its row still stands, so the server must pass over it and reach the
    // copy.
    std::filesystem::remove(picture);
    auto second = http_get(server.port(), file_url(hash));
    EXPECT_EQ(second.status, 200u) << second.body;
    EXPECT_EQ(second.body, bytes);
}

TEST_F(MediaFileRoute, ClientTextIsEscapedInTheLog) {
    LogCapture log;
    // %0A decodes to a line feed. Written raw, it would let the client start a log line of its
    // own; the log must hold a backslash and an n instead.
    auto reply = http_get(server.port(), fmt::format("/api/images/{}/file?directory_id={}&library_id=a%0Aforged", image, dir));
    EXPECT_EQ(reply.status, 404u);
    auto lines = log.tagged("[Media] Failed to resolve");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos);
    EXPECT_NE(lines[0].message.find("library_id=a\\nforged"), std::string::npos) << lines[0].message;
}

// Zones other than the host machine cannot come over loopback: the peer is injected.
TEST(MediaFileZones, ALocalNetworkPeerSeesOnlyLanVisibleDirectories) {
    ApiHarness api;
    MediaLibrary lib(api.state());
    auto hidden = lib.add_directory("hidden", false);
    auto shown = lib.add_directory("shown", true);
    make_picture(lib.folder("hidden") / "h.png");
    // A different test pattern, so the two directories do not hold the same content.
    make_picture(lib.folder("shown") / "s.png", "testsrc2=size=160x120");
    auto hidden_image = lib.import(lib.folder("hidden") / "h.png", hidden);
    auto shown_image = lib.import(lib.folder("shown") / "s.png", shown);
    auto user = api.add_user("phone", "Password1", "local_network", false);
    auto token = api.token_for(server::Claims{user, "phone", "local_network", false, server::unix_now_seconds() + 3600, std::nullopt, std::nullopt});
    // Both requests share one token and one peer address, so only the directory can account for
    // different answers.
    auto get = [&](std::int64_t image_id, std::int64_t directory_id) {
        return api.send({"GET", fmt::format("/api/images/{}/file{}", image_id, MediaLibrary::query(directory_id)),
                         "192.168.1.20", {{"authorization", "Bearer " + token}}, ""});
    };
    auto refused = get(hidden_image, hidden);
    EXPECT_EQ(refused.status, 404u);
    // The same detail as for a directory id that does not exist, so the reply does not reveal that
    // the hidden one is there.
    EXPECT_EQ(body_json(refused)["detail"], "Directory not found");
    EXPECT_EQ(get(shown_image, shown).status, 200u);
}

}  // namespace
}  // namespace mirrowdale::testing
