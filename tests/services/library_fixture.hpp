#pragma once
// A real library in a temp folder with one watched directory, for the import and file-tracking
// tests: media made with ffmpeg's built-in sources, the directory database read through its own
// connection, and the library events collected from a subscription.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/media_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::services::fixtures {

// Writes one still picture with ffmpeg from a lavfi source (such as "testsrc=size=640x480");
// the output's extension picks the encoder. `extra` goes before the output name.
inline bool make_picture(const std::filesystem::path& out, const std::string& source, const std::string& extra = "") {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' -frames:v 1 " + extra + " '" +
                      out.string() + "' </dev/null";
    return std::system(cmd.c_str()) == 0;
}

struct Event {
    std::string type;
    nlohmann::json data;
};

class LibraryFixture : public ::testing::Test {
protected:
    void SetUp() override {
        media = tmp / "media";
        std::filesystem::create_directories(media);
        std::filesystem::create_directories(tmp / "lib");
        auto opened = db::open_library(tmp / "lib", "Test");
        ASSERT_TRUE(opened) << opened.error();
        library.emplace(std::move(*opened));
        auto conn = library->pool.get();
        ASSERT_TRUE(conn) << conn.error();
        auto st = conn->get().prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'media')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, media.string()));
        ASSERT_TRUE(st->run());
        directory_id = conn->get().last_insert_rowid();
    }

    // The directory database through a connection of the test's own.
    db::Connection& dir_db() {
        if (!dir_conn_) {
            auto pool = db::get_directory_db(library->directory_dbs, directory_id);
            EXPECT_TRUE(pool) << pool.error();
            auto conn = db::Connection::open(library->directory_dbs.directories_folder() /
                                             (std::to_string(directory_id) + ".db"));
            EXPECT_TRUE(conn) << conn.error();
            dir_conn_ = std::move(*conn);
            (void)dir_conn_.exec("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON");
        }
        return dir_conn_;
    }

    std::int64_t count(const std::string& sql) {
        auto n = dir_db().query_int64(sql);
        EXPECT_TRUE(n) << sql << ": " << n.error();
        return n.value_or(-1);
    }

    std::string text(const std::string& sql) {
        auto t = dir_db().query_text(sql);
        EXPECT_TRUE(t) << sql << ": " << t.error();
        return t.value_or("");
    }

    void exec(const std::string& sql) {
        auto done = dir_db().exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }

    // image_files becomes a view over its rows whose image_id fails to read ("malformed JSON") on
    // the row `row_id`, so a statement that scans past that row fails part-way; inserts and
    // deletes still reach the rows.
    void fail_reading_file_row(std::int64_t row_id) {
        exec("ALTER TABLE image_files RENAME TO stored_files");
        const auto columns = text(fmt::format(
            "SELECT group_concat(CASE name WHEN 'image_id' THEN 'CASE WHEN id = {} THEN json(''x'') ELSE image_id "
            "END AS image_id' ELSE name END, ', ') FROM pragma_table_info('stored_files')",
            row_id));
        exec(fmt::format("CREATE VIEW image_files AS SELECT {} FROM stored_files", columns));
        exec(
            "CREATE TRIGGER view_insert INSTEAD OF INSERT ON image_files BEGIN INSERT INTO stored_files "
            "(image_id, original_path, file_extension, file_exists, file_status) VALUES (NEW.image_id, "
            "NEW.original_path, NEW.file_extension, NEW.file_exists, NEW.file_status); END");
        exec(
            "CREATE TRIGGER view_delete INSTEAD OF DELETE ON image_files BEGIN DELETE FROM stored_files WHERE "
            "id = OLD.id; END");
    }

    std::int64_t image_count() {
        auto conn = library->pool.get();
        auto n = conn->get().query_int64("SELECT image_count FROM watch_directories WHERE id = " +
                                         std::to_string(directory_id));
        return n.value_or(-1);
    }

    std::filesystem::path thumbnail(const std::string& hash) const {
        return library->root / "thumbnails" / (hash.substr(0, 16) + ".webp");
    }

    // Every library event sent since the last call.
    std::vector<Event> events() {
        std::vector<Event> out;
        for (;;) {
            auto got = subscriber.try_receive();
            if (got.kind != util::Received::Kind::Frame) break;
            std::string frame = *got.frame;
            auto body = util::parse_json(frame.substr(6, frame.size() - 8));
            EXPECT_TRUE(body);
            out.push_back({(*body)["type"].get<std::string>(), (*body)["data"]});
        }
        return out;
    }

    mirrowdale::testing::TempDir tmp{"mirrowdale-ingest"};
    std::filesystem::path media;
    std::optional<db::Library> library;
    std::int64_t directory_id = 0;
    EventBus bus;
    util::Subscriber subscriber = bus.library_events.subscribe();

private:
    db::Connection dir_conn_;
};

}  // namespace mirrowdale::services::fixtures
