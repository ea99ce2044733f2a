#include "db/content_memo.hpp"

#include <memory>
#include <mutex>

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

void forget_handle(void* handle) {
    std::unique_ptr<ContentMemo> dropped;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.memos.find(static_cast<sqlite3*>(handle)); it != r.memos.end()) {
        dropped = std::move(it->second);
        r.memos.erase(it);
    }
}

void unused_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

}  // namespace

Result<std::uint32_t> data_version(Connection& connection) {
    // The pager notices another connection's commit only when a read begins; any statement that
    // reads the file begins one, and this is the cheapest.
    auto probe = connection.cached("PRAGMA data_version");
    if (!probe) return std::unexpected(probe.error());
    auto row = (*probe)->step();
    (*probe)->reset();  // ends that read at once
    if (!row) return std::unexpected(row.error());
    return last_data_version(connection);
}

std::uint32_t last_data_version(const Connection& connection) {
    unsigned int version = 0;
    sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_DATA_VERSION, &version);
    return version;
}

ContentMemo* ContentMemo::of(Connection& connection) {
    sqlite3* handle = connection.handle();
    if (!handle) return nullptr;
    auto& r = registry();
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.memos.find(handle); it != r.memos.end()) return it->second.get();
    }
    // Registered outside the lock: replacing a function runs the old one's destructor, which takes it.
    const int rc = sqlite3_create_function_v2(handle, "mirrowdale_content_memo", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              handle, unused_function, nullptr, nullptr, forget_handle);
    if (rc != SQLITE_OK) return nullptr;
    std::lock_guard lock(r.mutex);
    auto& slot = r.memos[handle];
    if (!slot) slot = std::make_unique<ContentMemo>();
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
