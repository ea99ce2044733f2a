// WD14 tag-file import: sidecars per second for one import over a library of several watched
// directories, each media file with a sidecar of a few tags. Every sidecar is applied with its own
// recount over all directory databases of the library, so the figure falls as directories are
// added. Run a Release build:
//   bench_wd14_import [sidecars, default 10000] [directories, default 10]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/wd14_sidecar/operation.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wd14_media.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

// Fills a temporary library with watched folders of media files and sidecars, then times a single
// import over all of them and prints the rate as a Markdown table. The clock covers the import
// alone, not the building of the folders and rows. Errors that main checks for end here with exit
// status 1, so no figure is printed for a run that failed or imported only part of the sidecars.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_wd14_import: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int sidecars = argc > 1 ? std::atoi(argv[1]) : 10'000;
    const int directories = argc > 2 ? std::atoi(argv[2]) : 10;
    // atoi gives 0 for text that is not a number, so this catches such arguments too. It also
    // keeps the division by directories below from dividing by zero.
    if (sidecars <= 0 || directories <= 0) fail("usage: bench_wd14_import [sidecars] [directories]");
    testing::TempDir tmp("mirrowdale-bench-wd14");
    fs::create_directories(tmp / "lib");
    auto opened = db::open_library(tmp / "lib", "Bench");
    if (!opened) fail(opened.error());
    db::LibraryRegistry registry(std::make_shared<const db::Library>(std::move(*opened)));
    const auto& library = *registry.primary();

    services::wd14_sidecar::Wd14Request request;
    // Rounded up so the folders have room for every sidecar; the min in the loop then cuts the
    // last share. 10 sidecars over 4 directories give 3 per directory, filled as 3, 3, 3 and 1.
    const int per_directory = (sidecars + directories - 1) / directories;
    int made = 0;
    for (int d = 0; d < directories; ++d) {
        // The canonical form resolves symlinks in the temporary path before it is registered and
        // stored in the rows.
        const auto folder = fs::canonical(tmp.path()) / fmt::format("media{}", d);
        const auto id = testing::add_watched_directory(library, folder);
        request.directories.push_back({"primary", id});
        const int count = std::min(per_directory, sidecars - made);
        // Ids restart at 1 in each directory, and row i points at i.jpg, which the loop below
        // writes. The directory id in the hash keeps equal image ids in different directories from
        // sharing one.
        testing::exec_sql(library, id,
                          fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                                      "INSERT INTO images (id, filename, file_hash) SELECT i, 'f', '{1}-' || i FROM n;"
                                      "INSERT INTO image_files (image_id, original_path) "
                                      "SELECT id, '{2}/' || id || '.jpg' FROM images",
                                      count, id, folder.string()));
        for (int i = 1; i <= count; ++i) {
            testing::write_file(folder / fmt::format("{}.jpg", i), "m");
            // One tag common to all sidecars and two that vary and differ in case: i = 501 gives
            // shared, tag_1 and Tag_507.
            testing::write_file(folder / fmt::format("{}.txt", i),
                                fmt::format("shared, tag_{}, Tag_{}\n", i % 500, (i * 7) % 1000));
        }
        made += count;
    }

    const auto start = Clock::now();
    auto report = services::wd14_sidecar::run_wd14_operation(registry, services::wd14_sidecar::Wd14Operation::Import,
                                                             std::move(request));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!report) fail(report.error().to_string());
    // A report can come back with fewer successes than sidecars written, and the rate below
    // divides made by the time, so the two must agree.
    if (report->summary.sidecars_succeeded != static_cast<std::uint64_t>(made))
        fail(fmt::format("{} of {} sidecars imported", report->summary.sidecars_succeeded, made));
    fmt::print("| sidecars | directories | seconds | sidecars/s |\n|---|---|---|---|\n| {} | {} | {:.2f} | {:.0f} |\n",
               made, directories, seconds, made / seconds);
    return 0;
}
