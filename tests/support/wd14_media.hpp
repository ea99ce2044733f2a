#pragma once
// Watched directories and media rows for the WD14 tag-file tests: a folder registered in a
// library's `library.db`, its directory database, and image rows whose file record points at a
// real file. Setup failures throw, which fails the test that called.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/library.hpp"

namespace mirrowdale::testing {

// Registers `folder` (created when missing) and opens its database; answers the directory id.
std::int64_t add_watched_directory(const db::Library& library, const std::filesystem::path& folder);

// An image of the directory with one file record at `path`; the file is written with a few bytes
// when `write` is set. Answers the image id.
std::int64_t add_media(const db::Library& library, std::int64_t directory_id, const std::filesystem::path& path,
                       bool write = true);

// Runs a batch of statements on the directory's database, or on `library.db` for directory 0.
void exec_sql(const db::Library& library, std::int64_t directory_id, std::string_view sql);

// The first column of the first row, as an integer.
std::int64_t query_count(const db::Library& library, std::int64_t directory_id, std::string_view sql);

}  // namespace mirrowdale::testing
