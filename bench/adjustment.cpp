// The adjustment of a 6000×4000 JPEG, decode to encode as the adjust route does it (8-bit RGBA,
// the single-precision pixel rule with its dither, JPEG at quality 75), beside the image
// library doing the same linear brightness change (v × 1.1) in the same run: once in-process
// (vips_linear1 and JPEG save) and once as the `vips linear` command. Also the pixel rule alone.
// Run a Release build: bench_adjustment --benchmark_min_time=3s
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>
#include <vips/vips.h>

#include "services/editing/pixels.hpp"
#include "services/media/image_decoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirrowdale::services;

struct Fixture {
    fs::path dir;
    fs::path jpeg;
    Fixture() {
        dir = fs::temp_directory_path() / ("mirrowdale-bench-adjust-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        jpeg = dir / "photo.jpg";
        std::string make =
            "ffmpeg -nostdin -v error -y -f lavfi -i 'testsrc2=size=6000x4000,noise=alls=12:allf=t' "
            "-frames:v 1 -q:v 3 '" +
            jpeg.string() + "' </dev/null";
        if (std::system(make.c_str()) != 0) std::abort();
        (void)ensure_image_library();
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_AdjustRoutePipeline(benchmark::State& state) {
    auto out = fixture().dir / "adjusted.jpg";
    for (auto _ : state) {
        auto decoded = decode_image_file(fixture().jpeg);
        auto rgba = editing::to_rgba8(*decoded);
        decoded = Picture();
        editing::apply_adjustment_pixels(*rgba, {10, 0, 0});
        if (!editing::save_image_in_format(*rgba, out, editing::ImageFormat::Jpeg)) state.SkipWithError("save failed");
    }
}

void BM_PixelRuleOnly(benchmark::State& state) {
    auto decoded = decode_image_file(fixture().jpeg);
    auto source = editing::to_rgba8(*decoded);
    for (auto _ : state) {
        state.PauseTiming();
        auto image = *source;
        state.ResumeTiming();
        editing::apply_adjustment_pixels(image, {10, 0, 0});
        benchmark::DoNotOptimize(image.rgba.data());
    }
}

void BM_VipsLinearInProcess(benchmark::State& state) {
    auto out = (fixture().dir / "vips-inproc.jpg").string();
    for (auto _ : state) {
        VipsImage* in = vips_image_new_from_file(fixture().jpeg.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
        VipsImage* linear = nullptr;
        VipsImage* cast = nullptr;
        if (!in || vips_linear1(in, &linear, 1.1, 0.0, nullptr) != 0 || vips_cast_uchar(linear, &cast, nullptr) != 0 ||
            vips_jpegsave(cast, out.c_str(), "Q", 75, nullptr) != 0)
            state.SkipWithError("vips failed");
        for (auto* image : {cast, linear, in})
            if (image) g_object_unref(image);
    }
}

void BM_VipsLinearCommand(benchmark::State& state) {
    auto command = "vips linear '" + fixture().jpeg.string() + "' '" + (fixture().dir / "vips-cli.jpg[Q=75]").string() +
                   "' 1.1 0 --uchar";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("vips linear failed");
}

BENCHMARK(BM_AdjustRoutePipeline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PixelRuleOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsLinearInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsLinearCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
