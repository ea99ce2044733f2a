#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "db/library_schema.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

using namespace std::chrono_literals;

PoolOptions quick(PoolOptions options, std::chrono::milliseconds wait = 300ms) {
    options.connection_timeout = wait;
    return options;
}

// Polls until `done` holds; the pool's background work is asynchronous.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST(DbPool, EveryBorrowedConnectionCarriesThePragmas) {
    testing::TempDir dir;
    auto pool = open_library_pool(dir.path());
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "library.db"));

    struct Pragma { const char* name; const char* value; };
    const Pragma pragmas[] = {
        {"busy_timeout", "60000"}, {"journal_mode", "wal"}, {"cache_size", "-64000"},
        {"synchronous", "1"},      {"mmap_size", "0"},      {"foreign_keys", "1"},
    };
    std::vector<PooledConnection> held;
    for (int i = 0; i < 10; ++i) {
        auto c = pool->get();
        ASSERT_TRUE(c) << c.error();
        for (auto [name, value] : pragmas) {
            auto got = (*c)->query_text(fmt::format("PRAGMA {}", name));
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, value) << name << " on connection " << i;
        }
        held.push_back(std::move(*c));
    }
    EXPECT_EQ(pool->status().connections, 10u);
    EXPECT_EQ(pragma_customizer_debug(), "PragmaCustomizer");
}

TEST(DbPool, EleventhCheckoutTimesOutWithThePoolError) {
    testing::TempDir dir;
    // Opening borrows a connection too: the wait is long enough for a loaded machine's first
    // connection, and still short for the eleventh, which can never come.
    auto pool = open_library_pool(dir.path(), quick(PoolOptions::library_db(), 2s));
    ASSERT_TRUE(pool) << pool.error();
    std::vector<PooledConnection> held;
    for (int i = 0; i < 10; ++i) held.push_back(std::move(pool->get().value()));
    auto eleventh = pool->get();
    ASSERT_FALSE(eleventh);
    EXPECT_EQ(eleventh.error(), "timed out waiting for connection");
    // The pool stays usable.
    held.pop_back();
    EXPECT_TRUE(pool->get());
}

TEST(DbPool, ReturnedConnectionGoesToTheWaiter) {
    testing::TempDir dir;
    auto pool = open_library_pool(dir.path(), quick(PoolOptions::library_db(), 20s));
    ASSERT_TRUE(pool);
    std::vector<PooledConnection> held;
    for (int i = 0; i < 10; ++i) held.push_back(std::move(pool->get().value()));
    sqlite3* handed_back = held.back()->handle();

    std::atomic<bool> waiting{false};
    sqlite3* received = nullptr;
    std::thread waiter([&] {
        waiting = true;
        auto c = pool->get();
        ASSERT_TRUE(c) << c.error();
        received = (*c)->handle();
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    held.pop_back();
    waiter.join();
    EXPECT_EQ(received, handed_back);
    EXPECT_EQ(pool->status().connections, 10u);
}

TEST(DbPool, OpenFailureEndsWithTheLastErrorText) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "not-a-db");
    std::ofstream(dir / "not-a-db" / "library.db") << std::string(4096, 'x');
    struct Case { std::filesystem::path root; const char* text; };
    const Case cases[] = {
        {dir / "missing", "timed out waiting for connection: unable to open database file"},
        {dir / "not-a-db", "timed out waiting for connection: file is not a database"},
    };
    for (const auto& [root, text] : cases) {
        auto pool = open_library_pool(root, quick(PoolOptions::library_db()));
        ASSERT_FALSE(pool) << root;
        EXPECT_EQ(pool.error(), text);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// No wait makes a file that is not a database readable: a check-out fails at once with SQLite's
// text instead of waiting out its time-out, and so do callers that were already waiting.
TEST(DbPool, AFileThatIsNoDatabaseFailsTheCheckOutAtOnce) {
    testing::TempDir dir;
    std::ofstream(dir / "stray.db") << "a text file where a database should be\n";
    auto options = quick(PoolOptions::directory_db(), 120s);  // longer than the test may take
    options.max_size = 1;
    auto pool = DbPool::build(dir / "stray.db", options);
    std::vector<std::string> errors(4);
    std::vector<std::thread> callers;
    for (auto& error : errors)
        callers.emplace_back([&pool, &error] {
            auto c = pool.get();
            error = c ? std::string("got a connection") : c.error();
        });
    for (auto& t : callers) t.join();
    for (const auto& error : errors) EXPECT_EQ(error, "file is not a database");
    EXPECT_EQ(pool.status().connections, 0u);
}

TEST(DbPool, BackgroundRetryRecoversOnceTheFolderAppears) {
    testing::TempDir dir;
    auto pool = DbPool::build(dir / "later" / "d.db", quick(PoolOptions::directory_db(), 20s));
    std::thread creator([&] {
        std::this_thread::sleep_for(150ms);
        std::filesystem::create_directories(dir / "later");
    });
    auto c = pool.get();
    creator.join();
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE((*c)->exec("CREATE TABLE t (x)"));
}

TEST(DbPool, UnusedDirectoryPoolOpensNothing) {
    testing::TempDir dir;
    auto pool = DbPool::build(dir / "7.db", PoolOptions::directory_db());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool.status().connections, 0u);
    EXPECT_FALSE(std::filesystem::exists(dir / "7.db"));
    {
        auto c = pool.get();
        ASSERT_TRUE(c);
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "7.db"));
    EXPECT_EQ(pool.status().idle, 1u);
}

