#pragma once
// The fixture of the directory care tests: the real server on a loopback port, a media folder, and
// records written straight into a directory's real database beside real files, so each case
// starts from the state it describes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {

namespace fs = std::filesystem;
using util::json;

struct Reply {
    unsigned status;
    json body;
    std::string text;
};

inline json detail(const std::string& message) { return json{{"detail", message}}; }

inline void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class DirectoryCareTest : public ::testing::Test {
protected:
    Reply send(const std::string& method, const std::string& target, std::optional<json> body = {}) {
        testing::HeaderList headers;
        if (body) headers.emplace_back("content-type", "application/json");
        auto reply =
            testing::http_call(server.port(), testing::make_call(method, target, headers, body ? body->dump() : ""));
        auto parsed = util::parse_json(reply.body);
        return {reply.status, parsed ? *parsed : json(nullptr), reply.body};
    }

    // Adds the folder as a watched directory and answers its id.
    std::int64_t add_directory(const fs::path& folder) {
        fs::create_directories(folder);
        auto added = send("POST", "/api/directories", json{{"path", folder.string()}});
        EXPECT_EQ(added.status, 200u) << added.text;
        return added.body["id"].get<std::int64_t>();
    }

    const db::Library& library() { return *server.state()->libraries->primary(); }
    db::PooledConnection directory_db(std::int64_t id) { return library().directory_dbs.get(id).value().get().value(); }
    db::PooledConnection main_db() { return library().pool.get().value(); }

    // An image with one file record at `path`; its hash is the file's content hash when the file
    // exists, else `hash`.  Answers the image id.
    std::int64_t record(std::int64_t directory, const fs::path& path, std::string hash = "") {
        if (fs::exists(path)) hash = services::fast_file_hash(path).value();
        auto c = directory_db(directory);
        EXPECT_TRUE(c->exec(fmt::format("INSERT INTO images (filename, file_hash) VALUES ('{}', '{}')",
                                        path.filename().string(), hash)));
        auto image = c->query_int64("SELECT last_insert_rowid()").value();
        EXPECT_TRUE(c->exec(
            fmt::format("INSERT INTO image_files (image_id, original_path) VALUES ({}, '{}')", image, path.string())));
        return image;
    }

    std::vector<std::string> rows(std::int64_t directory, const std::string& sql) {
        auto c = directory_db(directory);
        auto s = c->prepare(sql).value();
        std::vector<std::string> out;
        while (s.step().value()) out.push_back(s.column_string(0));
        return out;
    }

    testing::TempDir media{"mirrowdale-care"};
    testing::RunningServer server;
};

}  // namespace mirrowdale::routes::directories
