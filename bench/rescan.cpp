// Rescan of an unchanged tree: seconds for a scan of a watched directory whose every file is
// already imported, next to `find` listing the same tree in the same run. The tree holds tiny
// JPEG files (a rescan of unchanged files reads metadata only, never contents), spread
// over folders of 1000; the library is filled by one fast scan first. `find` runs twice: listing
// names only, and reading each file's times and size as well. Run a Release build:
//   bench_rescan [files, default 100000] [rounds, default 3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vips/vips.h>

#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/media/image_decoding.hpp"
#include "services/task_queue/scan_task.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale;
using Clock = std::chrono::steady_clock;

constexpr int kFilesPerFolder = 1000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_rescan: %s\n", what.c_str());
    std::exit(1);
}

// A tiny JPEG that the importer reads, so the first scan imports every file.
std::string small_jpeg() {
    VipsImage* image = nullptr;
    if (vips_black(&image, 8, 8, "bands", 3, nullptr) != 0) fail("cannot draw the picture");
    void* buffer = nullptr;
    std::size_t length = 0;
    const int saved = vips_jpegsave_buffer(image, &buffer, &length, nullptr);
    g_object_unref(image);
    if (saved != 0) fail("cannot encode the picture");
    std::string bytes(static_cast<const char*>(buffer), length);
    g_free(buffer);
    return bytes;
}

// Each file is the same picture with its own number in a comment segment after the start marker,
// so no two share content.
void make_tree(const fs::path& root, int files) {
    const std::string jpeg = small_jpeg();
    for (int i = 0; i < files; ++i) {
        fs::path folder = root / fmt::format("d{:03d}", i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) fs::create_directories(folder);
        auto path = folder / fmt::format("img_{:06d}.jpg", i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot write " + path.string());
        const std::string comment = fmt::format("file {:06d}", i);
        std::string bytes = jpeg.substr(0, 2);
        bytes += "\xFF\xFE";
        bytes += static_cast<char>((comment.size() + 2) >> 8);
        bytes += static_cast<char>((comment.size() + 2) & 0xFF);
        bytes += comment;
        bytes += jpeg.substr(2);
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("short write");
        ::close(fd);
    }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `find` lists from the directory entries alone; with `stat` it also reads each file's metadata,
// as a rescan must to see whether a file changed.
double time_find(const fs::path& root, bool stat) {
    auto start = Clock::now();
    std::string command =
        fmt::format("find '{}' -type f {} > /dev/null", root.string(), stat ? "-printf '%T@ %s %p\\n'" : "");
    if (std::system(command.c_str()) != 0) fail("find failed");
    return seconds_since(start);
}

struct Scan {
    double seconds = 0;
    services::task_queue::ScanCounts counts;
};

Scan time_scan(const services::task_queue::TaskQueueContext& context, const db::Library& library,
               const fs::path& root, bool clean_deleted) {
    services::task_queue::ScanRequest request{
        .directory_path = root.string(), .directory_id = 1, .recursive = true, .clean_deleted = clean_deleted,
        .fast_import = true};
    auto start = Clock::now();
    auto counts = services::task_queue::scan_directory_task(context, library, request);
    double seconds = seconds_since(start);
    if (!counts) fail("scan: " + counts.error().to_string());
    return {seconds, *counts};
}

}  // namespace

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    util::log::set_level(util::log::Level::Warn);
    (void)services::ensure_image_library();

    fs::path work = fs::temp_directory_path() / fmt::format("mirrowdale-bench-rescan-{}", ::getpid());
    fs::path tree = work / "tree";
    fs::create_directories(tree);
    auto start = Clock::now();
    make_tree(tree, files);
    std::printf("%d files in %d folders written in %.1f s\n", files, (files + kFilesPerFolder - 1) / kFilesPerFolder,
                seconds_since(start));

    fs::create_directories(work / "library");
    auto library = db::open_library(work / "library", "Bench");
    if (!library) fail("library: " + library.error());
    {
        auto connection = library->pool.get();
        if (!connection) fail("pool: " + connection.error());
        if (!connection->get().exec(fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", tree.string())))
            fail("cannot add the directory");
    }
    services::task_queue::TaskQueueContext context;
    context.events = std::make_shared<services::EventBus>();

    auto first = time_scan(context, *library, tree, false);
    std::printf("first fast scan: %.1f s (%llu imported, %.0f files/s)\n", first.seconds,
                static_cast<unsigned long long>(first.counts.imported), files / first.seconds);
    if (first.counts.imported != static_cast<std::uint64_t>(files)) fail("not every file was imported");

    std::printf("%-6s %8s %13s %10s %19s %12s %19s %17s\n", "round", "find s", "find+stat s", "rescan s",
                "rescan+clean-up s", "rescan/find", "with clean-up/find", "rescan/find+stat");
    for (int round = 1; round <= rounds; ++round) {
        double find = time_find(tree, false);
        double find_stat = time_find(tree, true);
        auto rescan = time_scan(context, *library, tree, false);
        auto cleaned = time_scan(context, *library, tree, true);
        if (rescan.counts.duplicates != static_cast<std::uint64_t>(files) || rescan.counts.imported != 0 ||
            cleaned.counts.duplicates != static_cast<std::uint64_t>(files))
            fail("a rescan of the unchanged tree changed something");
        std::printf("%-6d %8.3f %13.3f %10.3f %19.3f %12.1f %19.1f %17.1f\n", round, find, find_stat, rescan.seconds,
                    cleaned.seconds, rescan.seconds / find, cleaned.seconds / find, rescan.seconds / find_stat);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
}
