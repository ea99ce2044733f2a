// Choosing the ComfyUI prompt nodes of a directory and reading its files again, over real
// sockets: node discovery over real PNG files made by ImageMagick with the graph in a text chunk,
// the queueing of one extraction per existing file, and — in the stand-alone server, whose
// workers run the tasks — prompts that appear once the nodes are chosen, while a file that cannot
// be read keeps what its row held and its task says why.

#include <cstdlib>
#include <thread>

#include "db/connection.hpp"
#include "routes/directories/care_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/server_process.hpp"

namespace mirrowdale::routes::directories {
namespace {

using namespace std::chrono_literals;

// The CRC-32 that PNG uses, bit by bit: it starts with all ones, works from the lowest bit up and
// is inverted at the end. A wrong value would make the inserted chunks invalid for a reader that
// checks them.
std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // 0 - (c & 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial
        // is applied only for a set bit and no branch is needed.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// PNG stores its lengths and checksums with the highest byte first: 258 becomes the bytes 0, 0, 1,
// 2, whatever the byte order of the machine.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// A real picture by ImageMagick (its colour makes its content unique) carrying `texts` as tEXt
// chunks, uncompressed, as ComfyUI writes its graphs.
void generated_png(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& texts, int shade = 0) {
    // The folder has to exist first, since convert writes its temporary picture into it and does
    // not create it.
    fs::create_directories(path.parent_path());
    const auto base = path.parent_path() / ".base.png";
    // Each shade gives another colour, for example 1 gives rgb(1,81,199), so pictures made with
    // different shades differ in content and hash. The png24 prefix fixes the pixel format.
    const auto command = fmt::format("convert -size 16x12 'xc:rgb({},{},{})' 'png24:{}'", shade % 256, 80 + shade % 100,
                                     200 - shade % 150, base.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(base, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    fs::remove(base);
    // The search finds the type of the closing chunk, whose 4-byte length stands just before it.
    // Inserting at iend - 4 therefore puts the new chunks ahead of the whole closing chunk and
    // does not split it.
    const auto iend = bytes.rfind("IEND");
    ASSERT_NE(iend, std::string::npos);
    std::string chunks;
    for (const auto& [keyword, text] : texts) {
        // A chunk is length, type, data, checksum. The body here already begins with the 4-byte
        // type, which the checksum covers but the length does not. The keyword "prompt" with a
        // text of 10 bytes gives a body of 4 + 6 + 1 + 10 = 21 and a length of 17.
        const std::string body = "tEXt" + keyword + '\0' + text;
        chunks += be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(crc32(body));
    }
    bytes.insert(iend - 4, chunks);
    write(path, bytes);
}

std::vector<std::pair<std::string, std::string>> graph(const json& nodes) { return {{"prompt", nodes.dump()}}; }

// The has_text flag follows from the text: null means the node offers none, and its field is then
// null as well.
json candidate(std::string id, std::string type, json field, json text) {
    return {
        {"node_id", id}, {"node_type", type}, {"has_text", !text.is_null()}, {"field", field}, {"sample_text", text}};
}

// One folder holds a graph for each way a node can offer text or fail to. The checks go from the
// list of nodes to which files are looked at, how far the walk goes, and the refusals.
TEST_F(DirectoryCareTest, ComfyUINodeDiscovery) {
    const auto root = media.path() / "gen";
    // The two texts lie on either side of the limit of 200: one byte over is cut and marked,
    // exactly 200 is left alone.
    const std::string long_text(201, 'x');
    const std::string exact_text(200, 'y');
    // Node 9 has text to be trimmed. The text of node 10 is a link to another node, so clip_l is
    // used instead. The text of node 3 is only blanks and counts as none. Node 4 is not even an
    // object and node 5 has no class_type; both are listed as "Unknown".
    generated_png(root / "a.png",
                  graph({{"9", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "  a castle at dawn  "}}}}},
                         {"10",
                          {{"class_type", "CLIPTextEncode"},
                           {"inputs", {{"text", json::array({"4", 1})}, {"clip_l", "  misty hills "}}}}},
                         {"3", {{"class_type", "KSampler"}, {"inputs", {{"seed", 5}, {"text", "   "}}}}},
                         {"4", 7},
                         {"5", {{"inputs", {{"text", long_text}}}}}}),
                  1);
    // The extension counts in any case and the subfolder is searched. Node 9 appears here a second
    // time, and the empty class_type of node 2 is kept as it is, not turned into "Unknown".
    generated_png(root / "sub" / "IMAGE.PNG",
                  graph({{"9", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "a castle at dawn"}}}}},
                         {"2", {{"class_type", ""}, {"inputs", {{"string", exact_text}}}}}}),
                  2);
    generated_png(root / "params.png", {{"parameters", "a cat\nSteps: 20"}}, 3);
    // For std::filesystem a name that is only ".png" has no extension, so this file is not a
    // sample and its node 77 must not appear in the list.
    generated_png(root / "sub" / ".png", graph({{"77", {{"inputs", {{"text", "hidden"}}}}}}), 4);
    write(root / "photo.jpg", "not a png");
    auto id = add_directory(root);
    // The two lists are stored in different notations, one separated by commas with an empty entry
    // and one as a JSON array. Both must come out as clean lists in current_config.
    ASSERT_EQ(send("PATCH", fmt::format("/api/directories/{}/comfyui-config", id),
                   json{{"comfyui_prompt_node_ids", " 9, ,10 "}, {"comfyui_negative_node_ids", R"(["6","7"])"}})
                  .status,
              200u);

    auto reply = send("GET", fmt::format("/api/directories/{}/comfyui-nodes", id));
    ASSERT_EQ(reply.status, 200u) << reply.text;
    // The three samples are a.png, IMAGE.PNG and params.png. The last has no graph but is still a
    // PNG that was looked at; photo.jpg and ".png" are not counted.
    EXPECT_EQ(reply.body["samples_scanned"], 3);
    EXPECT_EQ(reply.body["current_config"],
              json({{"comfyui_prompt_node_ids", {"9", "10"}}, {"comfyui_negative_node_ids", {"6", "7"}}}));
    // Text first, each group by id as text (10 before 2 before 9); the 201-byte text cut to 200
    // and "...", the 200-byte one whole; a node seen in both graphs listed once.
    EXPECT_EQ(reply.body["nodes"],
              json::array({candidate("10", "CLIPTextEncode", "clip_l", "misty hills"),
                           candidate("2", "", "string", exact_text),
                           candidate("5", "Unknown", "text", std::string(200, 'x') + "..."),
                           candidate("9", "CLIPTextEncode", "text", "a castle at dawn"),
                           candidate("3", "KSampler", nullptr, nullptr), candidate("4", "Unknown", nullptr, nullptr)}));

    // A folder that is not recursive looks at its own entries only; a link back to the folder
    // itself ends the walk instead of looping.
    const auto flat = media.path() / "flat";
    // The only picture lies one level down, so the number of samples tells whether subfolders were
    // searched: 1 when recursive, 0 when not. Following the link would count it more than once or
    // never end.
    generated_png(flat / "deeper" / "x.png", graph({{"1", {{"inputs", {{"text", "deep"}}}}}}), 5);
    fs::create_directory_symlink(flat, flat / "loop");
    auto flat_id = add_directory(flat);
    const auto flat_nodes = fmt::format("/api/directories/{}/comfyui-nodes", flat_id);
    EXPECT_EQ(send("GET", flat_nodes).body["samples_scanned"], 1);
    ASSERT_EQ(send("PATCH", fmt::format("/api/directories/{}", flat_id), json{{"recursive", false}}).status, 200u);
    EXPECT_EQ(send("GET", flat_nodes).body,
              json({{"current_config",
                     {{"comfyui_negative_node_ids", json::array()}, {"comfyui_prompt_node_ids", json::array()}}},
                    {"nodes", json::array()},
                    {"samples_scanned", 0}}));

    // The directory keeps its row while its folder is gone. That is a 400 about the path,
    // different from the 404 for a directory that has no row.
    fs::remove_all(flat);
    struct Case {
        std::string target;
        unsigned status;
        json answer;
    };
    const Case refusals[] = {
        {flat_nodes, 400, detail("Directory path does not exist")},
        {"/api/directories/99/comfyui-nodes", 404, detail("Directory not found")},
        {fmt::format("/api/directories/{}/comfyui-nodes?library_id=Primary", id), 404,
         detail("Library 'Primary' not found or not mounted")},
    };
    for (const auto& c : refusals) {
        auto r = send("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.body, c.answer) << c.target;
    }
}

