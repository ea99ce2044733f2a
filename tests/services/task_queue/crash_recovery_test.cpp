// A worker killed with SIGKILL in the middle of a scan, then started again, leaves every file
// imported exactly once.

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "util/subprocess.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

namespace fs = std::filesystem;
using util::json;

// The worker is looked for beside the test program itself, so the test does not depend on the
// current directory.
fs::path worker_program() {
    return fs::read_symlink("/proc/self/exe").parent_path() / "task_queue_worker";
}

// The worker is a separate process that works on the same databases under tmp. The test queues the
// scan, watches its progress by querying the directory's database, and compares the state before
// and after the restart.
struct CrashRecoveryTest : QueueFixture {
    std::int64_t directory_count(db::DbPool& pool, std::string_view query) {
        auto connection = pool.get().value();
        return connection->query_int64(query).value();
    }
};

TEST_F(CrashRecoveryTest, AScanKilledHalfWayEndsWithEveryFileImportedOnce) {
    constexpr int kFiles = 2000;
    const fs::path media = tmp / "media";
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = media / fmt::format("d{:02}", i % 20) / fmt::format("f{:04}.jpg", i);
        fs::create_directories(file.parent_path());
        // The number makes every content different, so the count of distinct hashes at the end
        // must equal the count of files. The temporary stream closes at the end of the statement,
        // so the file is complete before a worker starts.
        std::ofstream(file, std::ios::binary) << "\xff\xd8\xff picture number " << i;
    }
    auto s = sql().prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'media')").value();
    s.bind(1, media.string()).value();
    s.run().value();
    const auto directory_id = sql().last_insert_rowid();
    const auto scan = enqueue_task(context, TaskType::ScanDirectory,
                                   json{{"directory_id", directory_id}, {"directory_path", media.string()}}, 300)
                          .value()
                          .value();
    auto pool = db::get_directory_db(context.primary().directory_dbs, directory_id).value();

    util::SpawnOptions options;
    options.argv = {worker_program().string(), tmp.path().string()};
    options.stderr_mode = util::Output::Inherit;
    auto first = util::spawn(options);
    ASSERT_TRUE(first.has_value()) << first.error();
    // Kill it once the scan is well under way.
    while (directory_count(pool, "SELECT COUNT(*) FROM images") < 100 && !first->try_wait())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(first->pid(), SIGKILL);
    auto killed = first->wait();
    // If the worker had finished by itself there would be no signal, and the rest of the test
    // would prove nothing about recovery.
    ASSERT_EQ(killed.signal, SIGKILL) << "the scan ended before it could be interrupted";
    // The killed worker could not record an outcome, so its row still looks as if it were running.
    // The second worker has to take it back when it starts.
    ASSERT_EQ(column(scan, "status"), "processing");
    const auto imported_before = directory_count(pool, "SELECT COUNT(*) FROM images");
    EXPECT_LT(imported_before, kFiles);

    auto second = util::spawn(options);
    ASSERT_TRUE(second.has_value()) << second.error();
    // The test waits for the worker to exit by itself, so the restarted scan and the completion it
    // queues must both be done by then.
    EXPECT_TRUE(second->wait().success());

    EXPECT_EQ(column(scan, "status"), "completed");
    EXPECT_EQ(count_rows("status != 'completed'"), 0);
    EXPECT_EQ(count_rows("task_type = 'complete_directory_imports'"), 1);
    EXPECT_EQ(directory_count(pool, "SELECT COUNT(*) FROM images"), kFiles);
    EXPECT_EQ(directory_count(pool, "SELECT COUNT(*) FROM image_files"), kFiles);
    // Equal totals could still hide one file recorded twice and another missed, so paths and
    // hashes are also counted without repeats.
    EXPECT_EQ(directory_count(pool, "SELECT COUNT(DISTINCT original_path) FROM image_files"), kFiles);
    EXPECT_EQ(directory_count(pool, "SELECT COUNT(DISTINCT file_hash) FROM images"), kFiles);
    // An image without a file row would be an import that the kill cut in half.
    EXPECT_EQ(directory_count(pool, "SELECT COUNT(*) FROM images WHERE id NOT IN (SELECT image_id FROM image_files)"), 0);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
