// Scans of a watched directory next to the tools that do the same file work, in the same run:
//
// - the first fast scan of a fresh library (every file read, hashed and recorded) against
//   `xxhsum -H1` reading and hashing the same files with as many processes as the run's cores;
// - the rescan of the unchanged tree (every file's metadata read, nothing written) against
//   `find -printf` reading each file's times and size.
//
// The tree holds tiny JPEG files (no two alike) in folders of 1000. It is made once in the work
// folder and kept there for later runs ("tree-<files>"); each round scans it into a library of its
// own. Program and anchor take turns (the order flips every round) on whatever cores the run is
// pinned to: run both under one `taskset`. Prints every round and the medians, with the load
// average before and after (the machine is shared: the figures move with it). Run a Release
// build:
//   bench_rescan [files, default 100000] [rounds, default 3] [work folder, default the temp folder]
//                [reader threads of the scan, default the scan's own choice]
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <vips/vips.h>

#include "db/library.hpp"
#include "db/registry.hpp"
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
// so no two share content. A tree left complete by an earlier run is used as it is.
void make_tree(const fs::path& root, int files) {
    const fs::path done = root / ".complete";
    if (fs::exists(done)) return;
    fs::remove_all(root);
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
    std::ofstream(done) << files << "\n";
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

int run_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

double time_shell(const std::string& command) {
    auto start = Clock::now();
    if (std::system(command.c_str()) != 0) fail("failed: " + command);
    return seconds_since(start);
}

// Every file's times and size, as a rescan must read them to see whether a file changed.
double time_find_stat(const fs::path& root) {
    return time_shell(fmt::format("find '{}' -type f -printf '%T@ %s %p\\n' > /dev/null", root.string()));
}

// Every file read whole and hashed (XXH64), by as many processes as the run has cores.
double time_xxhsum(const fs::path& root, int cores) {
    return time_shell(
        fmt::format("find '{}' -type f -name '*.jpg' -print0 | xargs -0 -P {} -n 2000 xxhsum -H1 > /dev/null 2>&1",
                    root.string(), cores));
}

struct Scan {
    double seconds = 0;
    services::task_queue::ScanCounts counts;
};

Scan time_scan(const services::task_queue::TaskQueueContext& context, const db::Library& library, const fs::path& root,
               bool clean_deleted, std::optional<std::size_t> readers) {
    services::task_queue::ScanRequest request{.directory_path = root.string(),
                                              .directory_id = 1,
                                              .recursive = true,
                                              .clean_deleted = clean_deleted,
                                              .fast_import = true,
                                              .readers = readers};
    auto start = Clock::now();
    auto counts = services::task_queue::scan_directory_task(context, library, request);
    double seconds = seconds_since(start);
    if (!counts) fail("scan: " + counts.error().to_string());
    return {seconds, *counts};
}

db::LibraryRef fresh_library(const fs::path& root, const fs::path& tree) {
    fs::remove_all(root);
    fs::create_directories(root);
    auto library = db::open_library(root, "Bench");
    if (!library) fail("library: " + library.error());
    auto connection = library->pool.get();
    if (!connection) fail("pool: " + connection.error());
    if (!connection->get().exec(
            fmt::format("INSERT INTO watch_directories (id, path) VALUES (1, '{}')", tree.string())))
        fail("cannot add the directory");
    return std::make_shared<const db::Library>(std::move(*library));
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return fmt::format("{} {} {}", one, five, fifteen);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const fs::path base = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
    std::optional<std::size_t> readers;
    if (argc > 4) readers = static_cast<std::size_t>(std::atoi(argv[4]));
    util::log::set_level(util::log::Level::Warn);
    (void)services::ensure_image_library();
    const int cores = run_cores();

    const fs::path tree = base / fmt::format("tree-{}", files);
    const fs::path work = base / fmt::format("mirrowdale-bench-rescan-{}", ::getpid());
    auto start = Clock::now();
    make_tree(tree, files);
    std::printf("%d files in %d folders ready in %.1f s; %d cores; load average %s\n", files,
                (files + kFilesPerFolder - 1) / kFilesPerFolder, seconds_since(start), cores, load_average().c_str());

    std::printf("%-6s | %14s %14s %7s | %9s %11s %7s | %12s\n", "round", "first files/s", "xxhsum files/s", "ratio",
                "rescan s", "find+stat s", "ratio", "+clean-up s");
    std::vector<double> first_rates, hash_rates, first_ratios, rescans, finds, rescan_ratios;
    for (int round = 1; round <= rounds; ++round) {
        const bool anchor_first = round % 2 == 1;
        // The system may have let the tree's pages go since the last round: neither side of the
        // first comparison reads them from the disk.
        (void)time_xxhsum(tree, cores);
        auto library = fresh_library(work / fmt::format("library-{}", round), tree);
        services::task_queue::TaskQueueContext context;
        context.libraries = std::make_shared<db::LibraryRegistry>(library);
        context.events = std::make_shared<services::EventBus>();

        double hash_seconds = 0;
        Scan first;
        if (anchor_first) hash_seconds = time_xxhsum(tree, cores);
        first = time_scan(context, *library, tree, false, readers);
        if (!anchor_first) hash_seconds = time_xxhsum(tree, cores);
        if (first.counts.imported != static_cast<std::uint64_t>(files)) fail("not every file was imported");

        double find_seconds = 0;
        Scan rescan;
        if (anchor_first) find_seconds = time_find_stat(tree);
        rescan = time_scan(context, *library, tree, false, readers);
        if (!anchor_first) find_seconds = time_find_stat(tree);
        auto cleaned = time_scan(context, *library, tree, true, readers);
        if (rescan.counts.duplicates != static_cast<std::uint64_t>(files) || rescan.counts.imported != 0 ||
            cleaned.counts.duplicates != static_cast<std::uint64_t>(files))
            fail("a rescan of the unchanged tree changed something");

        const double first_rate = files / first.seconds;
        const double hash_rate = files / hash_seconds;
        first_rates.push_back(first_rate);
        hash_rates.push_back(hash_rate);
        first_ratios.push_back(first_rate / hash_rate);
        rescans.push_back(rescan.seconds);
        finds.push_back(find_seconds);
        rescan_ratios.push_back(rescan.seconds / find_seconds);
        std::printf("%-6d | %14.0f %14.0f %7.3f | %9.3f %11.3f %7.2f | %12.3f\n", round, first_rate, hash_rate,
                    first_rate / hash_rate, rescan.seconds, find_seconds, rescan.seconds / find_seconds,
                    cleaned.seconds);
        context = {};
        library.reset();
        fs::remove_all(work / fmt::format("library-{}", round));
    }
    std::printf("%-6s | %14.0f %14.0f %7.3f | %9.3f %11.3f %7.2f |\n", "median", median(first_rates),
                median(hash_rates), median(first_ratios), median(rescans), median(finds), median(rescan_ratios));
    std::printf("load average after: %s\n", load_average().c_str());
    std::error_code ec;
    fs::remove_all(work, ec);
}
