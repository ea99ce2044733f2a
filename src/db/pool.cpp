#include "db/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "db/directory_pragmas.hpp"
#include "util/log.hpp"
#include "util/malloc_arenas.hpp"
#include "util/try.hpp"

namespace mirrowdale::db {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPoolLogTarget = "mirrowdale_lib::db::pool";
using Clock = std::chrono::steady_clock;
// How long an idle connection beyond the kept ones holds its page cache: long enough that a
// caller borrowing again and again finds its pages, short enough that a burst over many
// directories gives the memory back soon after.
constexpr std::chrono::milliseconds kIdleCacheGrace{2'000};

// Background threads shared by every pool: they open connections, retry failed opens and sweep
// expired ones. Shared because a library may have hundreds of directory pools, most of them idle.
// Two threads, so one open stuck behind a locked database does not stall every other pool.
class Maintainer {
public:
    static Maintainer& instance() {
        // Never destroyed: pools may still be dropped while the process exits.
        static Maintainer* maintainer = new Maintainer;
        return *maintainer;
    }

    void post(std::function<void()> task) { asio::post(context_, std::move(task)); }

    void after(std::chrono::milliseconds delay, std::function<void()> task) {
        auto timer = std::make_shared<asio::steady_timer>(context_, delay);
        timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
            if (!ec) task();
        });
    }

private:
    Maintainer() : work_(asio::make_work_guard(context_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

}  // namespace

namespace detail {

struct PoolSlot {
    Connection connection;
    Clock::time_point opened_at;
    Clock::time_point idle_since;
    bool cache_held = false;       // pages read since its page cache was last given back
    bool statements_held = false;  // statements prepared since its statements were last trimmed
};

// A caller waiting for a connection. Returned connections go to the longest waiter first, so
// nobody starves while others come and go.
struct Waiter {
    std::condition_variable ready;
    std::unique_ptr<PoolSlot> slot;
    std::optional<std::string> failure;  // the pool cannot open a connection, nor get one back
};

// Why an open failed, and whether trying again can help: a file that is not a database, or whose
// pages are damaged, fails the same way however long one waits.
struct OpenFailure {
    std::string text;
    bool lasting = false;
};

bool lasting_failure(const Connection& connection) {
    const int primary = connection.error_code() & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

struct PoolState : std::enable_shared_from_this<PoolState> {
    PoolState(std::filesystem::path f, PoolOptions o) : file(std::move(f)), options(std::move(o)) {}

    const std::filesystem::path file;
    const PoolOptions options;

    std::mutex mutex;
    std::vector<std::unique_ptr<PoolSlot>> idle;  // most recently returned last
    std::deque<Waiter*> waiters;
    std::size_t connections = 0;  // idle plus borrowed
    std::size_t pending = 0;      // opens under way or scheduled
    unsigned failures = 0;        // consecutive failed opens
    std::string last_error;
    bool closed = false;
    bool cache_release_due = false;  // a release of idle page caches is scheduled
    std::condition_variable grew;

    Result<PooledConnection> get(std::chrono::milliseconds timeout);
    std::optional<PooledConnection> try_get_idle();
    void give_back(std::unique_ptr<PoolSlot> slot);
    Result<void> wait_for_min_idle(std::chrono::milliseconds timeout);
    void start();
    void close();

private:
    std::expected<std::unique_ptr<PoolSlot>, OpenFailure> open_one() const;
    void open_in_background();
    void deliver_locked(std::unique_ptr<PoolSlot> slot);
    std::unique_ptr<PoolSlot> take_idle_locked();
    void note_failure_locked(const std::string& error);
    void fail_waiters_locked();
    void retry_later_locked();
    void fill_min_idle_locked();
    void spawn_open_locked();
    void sweep();
    void schedule_sweep();
    void schedule_cache_release_locked();
    void release_idle_caches();
    std::string timeout_error_locked() const;
    void release(std::vector<std::unique_ptr<PoolSlot>> slots) const;
};

std::expected<std::unique_ptr<PoolSlot>, OpenFailure> PoolState::open_one() const {
    auto opened = Connection::open(file, options.open_flags);
    if (!opened) return std::unexpected(OpenFailure{opened.error()});
    if (auto ready = options.customizer->on_acquire(*opened); !ready) {
        const bool lasting = lasting_failure(*opened);
        options.customizer->on_release(std::move(*opened));
        return std::unexpected(OpenFailure{ready.error(), lasting});
    }
    auto now = Clock::now();
    return std::make_unique<PoolSlot>(PoolSlot{std::move(*opened), now, now});
}

std::string PoolState::timeout_error_locked() const {
    std::string text = "timed out waiting for connection";
    if (!last_error.empty()) text += ": " + last_error;
    return text;
}

void PoolState::release(std::vector<std::unique_ptr<PoolSlot>> slots) const {
    for (auto& slot : slots) options.customizer->on_release(std::move(slot->connection));
}

void PoolState::note_failure_locked(const std::string& error) {
    last_error = error;
    ++failures;
    util::log::error(kPoolLogTarget, "[DbPool] Failed to open a connection to {}: {}", file.string(), error);
}

void PoolState::fail_waiters_locked() {
    // Borrowed connections still come back to those waiting; only a pool without any fails them.
    if (connections > 0) return;
    for (Waiter* waiter : waiters) {
        waiter->failure = last_error;
        waiter->ready.notify_one();
    }
    waiters.clear();
}

void PoolState::retry_later_locked() {
    // 100 ms, doubling with each failure in a row, at most 5 s apart.
    auto shift = std::min(failures > 0 ? failures - 1 : 0u, 6u);
    auto delay = std::min(std::chrono::milliseconds(100) * (1 << shift), std::chrono::milliseconds(5000));
    ++pending;
    std::weak_ptr<PoolState> weak = weak_from_this();
    Maintainer::instance().after(delay, [weak] {
        if (auto self = weak.lock()) self->open_in_background();
    });
}

void PoolState::open_in_background() {
    {
        std::lock_guard lock(mutex);
        if (closed) {
            --pending;
            return;
        }
    }
    auto opened = open_one();
    std::unique_lock lock(mutex);
    --pending;
    if (closed) {
        lock.unlock();
        if (opened) options.customizer->on_release(std::move((*opened)->connection));
        return;
    }
    if (!opened) {
        note_failure_locked(opened.error().text);
        // Retrying cannot mend a file that is not a database: whoever waits is told now, and
        // the next caller tries once more on its own thread.
        if (opened.error().lasting)
            fail_waiters_locked();
        else
            retry_later_locked();
        return;
    }
    ++connections;
    failures = 0;
    deliver_locked(std::move(*opened));
    grew.notify_all();
}

void PoolState::deliver_locked(std::unique_ptr<PoolSlot> slot) {
    if (!waiters.empty()) {
        Waiter* waiter = waiters.front();
        waiters.pop_front();
        waiter->slot = std::move(slot);
        // Under the lock: the waiter's stack frame holds the condition variable.
        waiter->ready.notify_one();
        return;
    }
    slot->idle_since = Clock::now();
    slot->cache_held = true;
    slot->statements_held = true;
    idle.push_back(std::move(slot));
    if (idle.size() > std::min(options.idle_caches_kept, options.idle_statement_caches_kept))
        schedule_cache_release_locked();
}

void PoolState::schedule_cache_release_locked() {
    if (cache_release_due) return;
    cache_release_due = true;
    std::weak_ptr<PoolState> weak = weak_from_this();
    Maintainer::instance().after(kIdleCacheGrace, [weak] {
        if (auto self = weak.lock()) self->release_idle_caches();
    });
}

// Idle connections are handed out last in, first out, so the coldest sit at the front: those
// beyond the kept counts that have been idle for the whole grace period give their page cache
// back, and their prepared statements; the others are looked at again a grace period later.
void PoolState::release_idle_caches() {
    std::lock_guard lock(mutex);
    cache_release_due = false;
    if (closed) return;
    auto now = Clock::now();
    bool waiting = false;
    bool freed = false;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        auto& slot = *idle[i];
        const std::size_t warmer = idle.size() - 1 - i;  // idle connections returned after this one
        const bool pages = slot.cache_held && warmer >= options.idle_caches_kept;
        const bool statements = slot.statements_held && warmer >= options.idle_statement_caches_kept;
        if (!pages && !statements) continue;
        if (now - slot.idle_since < kIdleCacheGrace) {
            waiting = true;
            continue;
        }
        if (pages) sqlite3_db_release_memory(slot.connection.handle());
        if (statements) slot.connection.trim_cached(0);
        freed = true;
        slot.cache_held = slot.cache_held && !pages;
        slot.statements_held = slot.statements_held && !statements;
    }
    if (waiting) schedule_cache_release_locked();
    if (freed) util::request_heap_trim();
}

void PoolState::spawn_open_locked() {
    ++pending;
    std::weak_ptr<PoolState> weak = weak_from_this();
    Maintainer::instance().post([weak] {
        if (auto self = weak.lock()) self->open_in_background();
    });
}

void PoolState::fill_min_idle_locked() {
    while (connections + pending < std::min(options.min_idle, options.max_size)) spawn_open_locked();
}

void PoolState::start() {
    std::lock_guard lock(mutex);
    fill_min_idle_locked();
    schedule_sweep();
}

void PoolState::schedule_sweep() {
    std::weak_ptr<PoolState> weak = weak_from_this();
    Maintainer::instance().after(options.sweep_interval, [weak] {
        if (auto self = weak.lock()) self->sweep();
    });
}

void PoolState::sweep() {
    std::vector<std::unique_ptr<PoolSlot>> expired;
    {
        std::lock_guard lock(mutex);
        if (closed) return;
        auto now = Clock::now();
        auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& slot) {
            return now - slot->idle_since < options.idle_timeout && now - slot->opened_at < options.max_lifetime;
        });
        std::move(keep, idle.end(), std::back_inserter(expired));
        idle.erase(keep, idle.end());
        connections -= expired.size();
        fill_min_idle_locked();
        schedule_sweep();
    }
    if (expired.empty()) return;
    release(std::move(expired));
    util::request_heap_trim();
}

std::unique_ptr<PoolSlot> PoolState::take_idle_locked() {
    if (idle.empty()) return nullptr;
    auto slot = std::move(idle.back());
    idle.pop_back();
    return slot;
}

Result<PooledConnection> PoolState::get(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mutex);
    if (auto slot = take_idle_locked()) return PooledConnection(shared_from_this(), std::move(slot));
    if (connections + pending < options.max_size) {
        // Open it on this thread: the caller waits for it anyway, and skips a hand-over.
        ++pending;
        lock.unlock();
        auto opened = open_one();
        lock.lock();
        --pending;
        if (opened) {
            ++connections;
            failures = 0;
            grew.notify_all();
            return PooledConnection(shared_from_this(), std::move(*opened));
        }
        note_failure_locked(opened.error().text);
        if (opened.error().lasting) {
            // No wait makes such a file readable; the caller hears at once.
            fail_waiters_locked();
            if (auto slot = take_idle_locked()) return PooledConnection(shared_from_this(), std::move(slot));
            if (connections == 0) return std::unexpected(opened.error().text);
        } else {
            retry_later_locked();
        }
        // One may have come back while this thread was opening.
        if (auto slot = take_idle_locked()) return PooledConnection(shared_from_this(), std::move(slot));
    }
    Waiter waiter;
    waiters.push_back(&waiter);
    while (!waiter.slot) {
        if (waiter.failure) return std::unexpected(std::move(*waiter.failure));
        if (waiter.ready.wait_until(lock, deadline) == std::cv_status::timeout && !waiter.slot && !waiter.failure) {
            waiters.erase(std::find(waiters.begin(), waiters.end(), &waiter));
            return std::unexpected(timeout_error_locked());
        }
    }
    return PooledConnection(shared_from_this(), std::move(waiter.slot));
}