TEST(DbPool, CascadeDeleteWorksThroughAnyPooledConnection) {
    testing::TempDir dir;
    auto pool = open_library_pool(dir.path());
    ASSERT_TRUE(pool);
    auto a = pool->get().value();
    auto b = pool->get().value();
    ASSERT_TRUE(a->exec("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER NOT NULL "
                        "REFERENCES parent(id) ON DELETE CASCADE);"
                        "INSERT INTO parent VALUES (1), (2);"
                        "INSERT INTO child (parent_id) VALUES (1), (1), (2);"));
    ASSERT_TRUE(b->exec("DELETE FROM parent WHERE id = 1"));
    EXPECT_EQ(a->query_int64("SELECT count(*) FROM child").value(), 1);
}

TEST(DbPool, NoConnectionHasTwoHolders) {
    testing::TempDir dir;
    auto pool = open_library_pool(dir.path());
    ASSERT_TRUE(pool);
    std::mutex mutex;
    std::map<sqlite3*, int> holders;
    std::atomic<int> clashes{0}, failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto c = pool->get();
                if (!c) { ++failures; continue; }
                {
                    std::lock_guard lock(mutex);
                    if (holders[(*c)->handle()]++ != 0) ++clashes;
                }
                if (!(*c)->query_int64("SELECT 1")) ++failures;
                std::lock_guard lock(mutex);
                --holders[(*c)->handle()];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(clashes, 0);
    EXPECT_EQ(failures, 0);
    EXPECT_LE(pool->status().connections, 10u);
}

TEST(DbPool, LeftoverTransactionIsRolledBackOnReturn) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 1;
    auto pool = DbPool::build(dir / "d.db", options);
    {
        auto c = pool.get().value();
        ASSERT_TRUE(c->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
    }
    auto c = pool.get().value();
    EXPECT_TRUE(c->autocommit());
    EXPECT_EQ(c->query_int64("SELECT count(*) FROM t").value(), 0);
}

// Released early, a connection is back in the pool at once (the holder's scope has not ended), with
// its open transaction rolled back; a second release and the end of the scope change nothing.
TEST(DbPool, ReleasedConnectionIsBackBeforeItsScopeEnds) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 1;
    auto pool = DbPool::build(dir / "d.db", quick(options));
    auto c = pool.get().value();
    sqlite3* handle = c->handle();
    ASSERT_TRUE(c->exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
    c.release();
    c.release();
    auto next = pool.get();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ((*next)->handle(), handle);
    EXPECT_TRUE((*next)->autocommit());
    EXPECT_EQ((*next)->query_int64("SELECT count(*) FROM t").value(), 0);
    EXPECT_EQ(pool.status().connections, 1u);
}

// A kept statement left standing on its row keeps a read snapshot open; once another connection
// has written, that snapshot can never write, and SQLite answers "database is locked" at once.
// Giving the connection back must end it, or the next holder inherits a connection that cannot
// write (the task queue then could not even record a finished task).
TEST(DbPool, KeptStatementLeftOnARowDoesNotOutliveTheLoan) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 2;
    auto pool = DbPool::build(dir / "d.db", quick(options));
    auto reader = pool.get().value();
    auto writer = pool.get().value();
    ASSERT_TRUE(writer->exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2);"));
    auto kept = reader->cached("SELECT x FROM t ORDER BY x").value();
    ASSERT_TRUE(kept->step().value());  // first row read, the rest never asked for
    Connection* left_behind = &*reader;
    { auto returned = std::move(reader); }

    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));
    auto again = pool.get().value();
    ASSERT_EQ(&*again, left_behind);  // the one idle connection: the same handle comes back
    auto wrote = again->exec("INSERT INTO t VALUES (4)");
    EXPECT_TRUE(wrote) << wrote.error();
    EXPECT_EQ(again->query_int64("SELECT count(*) FROM t").value(), 4);
}

// A connection comes back holding no more kept statements than its pool's bound: the ones its
// holders asked for last.
TEST(DbPool, ReturnedConnectionKeepsItsBoundOfStatements) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 1;
    options.kept_statements = 3;
    auto pool = DbPool::build(dir / "d.db", quick(options));
    Statement* latest = nullptr;
    {
        auto c = pool.get().value();
        for (int i = 0; i < 10; ++i) latest = c->cached(fmt::format("SELECT {}", i)).value();
        EXPECT_EQ(c->cached_count(), 10u);
    }
    auto again = pool.get().value();
    EXPECT_EQ(again->cached_count(), 3u);
    EXPECT_EQ(again->cached("SELECT 9").value(), latest);
}

