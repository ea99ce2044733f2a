/*
 * Checks which paths count as inside a watched directory, against real files, symlinks and
 * database rows made in a temporary folder. The fixture builds a media tree and a primary library
 * whose rows name watched folders, and the tests pass its registry to the check, which looks at
 * the primary library and at mounted ones. A path is resolved first and compared afterwards, so
 * the tests separate a path that cannot be resolved from one that resolves elsewhere. The last two
 * tests use plain path comparisons and need no files.
 */
#include "db/watched_path.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

namespace fs = std::filesystem;
using Kind = WatchedPathError::Kind;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

Library open_at(const fs::path& root) {
    fs::create_directories(root);
    auto library = open_library(root, "L");
    EXPECT_TRUE(library.has_value()) << library.error();
    return std::move(*library);
}

// Writes the row directly, so the path is stored exactly as given, even if the folder is missing
// or ends in a slash. A failed ASSERT leaves only this helper, not the calling test.
void watch(const Library& library, const std::string& path) {
    auto conn = library.pool.get();
    ASSERT_TRUE(conn.has_value());
    auto st = (*conn)->prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'w')");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind(1, path).has_value());
    ASSERT_TRUE(st->run().has_value());
}

// Member order matters: media and registry are initialised from tmp, so tmp has to be declared
// first, and it is also destroyed last.
struct WatchedPathTest : ::testing::Test {
    testing::TempDir tmp;
    // Canonical because expected paths are compared with resolved ones; a temporary folder reached
    // through a symlink would otherwise make them differ.
    fs::path media = fs::canonical(tmp.path()) / "media";
    LibraryRegistry registry{std::make_shared<const Library>(open_at(tmp / "lib"))};

    void SetUp() override {
        touch(media / "pics" / "a.jpg");
        touch(media / "pics" / "sub" / "b.jpg");
        touch(media / "pics2" / "a.jpg");
        touch(media / "outside" / "secret.txt");
        // One link lies inside the watched folder and points out, the other lies outside and
        // points in. Only the target decides, so the first is refused and the second accepted.
        fs::create_symlink(media / "outside" / "secret.txt", media / "pics" / "leak.txt");
        fs::create_symlink(media / "pics" / "a.jpg", media / "outside" / "way-in.jpg");
        // A vanished folder first: it is skipped, and the next row still counts.
        watch(*registry.primary(), (media / "gone").string());
        watch(*registry.primary(), (media / "pics").string() + "/");
    }
};

// Forbidden means the path resolved but lies elsewhere: pics/../pics2/a.jpg begins with the
// watched folder's text yet ends up in pics2. InvalidPath means it did not resolve, even under a
// watched folder, as with missing.jpg or a file used as a directory. The PICS case relies on a
// case-sensitive file system.
TEST_F(WatchedPathTest, AcceptsOnlyWhatResolvesInsideAWatchedDirectory) {
    struct Case {
        std::string path;
        std::optional<fs::path> resolved;  // nullopt: refused with `kind`
        Kind kind = Kind::Forbidden;
    } cases[] = {
        {(media / "pics" / "a.jpg").string(), media / "pics" / "a.jpg"},
        {(media / "pics").string(), media / "pics"},
        {(media / "pics" / "sub" / ".." / "a.jpg").string(), media / "pics" / "a.jpg"},
        {(media / "pics" / ".." / "pics2" / "a.jpg").string(), std::nullopt},
        {(media / "pics2" / "a.jpg").string(), std::nullopt},
        {(media / "pics" / "leak.txt").string(), std::nullopt},
        {(media / "outside" / "way-in.jpg").string(), media / "pics" / "a.jpg"},
        {(media / "PICS" / "a.jpg").string(), std::nullopt, Kind::InvalidPath},
        {(media / "pics" / "missing.jpg").string(), std::nullopt, Kind::InvalidPath},
        {(media / "pics" / "a.jpg" / "x").string(), std::nullopt, Kind::InvalidPath},
        {"", std::nullopt, Kind::InvalidPath},
    };
    for (const auto& c : cases) {
        auto result = check_path_in_watched_directory(registry, c.path);
        if (c.resolved) {
            ASSERT_TRUE(result.has_value()) << c.path << ": " << result.error().message;
            EXPECT_EQ(*result, *c.resolved) << c.path;
        } else {
            ASSERT_FALSE(result.has_value()) << c.path;
            EXPECT_EQ(result.error().kind, c.kind) << c.path;
            EXPECT_EQ(result.error().message,
                      c.kind == Kind::Forbidden ? "Path is not within a watched directory" : "Invalid file path")
                << c.path;
        }
    }
}

