#include "db/content_memo.hpp"
#include "util/try.hpp"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

namespace mirrowdale::db {
namespace {

// Memos by the handle they belong to.  A handle's entry goes when SQLite closes the handle (the
// destructor of a function registered on it), before the address can be handed out again.
struct Registry {
    std::mutex mutex;
    std::unordered_map<sqlite3*, std::unique_ptr<ContentMemo>> memos;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: handles may close during exit
    return *r;
}

// Moves on whenever a memo is dropped. Each thread remembers the memo it was handed last, for as
// long as no memo has been dropped since: a connection is asked for its memo several times per
// request, and the registry's lock is then taken once. A handle that closed cannot be in use,
// and one opened again at the same address reaches a thread only after the drop it follows.
std::atomic<std::uint64_t> registry_generation{0};

struct LastMemo {
    sqlite3* handle = nullptr;
    ContentMemo* memo = nullptr;
    std::uint64_t generation = 0;
};
thread_local LastMemo last_memo;

void forget_handle(void* handle) {
    std::unique_ptr<ContentMemo> dropped;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.memos.find(static_cast<sqlite3*>(handle)); it != r.memos.end()) {
        dropped = std::move(it->second);
        r.memos.erase(it);
        registry_generation.fetch_add(1, std::memory_order_release);
    }
}

void unused_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

// SQLite's WAL index (the "-shm" file, mapped by every connection to the database) begins with
// two copies of a 48-byte header that every commit rewrites, the second copy first. Its readers
// take the header without a lock, the first copy and then the second, and trust it only when both
// agree; the same is done here. The header holds the commit counter, the last frame with its
// checksum and the salts of the WAL, so no commit by any connection leaves it as it was.
constexpr std::size_t kIsInitOffset = 12;  // non-zero once the header was written
constexpr int kWalIndexRegionBytes = 32768;

bool pragma_answers(Connection& connection, std::string_view sql, std::string_view expected) {
    auto statement = connection.prepare(sql);
    if (!statement) return false;
    auto row = statement->step();
    return row && *row && statement->column_text(0) == expected;
}

// The first region of the WAL index as SQLite itself maps it; nothing unless the database is in
// WAL mode with the ordinary locking mode (in exclusive mode the index lives in the connection's
// heap, and asking for the file's region would make one). Asked once the connection has read in
// WAL mode, when the region is mapped already; it stays mapped while the connection lives, as the
// connection keeps the database in WAL mode.
const volatile unsigned char* map_wal_index(Connection& connection) {
    if (!pragma_answers(connection, "PRAGMA main.journal_mode", "wal") ||
        !pragma_answers(connection, "PRAGMA main.locking_mode", "normal"))
        return nullptr;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
        return nullptr;
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionBytes, 0, &region) != SQLITE_OK || !region) return nullptr;
    return static_cast<const volatile unsigned char*>(region);
}

}  // namespace

std::optional<ContentMemo::WalIndexHeader> ContentMemo::read_wal_header(Connection& connection) {
    if (!wal_checked_) {
        wal_checked_ = true;
        wal_index_ = map_wal_index(connection);
    }
    if (!wal_index_) return std::nullopt;
    WalIndexHeader first{}, second{};
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = wal_index_[i];
    std::atomic_thread_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = wal_index_[second.size() + i];
    if (first != second || first[kIsInitOffset] == 0) return std::nullopt;  // a commit is writing it
    return first;
}

Result<std::uint32_t> data_version(Connection& connection) {
    // The header is read before the version: a commit in between leaves the header kept here
    // behind the version, which costs one more read later, never a version behind its header.
    ContentMemo* memo = ContentMemo::of(connection);
    std::optional<ContentMemo::WalIndexHeader> before;
    if (memo && memo->wal_checked_) {
        before = memo->read_wal_header(connection);
        // No commit since the last read: the version read then is still the version.
        if (before && before == memo->settled_header_) return last_data_version(connection);
    }
    // The pager notices another connection's commit only when a read begins; any statement that
    // reads the file begins one, and this is the cheapest.
    TRY(probe, connection.cached("PRAGMA data_version"));
    auto row = probe->step();
    probe->reset();  // ends that read at once
    if (!row) return std::unexpected(row.error());
    if (memo) {
        if (!memo->wal_checked_) (void)memo->read_wal_header(connection);  // now that the WAL is open
        memo->settled_header_ = before;
    }
    return last_data_version(connection);
}

std::uint32_t last_data_version(const Connection& connection) {
    unsigned int version = 0;
    sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return version;
}

namespace detail {

// One file's epoch, and what tells a connection that asks for the first time whether anything was
// committed since the last ask: the WAL index's header at that ask, trusted while the connections
// that asked (each keeps the index mapped until it closes) have not all gone.
struct FileEpoch {
    std::atomic<std::uint64_t> epoch{1};
    std::mutex mutex;
    std::size_t watching = 0;
    std::optional<std::array<unsigned char, 48>> witness;
    FileIdentity witness_file;  // the file the witness was seen in
};

}  // namespace detail

