// The extract-metadata task over a real library: which row it writes, which columns it leaves,
// and how a directory's format and node-id settings steer it.

#include <fstream>

#include "db/directory_db.hpp"
#include "queue_fixture.hpp"
#include "services/task_queue/extract_metadata.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

// Hand-built PNGs carry the metadata under test: picture() writes one to the temporary folder,
// directory() registers a watch directory, and image_in() puts a row with known old values in that
// directory's own database. Each test then runs extract_metadata_task and compares seven columns
// through row(), so changed and untouched columns both show.
std::string png_with_text(std::string_view keyword, std::string_view value) {
    // Most significant byte first, as PNG stores its lengths: 20 becomes 00 00 00 14.
    auto be32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // The chunk length counts keyword, zero separator and text: "prompt" with a graph of 100 bytes
    // gives 6 + 1 + 100 = 107.
    const std::string data = std::string(keyword) + '\0' + std::string(value);
    // There is no IHDR chunk and both checksums are zero, so the tests rely on a reader that finds
    // text chunks without checking either.
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(static_cast<std::uint32_t>(data.size())) + "tEXt" + data +
           be32(0) + be32(0) + "IEND" + be32(0);
}

struct ExtractTest : QueueFixture {
    std::string picture(const std::string& name, std::string_view keyword, std::string_view value) {
        auto path = (tmp / name).string();
        std::ofstream(path, std::ios::binary) << png_with_text(keyword, value);
        return path;
    }
    std::int64_t directory(std::string format, std::optional<std::string> prompt_ids = std::nullopt) {
        // The path is the same on each call, so a test that needs a second directory clears away
        // the first one beforehand.
        db::execute_bound(sql(), "INSERT INTO watch_directories (path, metadata_format) VALUES (?1, ?2)",
                          (tmp / "dir").string(), format)
            .value();
        const auto id = sql().last_insert_rowid();
        if (prompt_ids)
            db::execute_bound(sql(), "UPDATE watch_directories SET comfyui_prompt_node_ids = ?1 WHERE id = ?2",
                              *prompt_ids, id)
                .value();
        return id;
    }
    db::PooledConnection image_in(std::int64_t dir, std::int64_t& image) {
        auto connection = db::get_directory_db(context.primary().directory_dbs, dir).value().get().value();
        // 'old' and 99 are markers: if they are still there after the task, it left those columns
        // alone.
        db::execute_bound(*connection,
                          "INSERT INTO images (filename, file_hash, model_name, steps) VALUES ('a', 'h', 'old', 99)")
            .value();
        image = connection->last_insert_rowid();
        return connection;
    }
    std::string row(db::Connection& c, std::int64_t image) {
        // quote() turns NULL into the word NULL, which keeps the whole || chain from becoming
        // NULL, and it puts text in quotes: a seed stored as text reads '12345', while steps reads
        // 20.
        auto s = c.prepare(
                      "SELECT quote(prompt) || '|' || quote(negative_prompt) || '|' || quote(model_name) || '|' || "
                      "quote(sampler) || '|' || quote(seed) || '|' || quote(steps) || '|' || quote(cfg_scale) "
                      "FROM images WHERE id = ?1")
                     .value();
        s.bind(1, image).value();
        EXPECT_TRUE(s.step().value());
        return s.column_string(0);
    }
};

TEST_F(ExtractTest, WritesTheFieldsFoundAndKeepsTheOthers) {
    const auto dir = directory("auto");
    std::int64_t image = 0;
    auto connection = image_in(dir, image);
    auto full =
        picture("full.png", "parameters",
                "a cat\nNegative prompt: ugly\nSteps: 20, Sampler: Euler a, CFG scale: 7.5, Seed: 12345, Model: dream");
    ASSERT_TRUE(extract_metadata_task(context.primary(), image, dir, full));
    EXPECT_EQ(row(*connection, image), "'a cat'|'ugly'|'dream'|'Euler a'|'12345'|20|7.5");

    // A later reading with fewer fields overwrites only those.
    ASSERT_TRUE(extract_metadata_task(context.primary(), image, dir, picture("bare.png", "parameters", "")));
    EXPECT_EQ(row(*connection, image), "''|'ugly'|'dream'|'Euler a'|'12345'|20|7.5");
}

TEST_F(ExtractTest, DirectorySettingsSteerTheReading) {
    mirrowdale::testing::LogCapture log;
    // Node 6 has no class_type and no link to the sampler, so nothing in the graph itself marks
    // its text as the prompt.
    const auto graph =
        R"({"6": {"inputs": {"text": "castle"}}, "3": {"class_type": "KSampler", "inputs": {"seed": 1}}})";
    const auto comfy = picture("comfy.png", "prompt", graph);

    const auto unmapped = directory("comfyui");
    std::int64_t image = 0;
    auto c1 = image_in(unmapped, image);
    ASSERT_TRUE(extract_metadata_task(context.primary(), image, unmapped, comfy));
    // The task succeeds but writes nothing: without a mapping even the graph's seed is left out.
    EXPECT_EQ(row(*c1, image), "NULL|NULL|'old'|NULL|NULL|99|NULL");
    EXPECT_EQ(log.count(fmt::format("[TaskQueue] Metadata config mismatch for image #{}: ComfyUI metadata found but no "
                                    "node mapping configured",
                                    image)),
              1u);

    std::filesystem::remove_all(tmp / "dir");
    db::execute_bound(sql(), "DELETE FROM watch_directories").value();
    const auto mapped = directory("auto", R"(["6", ""])");
    auto c2 = image_in(mapped, image);
    ASSERT_TRUE(extract_metadata_task(context.primary(), image, mapped, comfy));
    // With node 6 named, 'castle' is found and the sampler's seed is stored too. The graph holds
    // no model or steps, so 'old' and 99 stay.
    EXPECT_EQ(row(*c2, image), "'castle'|NULL|'old'|NULL|'1'|99|NULL");

    // Without a directory the library's own images table is written.
    db::execute_bound(sql(), "INSERT INTO images (filename, file_hash) VALUES ('m', 'hm')").value();
    const auto main_image = sql().last_insert_rowid();
    ASSERT_TRUE(extract_metadata_task(context.primary(), main_image, std::nullopt,
                                      picture("main.png", "parameters", "sky\nSteps: 4")));
    // This row was inserted without the markers, so columns the text does not mention stay NULL.
    EXPECT_EQ(row(sql(), main_image), "'sky'|NULL|NULL|NULL|NULL|4|NULL");
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