// Images are queued, not file records, and only those with a file marked as existing. A task that
// still waits for an image keeps a second one from being queued.
TEST_F(DirectoryCareTest, ReextractionQueuesOneTaskPerExistingFile) {
    const auto root = media.path() / "pics";
    auto id = add_directory(root);
    const auto target = fmt::format("/api/directories/{}/reextract-metadata", id);
    EXPECT_EQ(send("POST", target).body, json({{"directory_id", id},
                                               {"message", "Queued metadata extraction for 0 images"},
                                               {"queued", 0},
                                               {"total_images", 0}}));

    write(root / "a.png", "aaa");
    write(root / "twice.png", "ttt");
    const auto a = record(id, root / "a.png");
    record(id, root / "gone.png", "h-gone");
    const auto twice = record(id, root / "twice.png");
    // Whether a file exists is taken from the record, so gone.png is switched off in its row. The
    // second statement gives the image of twice.png another record, which a plain join would
    // return twice.
    ASSERT_TRUE(directory_db(id)->exec(
        fmt::format("UPDATE image_files SET file_exists = 0 WHERE original_path LIKE '%gone.png';"
                    "INSERT INTO image_files (image_id, original_path) VALUES ({}, '{}')",
                    twice, (root / "copy-of-twice.png").string())));

    // One image with two existing file records is queued once; a second request while the
    // first one's tasks wait queues nothing more.
    const json first{{"directory_id", id},
                     {"message", "Queued metadata extraction for 2 images"},
                     {"queued", 2},
                     {"total_images", 3}};
    EXPECT_EQ(send("POST", target).body, first);
    // The total stays 3, because it counts the directory's images and not the tasks; only the
    // queued number and the message change.
    auto again = first;
    again["queued"] = 0;
    again["message"] = "Queued metadata extraction for 0 images";
    EXPECT_EQ(send("POST", target).body, again);

    auto s =
        main_db()
            ->prepare(
                "SELECT payload, priority, status FROM task_queue WHERE task_type = 'extract_metadata' ORDER BY id")
            .value();
    std::vector<json> payloads;
    while (s.step().value()) {
        payloads.push_back(json::parse(s.column_string(0)));
        EXPECT_EQ(s.column_int64(1), 1);
        EXPECT_EQ(s.column_string(2), "pending");
    }
    ASSERT_EQ(payloads.size(), 2u);
    const auto uuid = library().uuid;
    // The two tasks may have been queued in either order, so the payload of a.png is picked by its
    // image id.
    EXPECT_EQ(
        payloads[0]["image_id"] == a ? payloads[0] : payloads[1],
        json({{"directory_id", id}, {"image_id", a}, {"image_path", (root / "a.png").string()}, {"library_id", uuid}}));

    // The primary library's own uuid selects it too; an unknown directory is refused before its
    // database is opened.
    EXPECT_EQ(send("POST", target + "?library_id=" + uuid).body["total_images"], 3);
    auto missing = send("POST", "/api/directories/99/reextract-metadata");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, detail("Directory not found"));
    EXPECT_FALSE(fs::exists(server.data_dir() / "directories" / "99.db"));
}