namespace {

// The epochs of the files opened in this process, by path. One small entry per file ever opened,
// kept for the run: a file opened again must go on from where its epoch stood.
struct Epochs {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<detail::FileEpoch>> by_file;
};

std::shared_ptr<detail::FileEpoch> epoch_of_file(const std::string& file) {
    static Epochs* epochs = new Epochs;  // never destroyed: connections may ask during exit
    std::lock_guard lock(epochs->mutex);
    auto& slot = epochs->by_file[file];
    if (!slot) slot = std::make_shared<detail::FileEpoch>();
    return slot;
}

}  // namespace

Result<std::uint64_t> content_epoch(Connection& connection) {
    ContentMemo* memo = ContentMemo::of(connection);
    if (!memo) return std::unexpected(std::string("the connection keeps no memo"));
    if (!memo->file_) {
        const char* file = sqlite3_db_filename(connection.handle(), "main");
        if (!file || !*file) return std::unexpected(std::string("the database is no file"));
        memo->file_ = epoch_of_file(file);
        // The file at the path now: a file put in the place of another one shows headers of its own.
        struct stat st {};
        if (::stat(file, &st) == 0) memo->file_identity_ = {st.st_dev, st.st_ino};
    }
    // A connection's first read of the version opens its WAL index; only the reads after it see the
    // header before they read.
    if (!memo->wal_checked_) (void)data_version(connection);
    TRY(version, data_version(connection));
    // The header now, and whether it names the content the version stands for: the same as just
    // before the version was read, so no commit came in between.
    const auto header = memo->read_wal_header(connection);
    const bool named = header && memo->settled_header_ == header;
    auto& file = *memo->file_;
    std::lock_guard lock(file.mutex);
    const bool changed = memo->epoch_seen_ ? *memo->epoch_seen_ != version
                                           : !(named && file.watching > 0 && file.witness == header &&
                                               memo->file_identity_ && file.witness_file == memo->file_identity_);
    // Moved on before it is read: whoever reads it next, on any connection, then reads a later epoch
    // than any value kept before this connection saw the change.
    if (changed) file.epoch.fetch_add(1, std::memory_order_seq_cst);
    memo->epoch_seen_ = version;
    if (!memo->watching_) {
        memo->watching_ = true;
        ++file.watching;
    }
    if (named && memo->file_identity_) {
        file.witness = header;
        file.witness_file = memo->file_identity_;
    } else if (changed) {
        file.witness.reset();
    }
    return file.epoch.load(std::memory_order_seq_cst);
}

void ContentMemo::stop_watching() {
    if (!watching_) return;
    watching_ = false;
    std::lock_guard lock(file_->mutex);
    // The last one goes: the index may be made anew, and its headers mean nothing then.
    if (--file_->watching == 0) file_->witness.reset();
}

ContentMemo::~ContentMemo() { stop_watching(); }

void detail::content_memo_closing(sqlite3* handle) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.memos.find(handle); it != r.memos.end()) it->second->stop_watching();
}

ContentMemo* ContentMemo::of(Connection& connection) {
    sqlite3* handle = connection.handle();
    if (!handle) return nullptr;
    const auto generation = registry_generation.load(std::memory_order_acquire);
    if (last_memo.handle == handle && last_memo.generation == generation) return last_memo.memo;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.memos.find(handle); it != r.memos.end()) {
            last_memo = LastMemo{handle, it->second.get(), generation};
            return it->second.get();
        }
    }
    // Registered outside the lock: replacing a function runs the old one's destructor, which takes it.
    const int rc = sqlite3_create_function_v2(handle, "mirrowdale_content_memo", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              handle, unused_function, nullptr, nullptr, forget_handle);
    if (rc != SQLITE_OK) return nullptr;
    std::lock_guard lock(r.mutex);
    auto& slot = r.memos[handle];
    if (!slot) slot = std::make_unique<ContentMemo>();
    last_memo = LastMemo{handle, slot.get(), generation};
    return slot.get();
}

namespace {

template <class Map>
auto find_current(const Map& map, const std::string& key, std::uint32_t version)
    -> std::optional<decltype(map.begin()->second.value)> {
    auto it = map.find(key);
    if (it == map.end() || it->second.version != version) return std::nullopt;
    return it->second.value;
}

template <class Map, class Entry>
void store(Map& map, std::size_t capacity, std::string key, Entry entry) {
    if (map.size() >= capacity && !map.contains(key)) map.clear();
    map.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace

std::optional<std::int64_t> ContentMemo::find(const std::string& key, std::uint32_t version) const {
    return find_current(entries_, key, version);
}

void ContentMemo::remember(std::string key, std::uint32_t version, std::int64_t value) {
    store(entries_, kCapacity, std::move(key), Entry<std::int64_t>{version, value});
}

std::optional<std::string> ContentMemo::find_text(const std::string& key, std::uint32_t version) const {
    return find_current(texts_, key, version);
}

void ContentMemo::remember_text(std::string key, std::uint32_t version, std::string value) {
    store(texts_, kTextCapacity, std::move(key), Entry<std::string>{version, std::move(value)});
}

}  // namespace mirrowdale::db