std::optional<PooledConnection> PoolState::try_get_idle() {
    std::lock_guard lock(mutex);
    if (auto slot = take_idle_locked()) return PooledConnection(shared_from_this(), std::move(slot));
    return std::nullopt;
}

void PoolState::give_back(std::unique_ptr<PoolSlot> slot) {
    // A holder that returned early inside a transaction must not hand it to the next one; a
    // connection that cannot even roll back is closed rather than passed on.  Nor may a kept
    // statement still standing on a row: its snapshot would make every later write on this
    // connection fail as busy.
    slot->connection.reset_cached();
    slot->connection.trim_cached(options.kept_statements);
    bool usable = slot->connection.autocommit() ||
                  (slot->connection.exec("ROLLBACK") && slot->connection.autocommit());
    std::unique_lock lock(mutex);
    if (closed || !usable) {
        --connections;
        if (!closed) {
            fill_min_idle_locked();
            // Someone may be waiting for the connection that was just closed.
            if (waiters.size() > pending && connections + pending < options.max_size) spawn_open_locked();
        }
        lock.unlock();
        options.customizer->on_release(std::move(slot->connection));
        return;
    }
    deliver_locked(std::move(slot));
}

Result<void> PoolState::wait_for_min_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    auto enough = [&] { return closed || connections >= std::min(options.min_idle, options.max_size); };
    if (grew.wait_for(lock, timeout, enough) && !closed) return {};
    return std::unexpected(timeout_error_locked());
}

