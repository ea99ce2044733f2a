#pragma once
// What the end-to-end import tests share: media made by ffmpeg, a folder added over HTTP, one
// number read from a database file, and waiting for the server's background work.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <sys/mount.h>

#include <fmt/format.h>

#include "db/connection.hpp"
#include "support/http_client.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::directories {

// Runs ffmpeg with `args` (its input options) writing `out`; whether it succeeded.
inline bool ffmpeg(const std::string& args, const std::filesystem::path& out) {
    auto command = fmt::format("ffmpeg -nostdin -v error -y {} '{}' </dev/null", args, out.string());
    return std::system(command.c_str()) == 0;
}

// The first column of the first row of `sql`, or -1 when the database or the query fails.
inline std::int64_t query_int(const std::filesystem::path& database, const std::string& sql) {
    auto connection = db::Connection::open(database);
    if (!connection) return -1;
    auto value = connection->query_int64(sql);
    return value ? *value : -1;
}

// The first column of the first row of `sql` as text; empty when the database or the query fails.
inline std::string query_text(const std::filesystem::path& database, const std::string& sql) {
    auto connection = db::Connection::open(database);
    if (!connection) return {};
    auto value = connection->query_text(sql);
    return value ? *value : std::string{};
}

inline testing::HttpReply add_directory(std::uint16_t port, const std::filesystem::path& folder) {
    return testing::http_call(port,
                              testing::make_call("POST", "/api/directories", {{"content-type", "application/json"}},
                                                 util::json{{"path", folder.string()}}.dump()));
}

// Polls `done` every 100 ms until it holds or `limit` has passed; its last answer.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

// The drive: a tmpfs that keeps its files, bound onto the mount point and taken off again.
struct Drive {
    std::filesystem::path store, mount_point;
    bool stored = false, plugged = false;
    bool mount_store() { return stored = ::mount("mirrowdale-drive", store.c_str(), "tmpfs", 0, "size=32m") == 0; }
    bool plug() { return plugged = ::mount(store.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) == 0; }
    bool unplug() {
        plugged = !(::umount2(mount_point.c_str(), MNT_DETACH) == 0);
        return !plugged;
    }
    ~Drive() {
        if (plugged) ::umount2(mount_point.c_str(), MNT_DETACH);
        if (stored) ::umount2(store.c_str(), MNT_DETACH);
    }
};

}  // namespace mirrowdale::routes::directories
