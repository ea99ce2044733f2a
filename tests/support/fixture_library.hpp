#pragma once
// A generated library folder for tests and benchmarks: `library.db` with its tags and watched
// directories, and one database per directory holding images, file records and tag links, all
// through the product's own schema code.  The data are a pure function of the seed and of each
// image's global index, so a dataset can be written into one directory database or spread over
// several and still hold the same rows (ids included: image g gets id g + 1 wherever it lands).
//
// Mix per image: about 1.1 file records, about 10 tags from the tag set (popular tags far more
// often than rare ones), 2% with every file missing, 1% discarded in curation, 5% videos, dates in
// both stored forms, some images without a modification time, size or name.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::testing {

struct FixtureOptions {
    std::int64_t images = 1000;
    int directories = 1;
    std::uint64_t seed = 1;
    int tags = 5000;
    int tags_per_image = 10;
    // Plain ASCII names and no image without a file name: the per-directory order and the merged
    // order then agree exactly, as the split-versus-single comparisons need.
    bool ascii_names = false;
    // Threads writing directory databases at once; 0 takes the machine's core count.
    int threads = 0;
    std::int64_t images_per_transaction = 20'000;
};

struct FixtureLibrary {
    db::Library library;
    std::vector<std::int64_t> directory_ids;
    std::vector<std::int64_t> images_per_directory;  // beside directory_ids
};

// Writes the fixture into `root` (created when missing; expected empty) and opens it.
std::expected<FixtureLibrary, std::string> make_fixture_library(const std::filesystem::path& root,
                                                                const FixtureOptions& options);

// The directory (an index into directory_ids) that image `g` of a fixture with `directories`
// directories lands in.
int fixture_directory_of(std::uint64_t seed, std::int64_t g, int directories);

}  // namespace mirrowdale::testing