// The fixture's own library does not watch pics2, so acceptance can come only from the mounted
// library's row, and unmounting must bring the refusal back.
TEST_F(WatchedPathTest, MountedLibrariesCountWhileMounted) {
    Library other = open_at(tmp / "other");
    watch(other, (media / "pics2").string());
    const std::string uuid = registry.register_library(std::move(other));
    const std::string path = (media / "pics2" / "a.jpg").string();
    EXPECT_TRUE(check_path_in_watched_directory(registry, path).has_value());
    registry.unmount_library(uuid);
    auto refused = check_path_in_watched_directory(registry, path);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Forbidden);
}

TEST_F(WatchedPathTest, UnreadableTableIsAnInternalError) {
    {
        // The block drops this connection before the check runs its own query.
        auto conn = registry.primary()->pool.get();
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE((*conn)->exec("ALTER TABLE watch_directories RENAME TO wd_elsewhere").has_value());
    }
    auto result = check_path_in_watched_directory(registry, (media / "pics" / "a.jpg").string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Internal);
    // Only the prefix is compared, since the database's own error text follows it.
    EXPECT_TRUE(result.error().message.starts_with("Failed to query watch directories: ")) << result.error().message;
}

// As plain text /media/pics2 starts with /media/pics, but the components pics2 and pics differ. A
// folder counts as inside itself.
TEST(PathLiesInside, ComparesWholeComponents) {
    EXPECT_TRUE(path_lies_inside("/media/pics/a.jpg", "/media/pics"));
    EXPECT_TRUE(path_lies_inside("/media/pics", "/media/pics"));
    EXPECT_TRUE(path_lies_inside("/media/pics/a.jpg", "/"));
    EXPECT_FALSE(path_lies_inside("/media/pics2/a.jpg", "/media/pics"));
    EXPECT_FALSE(path_lies_inside("/media", "/media/pics"));
    EXPECT_FALSE(path_lies_inside("/Media/pics/a.jpg", "/media/pics"));
}

TEST(UnwatchableFolder, RefusesTheRootAndEveryFolderOnTheWayToADataFolder) {
    const std::vector<std::filesystem::path> data = {"/home/ann/.local/share/app", "/mnt/photos/library"};
    struct Case {
        const char* folder;
        std::optional<UnwatchableFolder> want;
    };
    // The root also holds both data folders, yet Root is the expected answer. A data folder itself
    // counts as InsideDataFolder, and app2 and library-old only share leading text with one.
    for (auto c : {Case{"/", UnwatchableFolder::Root},
                   Case{"/home/ann/.local/share/app", UnwatchableFolder::InsideDataFolder},
                   Case{"/home/ann/.local/share/app/thumbnails", UnwatchableFolder::InsideDataFolder},
                   Case{"/home/ann", UnwatchableFolder::HoldsDataFolder},
                   Case{"/mnt/photos", UnwatchableFolder::HoldsDataFolder},
                   Case{"/home/ann/Pictures", std::nullopt},
                   Case{"/home/ann/.local/share/app2", std::nullopt},
                   Case{"/mnt/photos/library-old", std::nullopt}}) {
        EXPECT_EQ(unwatchable_folder(c.folder, data), c.want) << c.folder;
    }
}

}  // namespace
}  // namespace mirrowdale::db
