// The WD14 tag-file routes on the real server over a loopback socket, with a real library, real
// media folders and real sidecar files.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "db/registry.hpp"
#include "services/addons/manager.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wd14_media.hpp"
#include "util/json.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// Posts import, export and absorb requests to a running server and checks three things against
// each other: the JSON report, the sidecar files on disk and the tag tables. The fixture registers
// one media folder, and each test adds media, sidecars or tags to it before calling an action. The
// add-on has to be marked as installed first, since the routes answer 503 until then. An import
// reads tags from text files into the database, an export writes them back, and an absorb imports
// them and then removes the files.
constexpr std::string_view kBase = "/api/settings/wd14-sidecar";

// The SQL helpers take a database number: 0 is the library's own database with tags and
// watch_directories, and a directory id selects that directory's database with images and
// image_tags.
class Wd14Routes : public ::testing::Test {
protected:
    void SetUp() override {
        server.state()->addons = std::make_shared<services::addons::AddonManager>(server.data_dir());
        // Symlinks in the temporary path are resolved here because the tests compare reported
        // paths as plain strings with paths built from root.
        root = fs::canonical(media_tmp.path());
        media = root / "media";
        directory = add_watched_directory(library(), media);
    }
    const db::Library& library() { return *server.state()->libraries->primary(); }
    // An installed.json holding an empty object is enough to open the routes.
    void install_addon() { write_file(server.state()->addons->addon_dir("wd14-sidecar") / "installed.json", "{}"); }
    HttpReply post(std::string_view action, const std::string& body, std::string content_type = "application/json") {
        return http_call(server.port(), make_call("POST", fmt::format("{}/{}", kBase, action),
                                                  {{"content-type", std::move(content_type)}}, body));
    }
    // A status other than 200 is recorded as a failure and yields a null value, so an error body
    // is not parsed as a report and the test can go on.
    json run(std::string_view action, const json& body) {
        auto reply = post(action, body.dump());
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return reply.status == 200 ? json::parse(reply.body) : json();
    }
    json selection() { return json{{"directories", {{{"library_id", "primary"}, {"directory_id", directory}}}}}; }
    // The result of the group whose sidecar is `name` in the media folder.
    json result_for(const json& report, const std::string& name) {
        // Results are looked up by full path because the report orders them by outcome, not by the
        // order in which media were added.
        for (const auto& r : report["results"])
            if (r["sidecar_path"] == (media / name).string()) return r;
        // ADD_FAILURE records the problem without leaving the function, so a null value is
        // returned and the caller's comparisons fail on it.
        ADD_FAILURE() << "no result for " << name;
        return json();
    }
    void tag_image(std::int64_t image, const std::string& name) {
        // The name may already exist from an earlier call, and an ignored insert gives no new id.
        // The id is therefore read back by name before the link is written to the directory's
        // database.
        exec_sql(library(), 0, fmt::format("INSERT OR IGNORE INTO tags (name) VALUES ('{}')", name));
        const auto id = query_count(library(), 0, fmt::format("SELECT id FROM tags WHERE name = '{}'", name));
        exec_sql(library(), directory,
                 fmt::format("INSERT INTO image_tags (image_id, tag_id) VALUES ({}, {})", image, id));
    }

    RunningServer server;
    TempDir media_tmp;
    fs::path root, media;
    std::int64_t directory = 0;
};

