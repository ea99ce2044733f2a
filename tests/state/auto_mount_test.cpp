/*
 * Runs auto_mount_libraries against real library folders in a temporary directory. The fixture
 * opens a primary library whose database holds the mounted_libraries table; tests add rows there,
 * run the mount, then compare the log, the registry and the last_mounted_at stamps. Rows must be
 * in place before the call, since the call takes its work from them. A library that cannot be
 * opened costs only a warning, while a list that cannot be read fails the whole call.
 */
#include "state/auto_mount.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::state {
namespace {

namespace fs = std::filesystem;
using util::log::Level;

// Creates a library on disk and returns the uuid it was given. The opened library goes out of
// scope here, so the mount has to open the folder again. Failure is reported with EXPECT, because
// ASSERT cannot be used in a function that returns a value, and yields an empty uuid.
std::string make_library_folder(const fs::path& root) {
    fs::create_directories(root);
    auto library = db::open_library(root, "maker");
    EXPECT_TRUE(library.has_value()) << library.error();
    return library ? library->uuid : "";
}

// Member order matters: the registry's initializer uses tmp, so tmp must be declared first.
// Destruction runs in reverse, so the registry goes before the directory object it depends on.
struct AutoMountTest : ::testing::Test {
    testing::TempDir tmp;
    db::LibraryRegistry registry{[this] {
        fs::create_directories(tmp / "primary");
        auto primary = db::open_library(tmp / "primary", "Local Library");
        EXPECT_TRUE(primary.has_value());
        return std::make_shared<const db::Library>(std::move(*primary));
    }()};

    // Writes the row directly, so tests can store uuids and paths that match no real library. A
    // failed ASSERT leaves only this helper, not the calling test.
    void remember(const std::string& uuid, const std::string& name, const fs::path& path, int auto_mount, int order) {
        auto conn = registry.primary()->pool.get();
        ASSERT_TRUE(conn.has_value());
        auto st = (*conn)->prepare(
            "INSERT INTO mounted_libraries (uuid, name, path, auto_mount, mount_order) VALUES (?1, ?2, ?3, ?4, ?5)");
        ASSERT_TRUE(st.has_value());
        ASSERT_TRUE(st->bind(1, uuid) && st->bind(2, name) && st->bind(3, path.string()) && st->bind(4, auto_mount) &&
                    st->bind(5, order));
        ASSERT_TRUE(st->run().has_value());
    }

