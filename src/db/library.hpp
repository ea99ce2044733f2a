#pragma once
// A library is a folder: `library.db`, a `thumbnails` folder, a `directories` folder with one
// database per watched directory, and `settings.json`, which carries the library's identity under
// `library_uuid`.  `open_library` turns such a folder into a `Library`; everything else reaches a
// library through the one it builds.
//
// What it promises: the root is made absolute and canonical before anything is opened, so one
// folder is one root however it was named; the identity is created once, through the settings
// writer's lock and an atomic replace, and read back unchanged ever after; a folder whose
// settings.json is valid JSON but not an object is refused and left untouched.

#include <filesystem>
#include <memory>
#include <string>

#include "db/connection.hpp"
#include "db/directory_db.hpp"
#include "db/pool.hpp"

namespace mirrowdale::db {

// Built once by open_library and never changed; shared by the registry and every user.
struct Library {
    std::string uuid;
    std::string name;
    std::filesystem::path root;  // absolute and canonical
    DirectoryDbCache directory_dbs;
    DbPool pool;
};

using LibraryRef = std::shared_ptr<const Library>;

// Errors are one readable text ("Library path does not exist: {}", "settings.json is not a JSON
// object", or the cause's own text).
Result<Library> open_library(const std::filesystem::path& root, std::string name);
Result<Library> open_library(const std::filesystem::path& root, std::string name, PoolOptions pool_options);

// The folder's uuid, written into its settings.json when missing (every other key kept).
Result<std::string> load_library_uuid(const std::filesystem::path& root);

// A random version-4 uuid, 36 lower-case characters.
std::string generate_library_uuid();

}  // namespace mirrowdale::db
