// Import throughput: files per second for importing a generated corpus of JPEG, PNG and WebP
// files into a fresh library (full mode: hashes, header, sample hash, rows, 400-pixel thumbnail),
// side by side with vipsthumbnail making 400-pixel lossless WebPs of the same files with the same
// parallelism (xargs -P). Run a Release build:
//   bench_ingest [files per kind, default 40] [parallelism list, default "1 4 8"]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/media/image_decoding.hpp"
#include "services/import/importer.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

// Blocks until the command ends, so a clock read before and after it spans the command's whole
// run. Only exit status 0 counts as success.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Photo-like pictures of 1920x1080 with noise, so that no two files share content.
std::vector<fs::path> make_corpus(const fs::path& dir, int per_kind) {
    // The options land after ffmpeg's input, so they set the output encoder. The empty string for
    // PNG leaves ffmpeg's defaults.
    struct Kind {
        const char* ext;
        const char* options;
    };
    const Kind kinds[] = {{"jpg", "-q:v 3"}, {"png", ""}, {"webp", "-c:v libwebp -quality 85"}};
    std::vector<fs::path> files;
    for (const auto& kind : kinds) {
        // fmt replaces only the braces and leaves %03d for ffmpeg to fill in, so the first kind
        // becomes jpg_%03d.jpg and then jpg_001.jpg, jpg_002.jpg and so on.
        std::string pattern = (dir / fmt::format("{}_%03d.{}", kind.ext, kind.ext)).string();
        // The source has no end of its own; -frames:v stops it after per_kind pictures. allf=t
        // makes the noise change from frame to frame.
        std::string cmd = fmt::format(
            "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1920x1080:rate=25,noise=alls=10:allf=t' "
            "-frames:v {} {} '{}' </dev/null",
            per_kind, kind.options, pattern);
        if (!shell(cmd)) {
            std::fprintf(stderr, "ffmpeg failed to make the corpus\n");
            std::exit(1);
        }
        // Rebuilds the names ffmpeg wrote, so the count must start at 1 and the padding must match
        // %03d above.
        for (int i = 1; i <= per_kind; ++i) files.push_back(dir / fmt::format("{}_{:03d}.{}", kind.ext, i, kind.ext));
    }
    return files;
}

// Returns files per second. Each parallelism gets its own empty library, so no run meets rows or
// thumbnails left by another.
double import_all(const fs::path& work, const std::vector<fs::path>& files, unsigned parallel) {
    fs::path root = work / fmt::format("lib-{}", parallel);
    fs::remove_all(root);
    fs::create_directories(root);
    auto library = db::open_library(root, "Bench");
    if (!library) {
        std::fprintf(stderr, "library: %s\n", library.error().c_str());
        std::exit(1);
    }
    auto conn = library->pool.get();
    (void)conn->get().exec("INSERT INTO watch_directories (id, path) VALUES (1, '/bench')");
    services::EventBus bus;
    services::ImportContext context{bus};
    std::atomic<std::size_t> next{0};
    std::atomic<int> failures{0};
    // Started after the library is open and its directory row is inserted, so that setup stays out
    // of the rate.
    auto start = Clock::now();
    {
        // The closing brace of this block destroys the jthreads, which joins them. The end time is
        // therefore read only after the last import, and the locals captured by reference outlive
        // the workers.
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < parallel; ++t) {
            workers.emplace_back([&] {
                // fetch_add hands each index to exactly one worker, so a slow file holds up only
                // its own thread. With 120 files and 4 workers, indexes 0 to 119 are imported and
                // the next four, 120 to 123, each end a worker.
                for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                    auto out = services::import_file(context, *library, files[i].string(), 1, false);
                    // A failed import is counted and reported, but still stays in the files the
                    // rate is computed from.
                    if (!out || out->status != services::ImportStatus::Imported) ++failures;
                }
            });
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures > 0) std::fprintf(stderr, "%d imports failed\n", failures.load());
    std::size_t thumbnails = 0;
    // Counted after the clock has stopped; each regular file adds 1.
    for (const auto& entry : fs::directory_iterator(root / "thumbnails")) thumbnails += entry.is_regular_file();
    if (thumbnails != files.size()) std::fprintf(stderr, "only %zu thumbnails were written\n", thumbnails);
    return files.size() / seconds;
}

double vipsthumbnail_all(const fs::path& work, const fs::path& corpus, std::size_t count, unsigned parallel) {
    fs::path out = work / fmt::format("vips-{}", parallel);
    fs::remove_all(out);
    fs::create_directories(out);
    // -n 1 starts one vipsthumbnail process per file, so process start-up is part of this time.
    // vipsthumbnail puts the input's name without its extension in place of %s; the kind at the
    // front of each corpus name keeps jpg_001 and png_001 from writing the same output.
    std::string cmd = fmt::format(
        "cd '{}' && ls | xargs -P {} -n 1 vipsthumbnail -s 400 -o '{}/%s.webp[lossless]'", corpus.string(), parallel,
        out.string());
    auto start = Clock::now();
    if (!shell(cmd)) std::fprintf(stderr, "vipsthumbnail failed\n");
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(out)) written += entry.is_regular_file();
    if (written != count) std::fprintf(stderr, "vipsthumbnail wrote only %zu files\n", written);
    return count / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    int per_kind = argc > 1 ? std::atoi(argv[1]) : 40;
    std::vector<unsigned> parallelism = {1, 4, 8};
    if (argc > 2) {
        parallelism.clear();
        std::istringstream in(argv[2]);
        // Reads numbers separated by spaces from one argument and stops at the first token that is
        // not a number: "2 x 8" gives only 2.
        for (unsigned p; in >> p;) parallelism.push_back(p);
    }
    util::log::set_level(util::log::Level::Warn);
    (void)services::ensure_image_library();

    // The process id keeps two runs at the same time out of each other's folders.
    fs::path work = fs::temp_directory_path() / fmt::format("mirrowdale-bench-ingest-{}", ::getpid());
    fs::path corpus = work / "corpus";
    fs::create_directories(corpus);
    auto files = make_corpus(corpus, per_kind);

    std::printf("%zu files (%d each of 1920x1080 JPEG, PNG, WebP), %u cores\n", files.size(), per_kind,
                std::thread::hardware_concurrency());
    std::printf("%-12s %18s %22s %8s\n", "parallelism", "import files/s", "vipsthumbnail files/s", "ratio");
    for (unsigned p : parallelism) {
        double ours = import_all(work, files, p);
        double theirs = vipsthumbnail_all(work, corpus, files.size(), p);
        // A ratio above 1 means the import was faster: 30 files/s against 20 prints 1.50.
        std::printf("%-12u %18.1f %22.1f %8.2f\n", p, ours, theirs, ours / theirs);
    }
    // With an error code, a failed clean-up does not throw after the results are printed.
    std::error_code ec;
    fs::remove_all(work, ec);
}
