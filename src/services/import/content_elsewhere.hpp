#pragma once
// The content hash reads only a file's first and last blocks, so two different files can share
// it; and thumbnails, preview frames and failure marks are named by it across the whole library.
// Before a directory starts an image of a hash that none of its own images holds, the importer
// looks here for files of that hash that the library's other databases record (the other
// directories', and images kept in `library.db`), to compare their whole content with its file.
//
// Each database is read through a read-only connection of its own, opened on the first look and
// kept for the life of the object (one import, or one batch of them); no statement is left on a
// row, so no read snapshot is held between looks. A database that cannot be read is passed over:
// another directory's damaged or missing database must not stop imports here. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "db/library.hpp"

namespace mirrowdale::services {

class ContentElsewhere {
public:
    ContentElsewhere(const db::Library& library, std::int64_t directory_id);

    // Paths of files that images of the other databases record under `hash`, a few of each.
    std::vector<std::string> paths_of(const std::string& hash);

private:
    struct Source {
        std::filesystem::path database;
        std::optional<db::Connection> connection;
        bool unreadable = false;
    };
    void open_sources();

    const db::Library& library_;
    std::int64_t directory_id_;
    std::optional<std::vector<Source>> sources_;
};

}  // namespace mirrowdale::services
