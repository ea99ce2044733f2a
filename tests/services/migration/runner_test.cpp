// How a migration run ends when the main database keeps none or only part of what it was given:
// a library on a small tmpfs filled up before the run or during it (root only), and rows a
// trigger refuses.

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "db/library.hpp"
#include "db/pragma_customizer.hpp"
#include "db/text_functions.hpp"
#include "services/migration/runner.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::migration {
namespace {

namespace fs = std::filesystem;

struct SmallDisk {
    fs::path at;
    bool mounted = false;
    bool mount() { return mounted = ::mount("mirrowdale-small", at.c_str(), "tmpfs", 0, "size=4m") == 0; }
    ~SmallDisk() {
        if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
    // Writes a filler file until the file system refuses more.
    void fill() {
        std::ofstream filler(at / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
    }
};

constexpr int kImages = 500;

// Connections with a page cache of a few pages, so that a transaction spills to the write-ahead
// log long before it commits; without `memory_rows`, so that every batch is copied row by row.
class SmallCacheCustomizer final : public db::ConnectionCustomizer {
public:
    std::string debug() const override { return "SmallCacheCustomizer"; }
    db::Result<void> on_acquire(db::Connection& connection) const override {
        if (auto functions = db::register_text_functions(connection); !functions) return functions;
        if (auto pragmas = connection.exec(db::kConnectionPragmas); !pragmas) return pragmas;
        return connection.exec("PRAGMA cache_size = 20");
    }
    void on_release(db::Connection) const override {}
};

// A watched directory 1 whose database holds `count` images of its own content.
void add_source(const db::Library& library, int count) {
    auto main = library.pool.get();
    ASSERT_TRUE(main);
    ASSERT_TRUE((*main)->exec("INSERT INTO watch_directories (id, path, name) VALUES (1, '/media', 'Photos')"));
    auto pool = db::get_directory_db(library.directory_dbs, 1);
    ASSERT_TRUE(pool) << pool.error();
    auto directory = pool->get();
    ASSERT_TRUE(directory);
    ASSERT_TRUE((*directory)->exec("BEGIN"));
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(db::execute_bound(
            **directory, "INSERT INTO images (filename, file_hash, file_size, prompt) VALUES (?1, ?2, ?3, ?4)",
            fmt::format("{:016x}.png", i), fmt::format("{:016x}", i), 1000 + i, std::string(512, 'p')));
    ASSERT_TRUE((*directory)->exec("COMMIT"));
}

MigrationRecord run_to_its_end(const db::LibraryRef& library) {
    auto state = std::make_shared<MigrationState>();
    auto admitted = state->begin_run(MigrationMode::Full, {1}, "2026-12-17T00:00:00+00:00");
    EXPECT_EQ(admitted.busy, Busy::None);
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io, run_migration(RunContext{library, make_event_bus(), state}, admitted.generation, {1}),
                              boost::asio::use_future);
    io.run();
    done.get();
    return state->snapshot();
}

std::int64_t main_images(const db::Library& library) {
    auto main = library.pool.get();
    return main ? (*main)->query_int64("SELECT COUNT(*) FROM images").value_or(-1) : -1;
}

TEST(MigrationRun, ARunThatCouldWriteNothingFailsWithItsReason) {
    testing::TempDir tmp("mirrowdale-migration");
    SmallDisk disk{tmp / "library"};
    fs::create_directories(disk.at);
    if (!disk.mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    auto opened = db::open_library(disk.at, "Local Library");
    ASSERT_TRUE(opened) << opened.error();
    auto library = std::make_shared<const db::Library>(std::move(*opened));
    add_source(*library, kImages);
    disk.fill();

    const auto record = run_to_its_end(library);
    ASSERT_EQ(main_images(*library), 0) << "the disk really was full";
    EXPECT_EQ(record.status, MigrationStatus::Failed);
    ASSERT_TRUE(record.progress);
    EXPECT_EQ(record.progress->completed, 0u) << "nothing was copied";
    ASSERT_FALSE(record.errors.empty());
    EXPECT_EQ(record.errors.back(), fmt::format("Migration failed: none of the {} images could be copied", kImages));
    EXPECT_GT(record.errors.size(), 1u) << "the database's own error is listed too";
}

// The disk fills while a batch is written: SQLite drops the batch's whole transaction.  Nothing of
// the batch may then be written outside it, row by row, without being counted.
TEST(MigrationRun, ABatchThatLostItsTransactionLeavesNothingBehind) {
    testing::TempDir tmp("mirrowdale-migration");
    SmallDisk disk{tmp / "library"};
    fs::create_directories(disk.at);
    if (!disk.mount()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    auto options = db::PoolOptions::library_db();
    options.customizer = std::make_shared<SmallCacheCustomizer>();
    auto opened = db::open_library(disk.at, "Local Library", options);
    ASSERT_TRUE(opened) << opened.error();
    auto library = std::make_shared<const db::Library>(std::move(*opened));
    add_source(*library, 1500);
    disk.fill();
    fs::resize_file(disk.at / "filler", fs::file_size(disk.at / "filler") - 256 * 1024);

    const auto record = run_to_its_end(library);
    ASSERT_TRUE(record.progress);
    EXPECT_EQ(main_images(*library), static_cast<std::int64_t>(record.progress->completed))
        << "the main database holds exactly what the run counted";
    EXPECT_FALSE(record.errors.empty());
}

// Some rows refused by the main database: the run completes, counting only what it kept, and says
// how much that was.
TEST(MigrationRun, APartialRunSaysHowMuchItCopied) {
    testing::TempDir tmp("mirrowdale-migration");
    auto opened = db::open_library(tmp.path(), "Local Library");
    ASSERT_TRUE(opened) << opened.error();
    auto library = std::make_shared<const db::Library>(std::move(*opened));
    add_source(*library, 10);
    {
        auto main = library->pool.get();
        ASSERT_TRUE(main);
        ASSERT_TRUE(
            (*main)->exec("CREATE TRIGGER refuse BEFORE INSERT ON images WHEN NEW.file_size % 5 = 0 "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    const auto record = run_to_its_end(library);
    EXPECT_EQ(main_images(*library), 8);
    EXPECT_EQ(record.status, MigrationStatus::Completed);
    ASSERT_TRUE(record.progress);
    EXPECT_EQ(record.progress->completed, 8u);
    ASSERT_EQ(record.errors.size(), 3u);
    EXPECT_EQ(record.errors.back(), "Only 8 of the 10 images were copied");
}

}  // namespace
}  // namespace mirrowdale::services::migration