TEST_F(Wd14Routes, RequestsAreCheckedBeforeAnythingRuns) {
    // The same empty selection answers 400 once the add-on is installed, so the 503 shows that the
    // installation check comes before the selection is judged.
    auto gated = post("import", R"({"directories": []})");
    EXPECT_EQ(gated.status, 503u);
    EXPECT_EQ(gated.body, R"({"detail":"Install WD14 Text Sidecars before running sidecar operations"})");
    install_addon();

    json many = json::array();
    // All 101 entries name the same directory. Repeated directories are merged in a run, but the
    // limit of 100 applies to the entries as sent.
    for (int i = 0; i < 101; ++i) many.push_back({{"library_id", "primary"}, {"directory_id", directory}});
    const std::string one = fmt::format(R"({{"library_id": "primary", "directory_id": {}}})", directory);
    struct Case {
        std::string action, body, content_type;
        unsigned status;
        std::string detail;  // for the answers of the operation itself
    };
    // Broken JSON answers 400, while JSON that parses but has a repeated key, a null flag or a
    // missing field answers 422. An unknown field such as "extra" is ignored, since that request
    // gets as far as the directory lookup, and a directory may also be given as a pair.
    const Case cases[] = {
        {"import", R"({"directories": []})", "application/json", 400, "Select at least one registered directory"},
        {"import", R"({"directories": []})", "text/plain", 415, ""},
        {"import", R"({"directories": [)", "application/json", 400, ""},
        {"import", R"({"directories": [], "directories": []})", "application/json", 422, ""},
        {"export", R"({"directories": [], "overwrite": null})", "application/json", 422, ""},
        {"export", R"({"overwrite": true})", "application/json", 422, ""},
        {"export", R"({"directories": [{"library_id": "primary"}]})", "application/json", 422, ""},
        {"absorb", fmt::format(R"({{"directories": [{}], "overwrite": true}})", one), "application/json", 400,
         "overwrite is only valid for export"},
        {"import", json{{"directories", many}}.dump(), "application/json", 400,
         "At most 100 directories may be processed at once"},
        {"import", R"({"directories": [{"library_id": "primary", "directory_id": 999}], "extra": {"x": [1]}})",
         "application/json", 404, "Directory database not found for primary:999"},
        {"import", R"({"directories": [["elsewhere", 1]]})", "application/json", 404,
         "Library 'elsewhere' not found or not mounted"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.action, c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(reply.body, json({{"detail", c.detail}}).dump()) << c.body;
        }
    }
    // Asking for directory 999 must not leave a new, empty database behind.
    EXPECT_FALSE(fs::exists(library().directory_dbs.directories_folder() / "999.db"));
}

