// The adjustment of a 6000×4000 JPEG, decode to encode as the adjust route does it (8-bit RGB
// decoded into a kept buffer, the single-precision pixel rule with its dither, JPEG at quality 75
// with the thumbnail beside it), beside the image library doing the same linear brightness change
// (v × 1.1) in the same run: once in-process (vips_linear1 and JPEG save) and once as the
// `vips linear` command. Also the pipeline's steps alone: decoding, the pixel rule with each way
// of hashing its dither that this processor runs, the JPEG writer, the thumbnail.
// bench_adjust_route measures the whole route over HTTP.
// Each benchmark reports the peak resident memory it reached (the process's high-water mark is
// reset before it), and the run ends with the pipeline's time over each anchor's (medians when
// repetitions are asked for).
// Run a Release build: bench_adjustment --benchmark_min_time=3
//   (--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true alternates the runs)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <unistd.h>
#include <vips/vips.h>

#include "services/editing/pixels.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/thumbnails.hpp"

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

// The kernel's peak resident set of this process starts again from the current one.
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// VmHWM of this process in MiB.
double peak_memory_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0.0;
}

struct PeakMemory {
    benchmark::State& state;
    explicit PeakMemory(benchmark::State& s) : state(s) { reset_peak_memory(); }
    ~PeakMemory() { state.counters["peak_MiB"] = peak_memory_mib(); }
};

void BM_AdjustRoutePipeline(benchmark::State& state) {
    auto out = fixture().dir / "adjusted.jpg";
    auto thumbnail = fixture().dir / "adjusted.webp";
    PeakMemory peak(state);
    for (auto _ : state) {
        auto image = editing::decode_packed8(fixture().jpeg, editing::reused_picture_buffer());
        if (!image) {
            state.SkipWithError("decode failed");
            break;
        }
        editing::apply_adjustment_pixels(*image, {10, 0, 0});
        std::expected<void, std::string> saved;
        const std::function<void()> writers[] = {
            [&] { saved = editing::save_image_in_format(*image, out, editing::ImageFormat::Jpeg); },
            [&] { (void)editing::save_thumbnail_of(*image, thumbnail, kImportThumbnailSize); },
        };
        editing::run_side_by_side(writers);
        editing::keep_picture_buffer(std::move(image->rgba));
        if (!saved) state.SkipWithError("save failed");
    }
}

const char* hashing_name(editing::DitherHashing hashing) {
    switch (hashing) {
        case editing::DitherHashing::Avx2:
            return "avx2";
        case editing::DitherHashing::Avx512:
            return "avx512";
        default:
            return "portable";
    }
}

// The rule alone, on a copy of the decoded picture made outside the timing, with the hashing
// the benchmark's argument names (an index into the ways this processor runs).
void BM_PixelRuleOnly(benchmark::State& state) {
    const auto ways = editing::supported_dither_hashing();
    const auto hashing = ways.at(static_cast<std::size_t>(state.range(0)));
    state.SetLabel(hashing_name(hashing));
    auto source = editing::decode_packed8(fixture().jpeg);
    for (auto _ : state) {
        state.PauseTiming();
        auto image = *source;
        state.ResumeTiming();
        editing::apply_adjustment_pixels(image, {10, 0, 0}, hashing);
        benchmark::DoNotOptimize(image.rgba.data());
    }
}

void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto image = editing::decode_packed8(fixture().jpeg, editing::reused_picture_buffer());
        benchmark::DoNotOptimize(image->rgba.data());
        editing::keep_picture_buffer(std::move(image->rgba));
    }
}

void BM_SaveJpegOnly(benchmark::State& state) {
    auto image = editing::decode_packed8(fixture().jpeg);
    auto out = fixture().dir / "saved.jpg";
    for (auto _ : state)
        if (!editing::save_image_in_format(*image, out, editing::ImageFormat::Jpeg)) state.SkipWithError("save failed");
}

void BM_ThumbnailOnly(benchmark::State& state) {
    auto image = editing::decode_packed8(fixture().jpeg);
    auto out = fixture().dir / "thumbnail.webp";
    for (auto _ : state)
        if (!editing::save_thumbnail_of(*image, out, kImportThumbnailSize)) state.SkipWithError("thumbnail failed");
}

void BM_VipsLinearInProcess(benchmark::State& state) {
    auto out = (fixture().dir / "vips-inproc.jpg").string();
    PeakMemory peak(state);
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
BENCHMARK(BM_PixelRuleOnly)
    ->DenseRange(0, static_cast<int>(editing::supported_dither_hashing().size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveJpegOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThumbnailOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsLinearInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VipsLinearCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console's table, and each benchmark's real time kept for the ratios: the median when
// repetitions are run, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && !medians_.contains(run.run_name.function_name))
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            if (median) {
                medians_[run.run_name.function_name] = true;
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }

    void print_ratios() const {
        auto time = [&](const char* name) {
            auto found = times_.find(name);
            return found == times_.end() ? 0.0 : found->second;
        };
        const double pipeline = time("BM_AdjustRoutePipeline");
        for (const char* anchor : {"BM_VipsLinearCommand", "BM_VipsLinearInProcess"})
            if (pipeline > 0 && time(anchor) > 0)
                std::printf("ratio BM_AdjustRoutePipeline / %s: %.2f\n", anchor, pipeline / time(anchor));
    }

private:
    std::map<std::string, double> times_;
    std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
