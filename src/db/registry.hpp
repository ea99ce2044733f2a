#pragma once
// The open libraries of the process: the primary library, open for the whole run, and the
// mounted ones, keyed by uuid.  A library answers to its uuid; the primary also to "primary".
// Lookups of the primary take no lock; the map is behind one read-write lock held only for the
// probe, insertion or removal, never across database or file work.  A library handed out stays
// usable after it is unmounted, for as long as its holder keeps the reference.

#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::db {

class LibraryRegistry {
public:
    explicit LibraryRegistry(LibraryRef primary);

    const LibraryRef& primary() const { return primary_; }

    // The library for an id compared byte for byte, or null.
    LibraryRef get_library(std::string_view id) const;
    bool is_library_mounted(std::string_view id) const;
    // The primary first, then the mounted libraries in no defined order.
    std::vector<LibraryRef> all_libraries() const;
    // Stores the library under its own uuid, replacing an entry of the same uuid; answers the uuid.
    std::string register_library(Library library);
    // False for the primary library and for an id that is not mounted.
    bool unmount_library(std::string_view id);

private:
    bool is_primary(std::string_view id) const;

    LibraryRef primary_;
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::string, LibraryRef> mounted_;
};

// get_library, or "Library '{id}' not found or not mounted".
std::expected<LibraryRef, std::string> require_library(const LibraryRegistry& registry, std::string_view id);

}  // namespace mirrowdale::db
