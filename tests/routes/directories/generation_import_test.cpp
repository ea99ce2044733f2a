// Generated pictures in a watched folder, through the stand-alone test server: a PNG that carries
// an image generator's parameters has its prompt read by the import itself, whether the first
// scan or the watcher finds it, and a plain PNG gets no such reading queued.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "routes/directories/import_support.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::routes::directories {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A small PNG; with `prompt`, it carries the "parameters" text chunk an image generator writes.
bool picture(const fs::path& out, const std::string& colour, const std::string& prompt = {}) {
    const fs::path staging = out.parent_path().parent_path() / ("." + out.filename().string());
    std::string set;
    if (!prompt.empty())
        set =
            fmt::format("-set parameters '{}\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, Seed: 7'", prompt);
    auto command = fmt::format("convert -size 64x48 xc:{} {} 'PNG:{}' && mv '{}' '{}'", colour, set, staging.string(),
                               staging.string(), out.string());
    return std::system(command.c_str()) == 0;
}

std::string prompt_of(const fs::path& directory_db, const std::string& name) {
    auto connection = db::Connection::open(directory_db);
    if (!connection) return {};
    auto statement = connection->prepare(
        fmt::format("SELECT COALESCE(prompt, '') FROM images WHERE original_filename = '{}'", name));
    if (!statement) return {};
    auto row = statement->step();
    return row && *row ? statement->column_string(0) : std::string();
}

TEST(GenerationImport, PromptsOfNewGeneratedPicturesAreReadWithoutARequest) {
    testing::TempDir root("mirrowdale-generated"), data("mirrowdale-data");
    const fs::path media = root.path() / "media";
    fs::create_directories(media);
    ASSERT_TRUE(picture(media / "dream.png", "teal", "a lighthouse at dawn"));
    ASSERT_TRUE(picture(media / "plain.png", "orange"));
    testing::ServerProcess server(data.path());
    auto added = add_directory(server.port(), media);
    ASSERT_EQ(added.status, 200u) << added.body;

    const fs::path directory_db = data.path() / "directories" / "1.db";
    EXPECT_TRUE(eventually([&] { return prompt_of(directory_db, "dream.png") == "a lighthouse at dawn"; }))
        << server.output();
    // Only the picture with parameters was queued for a reading.
    EXPECT_EQ(query_int(data.path() / "library.db",
                        "SELECT COUNT(*) FROM task_queue WHERE task_type = 'extract_metadata' AND "
                        "json_extract(payload, '$.image_path') LIKE '%plain.png'"),
              0);

    // One the watcher finds later is read as well.
    ASSERT_TRUE(picture(media / "later.png", "purple", "a castle in fog"));
    EXPECT_TRUE(eventually([&] { return prompt_of(directory_db, "later.png") == "a castle in fog"; }))
        << server.output();
}

}  // namespace
}  // namespace mirrowdale::routes::directories
