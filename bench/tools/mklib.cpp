// Writes a generated library folder for benchmarks and manual tests:
//   mklib <folder> [--images N] [--directories D] [--seed S] [--tags T] [--threads K]
// The folder must not hold a library yet.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/fixture_library.hpp"

// Turns flag and value pairs into fixture options, has the fixture builder write the library into
// the folder given first, and prints what was made with the seconds it took. Exit status 2 means
// bad usage, 1 a failed build and 0 success.
int main(int argc, char** argv) {
    using namespace mirrowdale;
    if (argc < 2) {
        fmt::print(stderr, "usage: mklib <folder> [--images N] [--directories D] [--seed S] [--tags T] [--threads K]\n");
        return 2;
    }
    testing::FixtureOptions options;
    // Set before the flags are read, so a flag overrides them; seed, tags and threads keep the
    // defaults of FixtureOptions.
    options.images = 100'000;
    options.directories = 10;
    // Flags are read in pairs after the folder: "mklib out --seed 7 --tags 3" has argc 6, so i
    // takes 2 and 4.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        long long value = std::atoll(argv[i + 1]);
        if (flag == "--images") options.images = value;
        else if (flag == "--directories") options.directories = static_cast<int>(value);
        else if (flag == "--seed") options.seed = static_cast<std::uint64_t>(value);
        else if (flag == "--tags") options.tags = static_cast<int>(value);
        else if (flag == "--threads") options.threads = static_cast<int>(value);
        else {
            fmt::print(stderr, "unknown flag {}\n", flag);
            return 2;
        }
    }
    auto start = std::chrono::steady_clock::now();
    auto made = testing::make_fixture_library(argv[1], options);
    if (!made) {
        fmt::print(stderr, "mklib: {}\n", made.error());
        return 1;
    }
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fmt::print("{}: {} images in {} directories, library {} ({:.1f} s)\n", made->library.root.string(), options.images,
               options.directories, made->library.uuid, seconds);
    return 0;
}
