/*
 * Keeps the remembered removals in one JSON file that is read afresh for every call, with no copy
 * held in memory between calls. Each public function takes the same mutex for its whole read,
 * change and write, so two changes in this process cannot overwrite each other. The helpers do not
 * lock, and the mutex is not recursive, so no public function may call another while holding it.
 */
#include "services/watch/removed_subfolders.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "services/watch/log_target.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One change at a time within the process: each is a read, a change and a replacement.
std::mutex& memory_mutex() {
    static std::mutex mutex;
    return mutex;
}

fs::path memory_file(const db::Library& library) {
    return library.directory_dbs.directories_folder() / "removed_subfolders.json";
}

json read_memory(const db::Library& library) {
    std::ifstream in(memory_file(library), std::ios::binary);
    if (!in) return json::object();
    std::stringstream text;
    text << in.rdbuf();
    // Parsing with exceptions off gives a discarded value for broken text. That is no object, so
    // it ends as an empty memory just like a missing file.
    auto parsed = json::parse(text.str(), nullptr, false);
    if (!parsed.is_object()) return json::object();
    return parsed;
}

void write_memory(const db::Library& library, const json& memory) {
    auto file = memory_file(library);
    // An empty memory is stored as no file at all, which `read_memory` reads back as empty.
    if (memory.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return;
    }
    if (auto written = util::write_file_atomic(file, memory.dump(2)); !written)
        util::log::warn(kLogTarget, "[ParentWatcher] Failed to remember removed subfolders: {}", written.error());
}

bool holds(const json& list, const std::string& child) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [&](const json& item) {
               return item.is_string() && item.get_ref<const std::string&>() == child;
           });
}

void erase_child(json& list, const std::string& child) {
    if (!list.is_array()) return;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const json& item) { return item.is_string() && item.get<std::string>() == child; }),
               list.end());
}

}  // namespace

void remember_removed_subfolder(const db::Library& library, const std::string& parent, const std::string& child) {
    std::lock_guard lock(memory_mutex());
    auto memory = read_memory(library);
    // Indexing inserts a null for a parent not yet known; the next line turns that, or any other
    // value that is not a list, into an empty list.
    auto& list = memory[parent];
    if (!list.is_array()) list = json::array();
    if (holds(list, child)) return;
    list.push_back(child);
    write_memory(library, memory);
}

void forget_removed_subfolder(const db::Library& library, const std::string& child) {
    std::lock_guard lock(memory_mutex());
    auto memory = read_memory(library);
    bool changed = false;
    for (auto it = memory.begin(); it != memory.end();) {
        if (holds(*it, child)) {
            erase_child(*it, child);
            changed = true;
        }
        // Lists left empty are dropped with their parent. With {"/p": ["/p/a"]}, forgetting "/p/a"
        // empties the list, erases "/p" and so makes `write_memory` delete the file. Erasing gives
        // the next iterator, so the loop must not advance it again.
        it = it->is_array() && !it->empty() ? std::next(it) : memory.erase(it);
    }
    // Entries dropped only because they were empty or no list do not cause a write by themselves.
    if (changed) write_memory(library, memory);
}

void forget_parent_removals(const db::Library& library, const std::string& parent) {
    std::lock_guard lock(memory_mutex());
    auto memory = read_memory(library);
    if (memory.erase(parent) > 0) write_memory(library, memory);
}

bool is_removed_subfolder(const db::Library& library, const std::string& parent, const std::string& child) {
    std::lock_guard lock(memory_mutex());
    auto memory = read_memory(library);
    auto it = memory.find(parent);
    return it != memory.end() && holds(*it, child);
}

}  // namespace mirrowdale::services
