// Files that are no media at all in a watched folder, end to end through the stand-alone test
// server: an empty file and a file cut short of every supported kind, and text named .jpg. The
// server stays up; an empty file and the text are not recorded at all (their content starts as no
// media does), each cut file ends as an error (its thumbnail answered as missing at once, the
// directory counting it as unavailable), a second request does not decode it again, and a server
// started again on the same data does not fall over them either.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "routes/directories/import_support.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::json;

void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

// The broken files, and how many distinct contents the recorded ones hold: a cut .jpg and .jpeg
// (or .tif and .tiff) hold the same bytes. Empty files and the text are refused.
struct Damaged {
    std::vector<std::string> names;
    std::size_t contents = 0;
    std::size_t refused = 0;
};

Damaged make_damaged(const fs::path& folder, const fs::path& scratch) {
    const std::string still = "-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1";
    const std::pair<std::string, std::string> kinds[] = {
        {"png", still},
        {"jpg", still},
        {"jpeg", still},
        {"webp", still + " -c:v libwebp"},
        {"tif", still},
        {"tiff", still},
        {"gif", still},
        {"bmp", still},
        {"mp4", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt yuv420p"},
        {"webm", "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -b:v 100k"},
    };
    Damaged out;
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& [ext, args] : kinds) {
        const auto whole = scratch / fmt::format("whole.{}", ext);
        EXPECT_TRUE(ffmpeg(args, whole)) << ext;
        // Cut inside its header: the signature is right, the rest is not there.
        files.emplace_back(fmt::format("cut.{}", ext), testing::read_file(whole).substr(0, 24));
        files.emplace_back(fmt::format("empty.{}", ext), "");
    }
    files.emplace_back("notes.jpg", "This is a shopping list, not a photograph.\n");
    std::set<std::string> contents;
    for (const auto& [name, bytes] : files) {
        write_bytes(folder / name, bytes);
        out.names.push_back(name);
        if (bytes.empty() || name == "notes.jpg") {
            ++out.refused;
        } else {
            contents.insert(bytes);
        }
    }
    out.contents = contents.size();
    return out;
}

bool imports_settled(const fs::path& library_db) {
    return query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')") == 0 &&
           query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE task_type = 'complete_directory_imports'") >= 1;
}

std::vector<std::int64_t> image_ids(const fs::path& directory_db) {
    std::vector<std::int64_t> ids;
    auto connection = db::Connection::open(directory_db);
    if (!connection) return ids;
    auto statement = connection->prepare("SELECT id FROM images ORDER BY id");
    if (!statement) return ids;
    while (statement->step().value_or(false)) ids.push_back(statement->column_int64(0));
    return ids;
}

TEST(DamagedMedia, EmptyAndCutShortFilesOfEveryKindAreErrorsAndNothingCrashes) {
    testing::TempDir media("mirrowdale-media"), data("mirrowdale-data"), scratch("mirrowdale-scratch");
    auto damaged = make_damaged(media.path(), scratch.path());
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 1", media.path() / "good.png"));
    // Left out before any import: a format the library does not read and a multi-dot name are
    // named; a hidden file and a file of no media kind are not.
    write_bytes(media.path() / "drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    fs::copy_file(media.path() / "good.png", media.path() / "holiday.v2.png");
    fs::copy_file(media.path() / "good.png", media.path() / ".hidden.png");
    write_bytes(media.path() / "notes.txt", "shopping list");
    const fs::path library_db = data.path() / "library.db";
    const fs::path directory_db = data.path() / "directories" / "1.db";
    {
        testing::ServerProcess server(data.path());
        ASSERT_EQ(add_directory(server.port(), media.path()).status, 200u);
        ASSERT_TRUE(eventually([&] { return imports_settled(library_db); })) << server.output();
        const auto list = testing::http_get(server.port(), "/api/directories");
        ASSERT_EQ(list.status, 200u) << "the server went down\n" << server.output();
        const auto listed = json::parse(list.body)["directories"][0];
        EXPECT_EQ(listed["unavailable_count"], damaged.contents) << list.body;

        // The directory names the files it cannot show and those its scan did not import, with why.
        ASSERT_EQ(listed["unavailable_files"].size(), damaged.contents) << listed;
        for (const auto& file : listed["unavailable_files"]) {
            EXPECT_TRUE(fs::path(file["path"].get<std::string>()).filename().string().starts_with("cut.")) << file;
            EXPECT_FALSE(file["reason"].get<std::string>().empty()) << file;
        }
        EXPECT_EQ(listed["skipped_count"], damaged.refused + 2) << listed;
        std::map<std::string, std::string> skipped;
        for (const auto& file : listed["skipped_files"])
            skipped[fs::path(file["path"].get<std::string>()).filename().string()] = file["reason"];
        EXPECT_EQ(skipped.size(), damaged.refused + 2) << listed;
        EXPECT_EQ(skipped["empty.png"], "The file is empty");
        EXPECT_TRUE(skipped["notes.jpg"].starts_with("The content is not a picture or video")) << skipped["notes.jpg"];
        EXPECT_EQ(skipped["drawing.svg"], "svg files are not a format the library imports");
        EXPECT_EQ(skipped["holiday.v2.png"], "Names with more than one dot are left out of scans");
        EXPECT_FALSE(skipped.contains(".hidden.png"));
        EXPECT_EQ(json::parse(testing::http_get(server.port(), "/api/directories/1").body)["skipped_files"],
                  listed["skipped_files"]);
        EXPECT_EQ(query_int(library_db, "SELECT COUNT(*) FROM task_queue WHERE status <> 'completed'"), 0);

        // Every broken file is an error with its reason in the log, once.
        const auto output = server.output();
        EXPECT_EQ(output.find("Bail out!"), std::string::npos) << output;
        EXPECT_EQ(occurrences(output, "[Importer] Not importing "), damaged.refused) << output;
        EXPECT_EQ(occurrences(output, "[Thumbnail] Cannot make a thumbnail of "), damaged.contents) << output;

        // Asked for their thumbnails, twice: answered as missing without another decode.
        std::size_t missing = 0;
        for (int round = 0; round < 2; ++round) {
            missing = 0;
            for (auto id : image_ids(directory_db)) {
                auto reply = testing::http_get(
                    server.port(), fmt::format("/api/images/{}/thumbnail?directory_id=1&library_id=primary", id));
                if (reply.status == 404) {
                    ++missing;
                    EXPECT_EQ(json::parse(reply.body)["detail"], "Thumbnail not found");
                } else {
                    EXPECT_EQ(reply.status, 200u) << reply.body;
                }
            }
        }
        EXPECT_EQ(missing, damaged.contents);
        EXPECT_EQ(occurrences(server.output(), "[Thumbnail] Cannot make a thumbnail of "), damaged.contents);
        server.kill();
    }
    // A start over the same data and files, with a new scan of the folder, stays up too.
    testing::ServerProcess again(data.path());
    EXPECT_TRUE(eventually([&] {
        return query_int(library_db,
                         "SELECT COUNT(*) FROM task_queue WHERE task_type = 'scan_directory' AND "
                         "status = 'completed'") >= 2 &&
               imports_settled(library_db);
    })) << again.output();
    EXPECT_EQ(testing::http_get(again.port(), "/api/directories").status, 200u) << again.output();
    EXPECT_EQ(query_int(directory_db, "SELECT COUNT(*) FROM images"), static_cast<std::int64_t>(damaged.contents + 1));
}

}  // namespace
}  // namespace mirrowdale::routes::directories