void PoolState::close() {
    std::vector<std::unique_ptr<PoolSlot>> slots;
    {
        std::lock_guard lock(mutex);
        closed = true;
        slots = std::move(idle);
        idle.clear();
        connections -= slots.size();
        grew.notify_all();
    }
    release(std::move(slots));
}

}  // namespace detail

// ---- PooledConnection ----

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::PoolSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

void PooledConnection::give_back() {
    if (pool_ && slot_) pool_->give_back(std::move(slot_));
    pool_.reset();
}

Connection& PooledConnection::operator*() const { return slot_->connection; }
Connection* PooledConnection::operator->() const { return &slot_->connection; }

// ---- DbPool ----

// The part every copy of a `DbPool` shares; when the last copy goes, the pool closes. Borrowed
// connections keep only the inner state alive, so they can still come home and be closed.
struct DbPool::Handle {
    explicit Handle(std::shared_ptr<detail::PoolState> s) : state(std::move(s)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { state->close(); }
    std::shared_ptr<detail::PoolState> state;
};

PoolOptions PoolOptions::library_db() {
    PoolOptions options;
    options.idle_caches_kept = 2;
    return options;
}

PoolOptions PoolOptions::directory_db() {
    PoolOptions options;
    options.max_size = 5;
    options.min_idle = 0;
    options.idle_caches_kept = 0;
    options.idle_statement_caches_kept = 1;
    options.idle_timeout = std::chrono::seconds(20);
    options.sweep_interval = std::chrono::seconds(10);
    static const auto customizer = std::make_shared<const DirectoryPragmaCustomizer>();
    options.customizer = customizer;
    return options;
}

DbPool DbPool::build(std::filesystem::path file, PoolOptions options) {
    auto state = std::make_shared<detail::PoolState>(std::move(file), std::move(options));
    state->start();
    return DbPool(std::make_shared<Handle>(std::move(state)));
}

Result<PooledConnection> DbPool::get() const { return handle_->state->get(options().connection_timeout); }

Result<PooledConnection> DbPool::get(std::chrono::milliseconds timeout) const {
    return handle_->state->get(timeout);
}

std::optional<PooledConnection> DbPool::try_get_idle() const { return handle_->state->try_get_idle(); }

Result<void> DbPool::wait_for_min_idle(std::chrono::milliseconds timeout) const {
    return handle_->state->wait_for_min_idle(timeout);
}

DbPool::Status DbPool::status() const {
    auto& state = *handle_->state;
    std::lock_guard lock(state.mutex);
    return {state.connections, state.idle.size()};
}

const std::filesystem::path& DbPool::file() const { return handle_->state->file; }
const PoolOptions& DbPool::options() const { return handle_->state->options; }

Result<DbPool> open_library_pool(const std::filesystem::path& root) {
    return open_library_pool(root, PoolOptions::library_db());
}

Result<DbPool> open_library_pool(const std::filesystem::path& root, PoolOptions options) {
    auto timeout = options.connection_timeout;
    auto pool = DbPool::build(root / "library.db", std::move(options));
    TRY_OK(pool.wait_for_min_idle(timeout));
    return pool;
}

void start_pool_maintenance() { (void)Maintainer::instance(); }

}  // namespace mirrowdale::db
