/*
 * Finds, mounts and unmounts libraries by id. Lookups and unmounting test for the primary first,
 * because its reference lives outside the map and `primary_` is not reassigned here, which is why
 * that test needs no lock. Every answer is a shared reference copied while the lock is held, so an
 * unmount on another thread cannot destroy a library between being found and being returned.
 */
#include "db/registry.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace mirrowdale::db {

LibraryRegistry::LibraryRegistry(LibraryRef primary) : primary_(std::move(primary)) {}

bool LibraryRegistry::is_primary(std::string_view id) const { return id == "primary" || id == primary_->uuid; }

LibraryRef LibraryRegistry::get_library(std::string_view id) const {
    if (is_primary(id)) return primary_;
    std::shared_lock lock(mutex_);
    auto it = mounted_.find(std::string(id));
    return it == mounted_.end() ? nullptr : it->second;
}

bool LibraryRegistry::is_library_mounted(std::string_view id) const {
    if (is_primary(id)) return true;
    std::shared_lock lock(mutex_);
    return mounted_.contains(std::string(id));
}

std::vector<LibraryRef> LibraryRegistry::all_libraries() const {
    std::vector<LibraryRef> libraries{primary_};
    std::shared_lock lock(mutex_);
    libraries.reserve(1 + mounted_.size());
    for (const auto& [uuid, library] : mounted_) libraries.push_back(library);
    return libraries;
}

std::string LibraryRegistry::register_library(Library library) {
    std::string uuid = library.uuid;
    auto shared = std::make_shared<const Library>(std::move(library));
    LibraryRef replaced;
    {
        std::unique_lock lock(mutex_);
        // `operator[]` makes an empty slot for a new uuid, so `replaced` is null on a first mount
        // and holds the old library on a repeat.
        auto& slot = mounted_[uuid];
        replaced = std::exchange(slot, std::move(shared));
    }
    // `replaced` closes its pools here, outside the lock, if nobody else holds it.
    return uuid;
}

bool LibraryRegistry::unmount_library(std::string_view id) {
    if (is_primary(id)) return false;
    LibraryRef removed;
    {
        std::unique_lock lock(mutex_);
        auto it = mounted_.find(std::string(id));
        if (it == mounted_.end()) return false;
        // Taken out before the erase, so a last reference is dropped after the inner scope has
        // released the lock.
        removed = std::move(it->second);
        mounted_.erase(it);
    }
    return true;
}

std::expected<LibraryRef, std::string> require_library(const LibraryRegistry& registry, std::string_view id) {
    if (auto library = registry.get_library(id)) return library;
    return std::unexpected(fmt::format("Library '{}' not found or not mounted", id));
}

}  // namespace mirrowdale::db
