#pragma once
// A primary library with watched directories of real media for the single-image route tests:
// pictures and clips made with ffmpeg's built-in sources, imported by the real importer, and the
// directory databases read and changed through connections of the test's own.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "services/import/importer.hpp"
#include "services/media_fixtures.hpp"
#include "state/app_state.hpp"
#include "support/files.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::testing {

// One still picture from a lavfi source; the extension picks the encoder.
inline void make_picture(const std::filesystem::path& out, const std::string& source = "testsrc=size=320x240") {
    std::string cmd = fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i '{}' -frames:v 1 '{}' </dev/null", source,
                                  out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

class MediaLibrary {
public:
    explicit MediaLibrary(state::AppState state) : state_(std::move(state)) {}

    const db::Library& library() const { return *state_->libraries->primary(); }
    const std::filesystem::path& media() const { return media_.path(); }

    // A watched folder below the media folder with its row and database; answers its id.
    std::int64_t add_directory(const std::string& name, bool lan_visible = true) {
        auto folder = media_.path() / name;
        std::filesystem::create_directories(folder);
        auto conn = library().pool.get();
        EXPECT_TRUE(conn) << conn.error();
        auto st = conn->get().prepare("INSERT INTO watch_directories (path, name, lan_visible) VALUES (?1, ?2, ?3)");
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->bind(1, folder.string()));
        EXPECT_TRUE(st->bind(2, std::string_view(name)));
        EXPECT_TRUE(st->bind(3, lan_visible ? 1 : 0));
        EXPECT_TRUE(st->run());
        auto id = conn->get().last_insert_rowid();
        auto pool = db::get_directory_db(library().directory_dbs, id);
        EXPECT_TRUE(pool) << pool.error();
        return id;
    }

    std::filesystem::path folder(const std::string& name) const { return media_.path() / name; }

    // Imports the file fully (hashes, thumbnail); answers the image id.
    std::int64_t import(const std::filesystem::path& file, std::int64_t directory_id) {
        services::ImportContext context{*state_->events};
        auto outcome = services::import_file(context, library(), file.string(), directory_id, false);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error());
        if (!outcome) return -1;
        EXPECT_TRUE(outcome->image_id) << outcome->message.value_or("");
        return outcome->image_id.value_or(-1);
    }

    db::Connection& dir_db(std::int64_t directory_id) {
        auto& slot = connections_[directory_id];
        if (!slot) {
            auto conn = db::Connection::open(library().directory_dbs.directories_folder() /
                                             fmt::format("{}.db", directory_id));
            EXPECT_TRUE(conn) << conn.error();
            slot = std::make_unique<db::Connection>(std::move(*conn));
            (void)slot->exec("PRAGMA busy_timeout = 5000");
        }
        return *slot;
    }
    void exec(std::int64_t directory_id, const std::string& sql) {
        auto done = dir_db(directory_id).exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
    std::int64_t integer(std::int64_t directory_id, const std::string& sql) {
        auto v = dir_db(directory_id).query_int64(sql);
        EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error());
        return v.value_or(-1);
    }
    std::string text(std::int64_t directory_id, const std::string& sql) {
        auto v = dir_db(directory_id).query_text(sql);
        EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error());
        return v.value_or("");
    }
    std::string hash_of(std::int64_t directory_id, std::int64_t image_id) {
        return text(directory_id, fmt::format("SELECT file_hash FROM images WHERE id = {}", image_id));
    }
    std::filesystem::path thumbnail(const std::string& hash) const { return services::thumbnail_path(library(), hash); }

    // "?directory_id=..&library_id=primary" and, when given, "&file_hash=..".
    static std::string query(std::int64_t directory_id, const std::string& hash = "") {
        auto q = fmt::format("?directory_id={}&library_id=primary", directory_id);
        if (!hash.empty()) q += "&file_hash=" + hash;
        return q;
    }

private:
    state::AppState state_;
    TempDir media_{"mirrowdale-media"};
    std::map<std::int64_t, std::unique_ptr<db::Connection>> connections_;
};

// Puts a view in the place of `table` (renamed `stored_<table>`) whose `column` holds malformed
// JSON on the rows `where` picks: a statement that reads the column there fails part-way, after
// the rows before them.
inline void fail_reading(db::Connection& connection, const std::string& table, const std::string& column,
                         const std::string& where) {
    auto columns = connection.query_text(fmt::format(
        "SELECT group_concat(CASE WHEN name = '{1}' THEN 'CASE WHEN {2} THEN json(''x'') ELSE {1} END AS {1}' ELSE "
        "name END, ', ') FROM pragma_table_info('{0}')",
        table, column, where));
    ASSERT_TRUE(columns) << columns.error();
    for (auto sql : {fmt::format("ALTER TABLE {0} RENAME TO stored_{0}", table),
                     fmt::format("CREATE VIEW {0} AS SELECT {1} FROM stored_{0}", table, *columns)}) {
        auto done = connection.exec(sql);
        ASSERT_TRUE(done) << sql << ": " << done.error();
    }
}

inline nlohmann::json reply_json(const HttpReply& reply) {
    auto parsed = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << reply.body;
    return parsed;
}

inline std::string detail_of(const HttpReply& reply) {
    auto j = reply_json(reply);
    return j.is_object() && j.contains("detail") ? j["detail"].get<std::string>() : std::string();
}

}  // namespace mirrowdale::testing