// Thousands of files go in a transaction at a time: each image once, in the selection's order, a
// second request queues none, and a batch that fails part-way leaves none of its rows behind.
TEST_F(DirectoryCareTest, ReextractionOfThousandsOfFilesQueuesWholeBatches) {
    // The files are never written to disk: queueing works from the records alone, which keeps a
    // test with 6000 images quick.
    const auto root = media.path() / "many";
    auto id = add_directory(root);
    constexpr int kFiles = 6000;  // a whole batch of 5,000 and part of a second
    // The database is new and the rows go in by ascending number, so image i gets id i. The
    // expected lists below rely on this.
    ASSERT_TRUE(directory_db(id)->exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO images (filename, file_hash) SELECT 'f' || i || '.png', 'h' || i FROM n;"
        "INSERT INTO image_files (image_id, original_path) SELECT id, '{1}/' || filename FROM images ORDER BY id",
        kFiles, root.string())));
    // The queue refuses one task of the second batch.
    ASSERT_TRUE(main_db()->exec(
        "CREATE TRIGGER refuse_one BEFORE INSERT ON task_queue WHEN json_extract(NEW.payload, '$.image_id') = 5500 "
        "BEGIN SELECT RAISE(ABORT, 'refused for the test'); END"));
    const auto target = fmt::format("/api/directories/{}/reextract-metadata", id);
    auto answer = [&](int queued) {
        return json{{"directory_id", id},
                    {"message", fmt::format("Queued metadata extraction for {} images", queued)},
                    {"queued", queued},
                    {"total_images", kFiles}};
    };
    // Read in the order of the task ids, so comparing with a counted list checks the order and
    // finds gaps and duplicates at once.
    auto queued_images = [&] {
        std::vector<std::int64_t> ids;
        auto s = main_db()
                     ->prepare(
                         "SELECT json_extract(payload, '$.image_id') FROM task_queue "
                         "WHERE task_type = 'extract_metadata' ORDER BY id")
                     .value();
        while (s.step().value()) ids.push_back(s.column_int64(0));
        return ids;
    };
    auto first_n = [](int n) {
        std::vector<std::int64_t> ids(n);
        for (int i = 0; i < n; ++i) ids[i] = i + 1;
        return ids;
    };

    // The capture has to be in place before the request whose warnings it is to collect.
    testing::LogCapture log;
    // Only committed tasks are counted in the answer: the first batch stays although the second
    // fails.
    EXPECT_EQ(send("POST", target).body, answer(5000));
    EXPECT_EQ(queued_images(), first_n(5000));
    const auto failures = log.tagged("[ReextractMetadata]");
    // There is one warning for every image of the lost batch, not just for the one refused. That
    // makes 1000, beginning with #5001.
    ASSERT_EQ(failures.size(), 1000u);
    EXPECT_EQ(failures.front().level, util::log::Level::Warn);
    EXPECT_EQ(failures.front().target, "mirrowdale_lib::routes::directories");
    // rfind with position 0 can match only at the very start, so this tests the beginning of the
    // message; the cause follows it.
    EXPECT_EQ(failures.front().message.rfind("[ReextractMetadata] Failed to enqueue task for image #5001: ", 0), 0u)
        << failures.front().message;
    EXPECT_NE(failures.back().message.find("refused for the test"), std::string::npos) << failures.back().message;

    // With the trigger gone the next request passes over the 5000 images already waiting and
    // queues just the missing 1000. The one after that finds every image waiting.
    ASSERT_TRUE(main_db()->exec("DROP TRIGGER refuse_one"));
    EXPECT_EQ(send("POST", target).body, answer(1000));
    EXPECT_EQ(send("POST", target).body, answer(0));
    EXPECT_EQ(queued_images(), first_n(kFiles));
}

