// Throughput of image thumbnails: files per second for a photo-sized JPEG and a PNG with alpha,
// with several files in flight (as the thumbnail pass runs them) and different numbers of
// threads per image pipeline. Run a Release build: bench_thumbnails --benchmark_min_time=2
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <vips/vips.h>

#include "services/media/thumbnails.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale::services;

struct Fixtures {
    fs::path dir;
    fs::path jpeg;
    fs::path png;
    Fixtures() {
        dir = fs::temp_directory_path() / ("mirrowdale-bench-thumbs-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        jpeg = dir / "photo.jpg";
        png = dir / "overlay.png";
        std::string make_jpeg = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=4000x3000,noise=alls=12:allf=t' "
                                "-frames:v 1 -q:v 3 '" + jpeg.string() + "' </dev/null";
        std::string make_png = "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=1600x1200,format=rgba,"
                               "geq=r=r(X\\,Y):g=g(X\\,Y):b=b(X\\,Y):a=X/7' -frames:v 1 '" + png.string() +
                               "' </dev/null";
        if (std::system(make_jpeg.c_str()) != 0 || std::system(make_png.c_str()) != 0) std::abort();
        (void)ensure_image_library();
    }
    ~Fixtures() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

void run(benchmark::State& state, const fs::path& source) {
    vips_concurrency_set(static_cast<int>(state.range(0)));
    fs::path dest = fixtures().dir / ("t" + std::to_string(state.thread_index()) + ".webp");
    for (auto _ : state) {
        if (!generate_image_thumbnail(source, dest, kImportThumbnailSize)) state.SkipWithError("thumbnail failed");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_JpegPhoto(benchmark::State& state) { run(state, fixtures().jpeg); }
void BM_PngWithAlpha(benchmark::State& state) { run(state, fixtures().png); }

// Argument: threads per image pipeline. Threads(): files in flight.
BENCHMARK(BM_JpegPhoto)->Arg(1)->Arg(2)->Arg(4)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_PngWithAlpha)->Arg(1)->Arg(2)->Arg(4)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