TEST(DbPool, SweepClosesExpiredIdleConnectionsAndRefillsTheMinimum) {
    testing::TempDir dir;
    auto options = PoolOptions::library_db();
    options.idle_timeout = 30ms;
    options.sweep_interval = 10ms;
    auto pool = open_library_pool(dir.path(), options);
    ASSERT_TRUE(pool);
    {
        std::vector<PooledConnection> held;
        for (int i = 0; i < 3; ++i) held.push_back(std::move(pool->get().value()));
    }
    EXPECT_EQ(pool->status().connections, 3u);
    // Every idle connection expires; the minimum one is opened again.
    EXPECT_TRUE(eventually([&] { return pool->status().connections == 1; }));
    auto c = pool->get().value();
    EXPECT_TRUE(c->query_int64("SELECT 1"));

    // A borrowed connection is never closed under its holder.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(c->query_int64("SELECT 1"));
}
int cache_bytes(Connection& connection) {
    int used = 0, highwater = 0;
    sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0);
    return used;
}

// A directory connection borrowed again soon after its return finds its pages still cached (a
// scan borrows one per folder, thumbnail requests one each); once it has sat idle for a while
// its cache memory is given back.
TEST(DbPool, DirectoryConnectionKeepsItsCacheUntilItHasBeenIdleAWhile) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 1;
    auto pool = DbPool::build(dir / "d.db", options);
    int warm = 0;
    {
        auto c = pool.get().value();
        ASSERT_TRUE(
            c->exec("CREATE TABLE t (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                    "WHERE i < 2000) INSERT INTO t SELECT randomblob(100) FROM n;"));
        ASSERT_TRUE(c->query_int64("SELECT count(*) FROM t"));
        warm = cache_bytes(*c);
    }
    ASSERT_GT(warm, 100'000);
    {
        auto c = pool.get().value();
        EXPECT_EQ(cache_bytes(*c), warm);
    }
    // Each look borrows it and so starts its idle time again: wait out twice the grace (the
    // release runs on a timer of that period) before each.
    bool released = false;
    for (int look = 0; look < 2 && !released; ++look) {
        std::this_thread::sleep_for(4500ms);
        auto c = pool.try_get_idle();
        released = c && cache_bytes(**c) < warm / 4;
    }
    EXPECT_TRUE(released);
}

// Quiet for a while, a directory's pool holds the statements of the connection returned last only:
// the busiest keeps what it prepared, the others give theirs back with their pages.
TEST(DbPool, OnlyTheWarmestIdleDirectoryConnectionKeepsItsStatements) {
    testing::TempDir dir;
    auto options = PoolOptions::directory_db();
    options.max_size = 2;
    auto pool = DbPool::build(dir / "d.db", options);
    {
        auto colder = pool.get().value();
        auto warmer = pool.get().value();
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(colder->cached(fmt::format("SELECT {}", i)));
            ASSERT_TRUE(warmer->cached(fmt::format("SELECT {}", i)));
        }
        colder.release();
    }
    std::this_thread::sleep_for(4500ms);
    auto warmest = pool.try_get_idle();
    auto coldest = pool.try_get_idle();
    ASSERT_TRUE(warmest && coldest);
    EXPECT_EQ((*warmest)->cached_count(), 5u);
    EXPECT_EQ((*coldest)->cached_count(), 0u);
    EXPECT_TRUE((*coldest)->query_int64("SELECT 1")) << "a trimmed connection prepares again";
}

// The library's databases are the owner's alone from the moment they are made, whatever the
// process's umask lets through: library.db, its WAL and shared memory, and the directory databases.
TEST(DatabaseFiles, AreCreatedReadableByTheOwnerAlone) {
    const mode_t old_mask = ::umask(022);
    testing::TempDir dir;
    std::set<std::string> files;
    {
        auto library = open_library_pool(dir.path());
        ASSERT_TRUE(library) << library.error();
        auto conn = library->get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(init_library_schema(conn->get()));
        auto cache = new_directory_db_cache(dir.path());
        auto directory = get_directory_db(cache, 3);
        ASSERT_TRUE(directory) << directory.error();
        auto directory_conn = directory->get();
        ASSERT_TRUE(directory_conn);
        ASSERT_TRUE(directory_conn->get().exec("CREATE TABLE IF NOT EXISTS probe (x); INSERT INTO probe VALUES (1);"));
        // While the connections are open, their WAL and shared-memory files stand beside them.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file()) continue;
            const auto name = entry.path().filename().string();
            if (!name.ends_with(".db") && !name.ends_with(".db-wal") && !name.ends_with(".db-shm")) continue;
            files.insert(std::filesystem::relative(entry.path(), dir.path()).string());
            struct stat info {};
            ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
        }
    }
    ::umask(old_mask);
    for (const char* name : {"library.db", "library.db-wal", "library.db-shm"})
        EXPECT_TRUE(files.contains(name)) << name;
    EXPECT_GE(files.size(), 4u) << "a directory database was made";
}

}  // namespace
}  // namespace mirrowdale::db