// The four images cover the four outcomes of an import: a has a readable sidecar, b has none, c
// has a symlink, and d has a tab inside a tag.
TEST_F(Wd14Routes, ImportExportAndAbsorbReportEveryGroup) {
    install_addon();
    write_file(root / "outside.txt", "outside\n");
    const auto a = add_media(library(), directory, media / "a.jpg");
    add_media(library(), directory, media / "b.jpg");
    add_media(library(), directory, media / "c.jpg");
    add_media(library(), directory, media / "d.jpg");
    write_file(media / "a.txt", "Cat, dog\n");
    fs::create_symlink(root / "outside.txt", media / "c.txt");
    write_file(media / "d.txt", "x\ty");

    // The array form of the request, with the selection itself as an array.
    auto reply = post("import", json::array({json::array({json::array({"primary", directory})}), false}).dump());
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // Only the start is compared, because the temporary path follows. It fixes the field order as
    // well as the counts: three sidecars found, and one success, one skip and two failures adding
    // up to the four media.
    EXPECT_TRUE(reply.body.starts_with(
        R"({"operation":"import","summary":{"directories":1,"media_candidates":4,"sidecars_found":3,)"
        R"("sidecars_succeeded":1,"sidecars_skipped":1,"sidecars_failed":2,"tags_parsed":2,"tags_added":2,)"
        R"("sidecars_written":0,"sidecars_removed":0},"results":[{"sidecar_path":)"))
        << reply.body;
    auto imported = json::parse(reply.body);
    std::vector<std::string> order;
    for (const auto& r : imported["results"])
        order.push_back(fs::path(r["sidecar_path"].get<std::string>()).filename());
    // Failures come first, then skipped groups, then successes, with names in order among the
    // failures.
    EXPECT_EQ(order, (std::vector<std::string>{"c.txt", "d.txt", "b.txt", "a.txt"}));
    auto first = imported["results"][0];
    EXPECT_EQ(first["status"], "failed_read");
    EXPECT_TRUE(first["error"].get<std::string>().starts_with("Could not open sidecar safely: "));
    EXPECT_EQ(result_for(imported, "d.txt")["error"], "Tags may not contain control characters");
    const auto ok = result_for(imported, "a.txt");
    EXPECT_EQ(ok["error"], nullptr);
    EXPECT_EQ(ok["targets"], json::parse(fmt::format(
                                 R"([{{"library_id":"primary","directory_id":{},"image_id":{},"media_path":"{}"}}])",
                                 directory, a, (media / "a.jpg").string())));
    // The file says "Cat" and the tag is stored as "cat", so names are lowercased on import.
    EXPECT_EQ(query_count(library(), 0, "SELECT post_count FROM tags WHERE name = 'cat'"), 1);
    EXPECT_EQ(query_count(library(), directory, "SELECT COUNT(*) FROM image_tags WHERE is_manual = 1"), 2);

    // Without overwrite the user's sidecars stay byte for byte; an image without tags gets an
    // empty one; the symlink is refused and what it points to is untouched.
    auto exported = run("export", selection());
    EXPECT_EQ(result_for(exported, "a.txt")["status"], "skipped_exists");
    EXPECT_EQ(read_file(media / "a.txt"), "Cat, dog\n");
    EXPECT_EQ(result_for(exported, "b.txt")["status"], "exported");
    EXPECT_TRUE(fs::exists(media / "b.txt"));
    EXPECT_EQ(fs::file_size(media / "b.txt"), 0u);
    EXPECT_EQ(result_for(exported, "c.txt")["error"], "Sidecar must be a regular non-symlink file");
    EXPECT_EQ(read_file(root / "outside.txt"), "outside\n");
    // Only b.txt is written: a.txt and d.txt already exist, and c.txt is refused.
    EXPECT_EQ(exported["summary"]["sidecars_written"], 1);

    auto replaced = run("export", json{{"directories", selection()["directories"]}, {"overwrite", true}});
    EXPECT_EQ(result_for(replaced, "a.txt")["status"], "exported");
    EXPECT_EQ(result_for(replaced, "a.txt")["tags_parsed"], 2);
    // The content now comes from the database, which is why the capital letter of the original
    // file is gone.
    EXPECT_EQ(read_file(media / "a.txt"), "cat, dog\n");

    // With the symlink and d.txt removed, a.txt and the empty b.txt are the sidecars left to
    // absorb.
    fs::remove(media / "c.txt");
    fs::remove(media / "d.txt");
    auto absorbed = run("absorb", selection());
    EXPECT_EQ(result_for(absorbed, "a.txt")["status"], "absorbed");
    // The import already linked both tags to this image, so absorbing adds none and still removes
    // the file.
    EXPECT_EQ(result_for(absorbed, "a.txt")["tags_added"], 0);
    EXPECT_EQ(absorbed["summary"]["sidecars_removed"], 2);
    EXPECT_FALSE(fs::exists(media / "a.txt"));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(media)) left.push_back(entry.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}));
}

TEST_F(Wd14Routes, SidecarTagsWithSpacesAreFoundHoweverTheirNameIsWritten) {
    install_addon();
    add_media(library(), directory, media / "a.jpg");
    write_file(media / "a.txt", "Blue Eyes, long hair\n");
    run("import", selection());
    // Case does not matter in a lookup, and an underscore stands for a space, so all three
    // spellings reach the one stored tag.
    for (const auto* path : {"/api/tags/blue%20eyes", "/api/tags/blue_eyes", "/api/tags/Blue%20Eyes"}) {
        auto tag = http_get(server.port(), path);
        EXPECT_EQ(tag.status, 200u) << path << ": " << tag.body;
    }
    // The second query asks for two tags separated by a comma, each spelled its own way, and still
    // finds the one image that has both.
    for (const auto* path : {"/api/images?tags=Blue%20Eyes", "/api/images?tags=blue_eyes,long%20hair"}) {
        auto list = http_get(server.port(), path);
        ASSERT_EQ(list.status, 200u) << list.body;
        EXPECT_EQ(json::parse(list.body)["total"], 1) << path;
    }
}