// Reads a database that belongs to the server process, over a connection of its own. A failure
// gives -1, which no count can be, so a caller that polls goes on waiting and does not take an
// error for an answer.
std::int64_t scalar(const fs::path& database, const std::string& sql) {
    auto connection = db::Connection::open(database);
    if (!connection) return -1;
    auto value = connection->query_int64(sql);
    return value ? *value : -1;
}

// Each way of getting no text has its own marker, so a failed comparison shows whether the
// database, the row or the value was missing. A statement that cannot be prepared also gives "<no
// row>".
std::string text(const fs::path& database, const std::string& sql) {
    auto connection = db::Connection::open(database);
    if (!connection) return "<no database>";
    auto s = connection->prepare(sql);
    if (!s || !s->step().value_or(false)) return "<no row>";
    return s->column_is_null(0) ? "<null>" : s->column_string(0);
}

// Polls every 100 ms until the condition holds or the limit has passed. The last call after the
// deadline catches a condition that came true during the final sleep.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

testing::HttpReply call(std::uint16_t port, const std::string& method, const std::string& target, const json& body) {
    return testing::http_call(port,
                              testing::make_call(method, target, {{"content-type", "application/json"}}, body.dump()));
}

// The whole path through a separate server process: scan, choose the nodes, queue the extraction,
// wait for its workers, and read the results straight from the database files.
TEST(ComfyUIReextraction, ChosenNodesFillThePromptsAndAFailingFileKeepsItsRow) {
    testing::TempDir media("mirrowdale-comfy"), elsewhere("mirrowdale-comfy-out"), data("mirrowdale-data");
    // Nodes 6 and 7 have the same type, so the type alone cannot tell the prompt from the negative
    // one; that is what choosing the nodes decides. Node 3 supplies the seed, steps and sampler.
    const auto workflow = [](const std::string& positive) {
        return graph({{"6", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", positive}}}}},
                      {"7", {{"class_type", "CLIPTextEncode"}, {"inputs", {{"text", "blurry, low quality"}}}}},
                      {"3",
                       {{"class_type", "KSampler"},
                        {"inputs", {{"seed", 42}, {"steps", 20}, {"cfg", 7.5}, {"sampler_name", "euler"}}}}}});
    };
    generated_png(media.path() / "castle.png", workflow("a castle at dawn"), 10);
    generated_png(media.path() / "forest.png", workflow("a misty forest"), 20);
    const fs::path library_db = data.path() / "library.db", directory_db = data.path() / "directories" / "1.db";
    // Processing counts as unfinished too, since a task that a worker has taken has not written
    // its result yet. A failed read gives -1, which is not mistaken for 0.
    const auto unfinished = [&] {
        return scalar(library_db, "SELECT COUNT(*) FROM task_queue WHERE status IN ('pending', 'processing')");
    };

    testing::ServerProcess server(data.path());
    ASSERT_EQ(call(server.port(), "POST", "/api/directories", {{"path", media.path().string()}}).status, 200u);
    // Both conditions are needed: two images alone do not mean that their tasks have ended, and an
    // empty queue alone does not mean that both pictures were recorded.
    ASSERT_TRUE(eventually([&] {
        return scalar(directory_db, "SELECT COUNT(*) FROM images") == 2 && unfinished() == 0;
    })) << server.output();
    // Without chosen nodes the graph gives no prompt.
    EXPECT_EQ(text(directory_db,
                   "SELECT prompt FROM images i JOIN image_files f ON f.image_id = i.id WHERE f.original_path LIKE "
                   "'%/castle.png'"),
              "<null>");

    // Two records whose files fail: one cut short, one gone; each holds a prompt read earlier.
    const auto broken = elsewhere.path() / "broken.png", gone = elsewhere.path() / "gone.png";
    // Three bytes are less than the PNG signature, so the file exists but cannot be read as a
    // picture. The other one is never written at all.
    write(broken, "\x89PN");
    {
        // The queue is idle by now, and the block closes this connection before the server is
        // asked for more. last_insert_rowid() links each file record to the image inserted just
        // before it, so both must run on the same connection.
        auto c = db::Connection::open(directory_db);
        ASSERT_TRUE(c);
        for (const auto& [path, hash] : {std::pair{broken, "h-broken"}, std::pair{gone, "h-gone"}})
            ASSERT_TRUE(
                c->exec(fmt::format("INSERT INTO images (filename, file_hash, prompt) VALUES ('{}', '{}', "
                                    "'read before'); INSERT INTO image_files (image_id, original_path) VALUES "
                                    "(last_insert_rowid(), '{}')",
                                    path.filename().string(), hash, path.string())));
    }

    auto nodes = testing::http_get(server.port(), "/api/directories/1/comfyui-nodes");
    ASSERT_EQ(nodes.status, 200u);
    std::vector<std::string> ids;
    const auto listed = json::parse(nodes.body);
    for (const auto& node : listed["nodes"]) ids.push_back(node["node_id"]);
    // The nodes with text come first, by id, and the sampler without text follows, although 3
    // would sort before 6.
    EXPECT_EQ(ids, (std::vector<std::string>{"6", "7", "3"}));

    ASSERT_EQ(
        call(server.port(), "PATCH", "/api/directories/1/comfyui-config",
             {{"comfyui_prompt_node_ids", "6"}, {"comfyui_negative_node_ids", "7"}, {"metadata_format", "comfyui"}})
            .status,
        200u);
    auto queued = call(server.port(), "POST", "/api/directories/1/reextract-metadata", json::object());
    ASSERT_EQ(queued.status, 200u);
    // Four images: the two scanned pictures and the two records added by hand.
    EXPECT_EQ(json::parse(queued.body)["total_images"], 4);
    // The tasks are in the queue before the request is answered, so a count of 0 here means they
    // have ended, not that they have yet to be queued.
    ASSERT_TRUE(eventually([&] { return unfinished() == 0; })) << server.output();

    // In SQL joining with a NULL gives NULL, so if any one of the five values were missing the
    // result would be "<null>".
    EXPECT_EQ(text(directory_db,
                   "SELECT prompt || '|' || negative_prompt || '|' || seed || '|' || steps || '|' || sampler "
                   "FROM images i JOIN image_files f ON f.image_id = i.id WHERE f.original_path LIKE '%/castle.png'"),
              "a castle at dawn|blurry, low quality|42|20|euler");
    EXPECT_EQ(text(directory_db,
                   "SELECT prompt FROM images i JOIN image_files f ON f.image_id = i.id WHERE f.original_path LIKE "
                   "'%/forest.png'"),
              "a misty forest");
    // A failed extraction must not clear the row: the prompt stored before is still there.
    for (const auto* name : {"broken.png", "gone.png"})
        EXPECT_EQ(text(directory_db, fmt::format("SELECT prompt FROM images i JOIN image_files f ON f.image_id = i.id "
                                                 "WHERE f.original_path LIKE '%/{}'",
                                                 name)),
                  "read before")
            << name;
    // An unreadable file and one that has gone end their tasks quietly: nothing to retry.
    const auto outcome = [&](const fs::path& file) {
        // The newest task for the file comes first. COALESCE turns a missing error message into
        // empty text, so "completed:" means completed without an error.
        return text(library_db, fmt::format("SELECT status || ':' || COALESCE(error_message, '') FROM task_queue WHERE "
                                            "task_type = 'extract_metadata' AND json_extract(payload, '$.image_path') "
                                            "= '{}' ORDER BY id DESC",
                                            file.string()));
    };
    EXPECT_EQ(outcome(broken), "completed:");
    EXPECT_EQ(outcome(gone), "completed:");
}

}  // namespace
}  // namespace mirrowdale::routes::directories