    std::optional<std::string> last_mounted(const std::string& uuid) {
        auto conn = registry.primary()->pool.get();
        auto st = (*conn)->prepare("SELECT last_mounted_at FROM mounted_libraries WHERE uuid = ?1");
        (void)st->bind(1, uuid);
        // A missing row, a failed step and a NULL stamp all come back as nullopt.
        if (!st->step().value_or(false) || st->column_is_null(0)) return std::nullopt;
        return st->column_string(0);
    }
};

TEST_F(AutoMountTest, NothingRememberedMountsNothingQuietly) {
    testing::LogCapture log;
    ASSERT_TRUE(auto_mount_libraries(registry).has_value());
    // The one library is the primary itself.
    EXPECT_EQ(registry.all_libraries().size(), 1u);
    EXPECT_TRUE(log.tagged("[Libraries]").empty());
}

TEST_F(AutoMountTest, MountsInOrderAndSkipsWhatCannotBeOpened) {
    const std::string a = make_library_folder(tmp / "a");
    const std::string b = make_library_folder(tmp / "b");
    const std::string c = make_library_folder(tmp / "c");
    const std::string off = make_library_folder(tmp / "off");
    const std::string moved = make_library_folder(tmp / "moved");
    fs::create_directories(tmp / "empty");
    // Here library.db exists but is a directory, so a check for mere existence would not be enough
    // to skip it.
    fs::create_directories(tmp / "dir-db" / "library.db");
    make_library_folder(tmp / "broken");
    // The library.db stays intact, so this folder passes the availability check and fails only on
    // opening, because its settings are a JSON array.
    std::ofstream(tmp / "broken" / "settings.json", std::ios::trunc) << "[]";

    // Insertion order differs from mount_order on purpose: A, B and C carry 2, 0 and 1, so they
    // must mount as B, C, A.
    remember(a, "A", tmp / "a", 1, 2);
    remember(b, "B", tmp / "b", 1, 0);
    remember(c, "C", tmp / "c", 1, 1);
    remember(off, "Off", tmp / "off", 0, 0);
    remember("no-db", "Empty", tmp / "empty", 1, 3);
    remember("dir-db", "DirDb", tmp / "dir-db", 1, 4);
    remember("broken", "Broken", tmp / "broken", 1, 5);
    // The folder holds a valid library, but the row carries a different uuid from the one on disk.
    remember("stale-uuid", "Moved", tmp / "moved", 1, 6);

    testing::LogCapture log;
    ASSERT_TRUE(auto_mount_libraries(registry).has_value());

    // Joining level and text lets one vector comparison check severity, wording and order
    // together. Off must not appear at all, since its auto_mount is 0.
    std::vector<std::string> messages;
    for (auto& line : log.tagged("[Libraries]")) {
        EXPECT_EQ(line.target, "mirrowdale_lib::server::state");
        messages.push_back(fmt::format("{}|{}", util::log::level_name(line.level), line.message));
    }
    const auto canonical_tmp = tmp.path().string();
    std::vector<std::string> expected = {
        fmt::format("INFO|[Libraries] Auto-mounted library 'B' from {}", (tmp / "b").string()),
        fmt::format("INFO|[Libraries] Auto-mounted library 'C' from {}", (tmp / "c").string()),
        fmt::format("INFO|[Libraries] Auto-mounted library 'A' from {}", (tmp / "a").string()),
        fmt::format("WARN|[Libraries] Skipping auto-mount for 'Empty' at {}: library.db is unavailable", (tmp / "empty").string()),
        fmt::format("WARN|[Libraries] Skipping auto-mount for 'DirDb' at {}: library.db is unavailable", (tmp / "dir-db").string()),
        fmt::format("WARN|[Libraries] Failed to auto-mount library 'Broken' at {}: settings.json is not a JSON object",
                    (tmp / "broken").string()),
        fmt::format("WARN|[Libraries] UUID mismatch for 'Moved': expected stale-uuid, got {}", moved),
        fmt::format("INFO|[Libraries] Auto-mounted library 'Moved' from {}", (tmp / "moved").string()),
    };
    EXPECT_EQ(messages, expected);

    // The mismatched library is registered under the uuid found on disk, not the remembered one.
    for (const auto& uuid : {a, b, c, moved}) EXPECT_NE(registry.get_library(uuid), nullptr) << uuid;
    EXPECT_EQ(registry.get_library(off), nullptr);
    EXPECT_EQ(registry.get_library("stale-uuid"), nullptr);
    // Five is the primary plus A, B, C and Moved.
    EXPECT_EQ(registry.all_libraries().size(), 5u);

    const std::regex sqlite_time(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    // The stamp for Moved is looked up by the stale uuid, because the row keeps its old key even
    // though the registry uses the new one.
    for (const auto& uuid : {a, b, c, std::string("stale-uuid")}) {
        auto stamp = last_mounted(uuid);
        ASSERT_TRUE(stamp.has_value()) << uuid;
        EXPECT_TRUE(std::regex_match(*stamp, sqlite_time)) << *stamp;
    }
    // Rows that were switched off or failed to mount keep a NULL stamp.
    for (const auto& uuid : {off, std::string("no-db"), std::string("dir-db"), std::string("broken")})
        EXPECT_FALSE(last_mounted(uuid).has_value()) << uuid;
}

TEST_F(AutoMountTest, UnreadableListIsTheOnlyFailure) {
    {
        // The inner scope ends this connection handle's life before the mount asks for the list.
        auto conn = registry.primary()->pool.get();
        ASSERT_TRUE((*conn)->exec("DROP TABLE mounted_libraries").has_value());
    }
    auto result = auto_mount_libraries(registry);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("no such table: mounted_libraries"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace mirrowdale::state