TEST_F(Wd14Routes, MediaSharingASidecarMustAgreeOnTheirTags) {
    install_addon();
    const auto jpg = add_media(library(), directory, media / "photo.jpg");
    const auto png = add_media(library(), directory, media / "photo.png");
    tag_image(jpg, "x");
    tag_image(png, "y");
    auto twice = selection();
    // The same directory is selected twice. It counts once in the summary and gives one result, so
    // its media are not grouped a second time.
    twice["directories"].push_back(twice["directories"][0]);
    auto conflict = run("export", twice);
    EXPECT_EQ(conflict["summary"]["directories"], 1);
    ASSERT_EQ(conflict["results"].size(), 1u);
    // photo.jpg and photo.png both map to photo.txt. One has only x and the other only y, so no
    // single file would be right for both and nothing is written.
    EXPECT_EQ(conflict["results"][0]["status"], "conflicting_media_stem");
    EXPECT_EQ(conflict["results"][0]["error"], "Media sharing this sidecar stem have different tag sets");
    EXPECT_FALSE(fs::exists(media / "photo.txt"));

    // Each image now has both tags, linked in opposite order. The export compares them as sets and
    // writes the names sorted.
    tag_image(jpg, "y");
    tag_image(png, "x");
    auto agreed = run("export", selection());
    EXPECT_EQ(agreed["results"][0]["status"], "exported");
    EXPECT_EQ(agreed["results"][0]["targets"].size(), 2u);
    EXPECT_EQ(read_file(media / "photo.txt"), "x, y\n");
}

// Ten thousand sidecars over ten directories are the import benchmark's load (bench_wd14_import);
// here a tenth of it, so the sanitizer build stays well inside the test's time limit.
TEST_F(Wd14Routes, SidecarsOverTenDirectoriesImportInOneRun) {
    install_addon();
    json directories = json::array({{{"library_id", "primary"}, {"directory_id", directory}}});
    std::vector<std::pair<std::int64_t, fs::path>> folders{{directory, media}};
    for (int d = 1; d < 10; ++d) {
        const auto folder = root / fmt::format("m{}", d);
        const auto id = add_watched_directory(library(), folder);
        folders.emplace_back(id, folder);
        directories.push_back({{"library_id", "primary"}, {"directory_id", id}});
    }
    for (const auto& [id, folder] : folders) {
        // Each directory has its own database, so the ids 1 to 100 can repeat in all ten. The
        // directory id in front keeps the hashes apart, as in '3-17', and the paths match the
        // files written below.
        exec_sql(library(), id,
                 fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
                             "INSERT INTO images (id, filename, file_hash) SELECT i, 'f', '{0}-' || i FROM n;"
                             "INSERT INTO image_files (image_id, original_path) SELECT id, '{1}/' || id || '.jpg' "
                             "FROM images",
                             id, folder.string()));
        for (int i = 1; i <= 100; ++i) {
            write_file(folder / fmt::format("{}.jpg", i), "m");
            // The remainder gives 50 tag names, each used twice in a folder: tag_7 comes from
            // files 7 and 57. Over ten folders that makes the 20 expected below.
            write_file(folder / fmt::format("{}.txt", i), fmt::format("shared, tag_{}\n", i % 50));
        }
    }
    auto report = run("import", json{{"directories", directories}});
    EXPECT_EQ(report["summary"]["media_candidates"], 1'000);
    EXPECT_EQ(report["summary"]["sidecars_succeeded"], 1'000);
    // Every sidecar adds two links, the shared tag and its numbered one, so 1,000 files give
    // 2,000.
    EXPECT_EQ(report["summary"]["tags_added"], 2'000);
    EXPECT_EQ(query_count(library(), 0, "SELECT post_count FROM tags WHERE name = 'shared'"), 1'000);
    EXPECT_EQ(query_count(library(), 0, "SELECT post_count FROM tags WHERE name = 'tag_7'"), 20);
    // tagged_count counts images and not links, so two tags on an image still add one.
    EXPECT_EQ(query_count(library(), 0, "SELECT SUM(tagged_count) FROM watch_directories"), 1'000);
}

}  // namespace
}  // namespace mirrowdale::testing
