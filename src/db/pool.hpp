#pragma once
// Pooled SQLite connections over one database file. `DbPool` is a cheap shared handle; every copy
// uses the same connections, which close when the last copy goes. A borrowed connection belongs to
// its one holder until it is dropped, when it returns to the pool, which hands it to the longest
// waiting caller first. A caller that finds no idle connection while fewer than the maximum exist
// opens one itself; opens for the minimum count and retries after a failure (with a growing
// pause) run in the background. Idle connections close once idle or old for too long. Each new
// connection is set up by the pool's customizer before anyone sees it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "db/connection.hpp"
#include "db/pragma_customizer.hpp"

namespace mirrowdale::db {

struct PoolOptions {
    std::size_t max_size = 10;
    // Connections kept open while nothing is borrowed.
    std::size_t min_idle = 1;
    // Longest wait of a check-out.
    std::chrono::milliseconds connection_timeout{30'000};
    // Idle connections that keep the memory of their page cache: the ones returned last, which
    // the next callers get first.  Others give it back after two seconds idle, so that pools kept
    // for hundreds of directories do not hold a cache for every connection they opened once under
    // load, while one borrowed again and again (a scan, thumbnail requests) keeps its pages.
    std::size_t idle_caches_kept = SIZE_MAX;
    // Prepared statements each connection keeps (the ones used last), trimmed as it comes back.
    // A statement of the image list costs 10-25 KB (its column names alone are five copies of
    // some 25 names), and a connection that meets every sort and filter shape in turn would keep
    // hundreds of them for its whole life.
    std::size_t kept_statements = 32;
    // Idle connections that keep their prepared statements, the ones returned last; others drop
    // theirs after the same two seconds idle (the busiest connection then still finds its own).
    std::size_t idle_statement_caches_kept = SIZE_MAX;
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds sweep_interval{30'000};
    int open_flags = Connection::kDefaultFlags;
    std::shared_ptr<const ConnectionCustomizer> customizer = std::make_shared<PragmaCustomizer>();

    // The pool of a library's main database: ten connections, one kept while idle; the two
    // returned last keep their page caches, the others give theirs back after two seconds idle.
    static PoolOptions library_db();
    // The pool of one watched directory's database: five connections, closed after 20 seconds
    // idle, each with a small page cache whose memory is given back once it has been idle for two
    // seconds, as are the statements of all but the one returned last (a library may open a
    // hundred of these; the files' pages stay in the system's cache).
    static PoolOptions directory_db();
};

namespace detail {
struct PoolState;
struct PoolSlot;
}  // namespace detail

// One connection on loan from a pool. Dropping it gives it back; an open transaction that the
// holder left behind is rolled back first, so the next holder starts clean.
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    Connection& operator*() const;
    Connection* operator->() const;
    Connection& get() const { return **this; }

    // Gives the connection back now, before the holder's scope ends: before waiting on another
    // pool, or before work that takes a connection of its own.  Nothing may use it afterwards;
    // releasing twice does nothing.
    void release() { give_back(); }

private:
    friend struct detail::PoolState;
    PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::PoolSlot> slot);
    void give_back();

    std::shared_ptr<detail::PoolState> pool_;
    std::unique_ptr<detail::PoolSlot> slot_;
};

class DbPool {
public:
    // Builds a pool over `file`; opens nothing synchronously (connections that min_idle asks for
    // are opened in the background).
    static DbPool build(std::filesystem::path file, PoolOptions options);

    // Borrows a connection, waiting up to the pool's connection timeout (or `timeout`). On timeout
    // the error is "timed out waiting for connection", with ": " and the last failure to open or
    // set up a connection when there was one.
    Result<PooledConnection> get() const;
    Result<PooledConnection> get(std::chrono::milliseconds timeout) const;
    // An idle connection, or nothing at once: never waits and never opens one. For callers on a
    // thread that must not block.
    std::optional<PooledConnection> try_get_idle() const;

    // Waits until the pool holds its minimum count of connections; the pool's error otherwise.
    Result<void> wait_for_min_idle(std::chrono::milliseconds timeout) const;

    struct Status {
        std::size_t connections = 0;  // open, idle or borrowed
        std::size_t idle = 0;
    };
    Status status() const;
    const std::filesystem::path& file() const;
    const PoolOptions& options() const;

    // True when both handles share one pool.
    bool same_pool(const DbPool& other) const { return handle_ == other.handle_; }

private:
    struct Handle;
    explicit DbPool(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

// The pool of `library.db` in a library's root folder, once it holds its one minimum connection.
// Creates the database file if missing; neither the folder nor the schema.
Result<DbPool> open_library_pool(const std::filesystem::path& root);
Result<DbPool> open_library_pool(const std::filesystem::path& root, PoolOptions options);

// Starts the threads every pool shares for opening and sweeping connections, if no pool has yet.
void start_pool_maintenance();

}  // namespace mirrowdale::db
