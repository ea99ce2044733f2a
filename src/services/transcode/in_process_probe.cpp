/*
 * Loads the media probe module with dlopen and wraps its C entries, which report through callbacks
 * and an error buffer, in C++ answers. The probe and the scan both go through `process_module`,
 * whose first call does the load and whose result, good or bad, is kept. Each then puts its stop
 * condition and deadline in a record on its own stack, and the module hands a pointer to that
 * record back to the callbacks. An empty optional means there is no module; an answer with
 * `answered` false means the module ran but failed or was stopped.
 */
#include "services/transcode/in_process_probe.hpp"

#include <dlfcn.h>

#include <exception>
#include <new>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "services/transcode/ffmpeg_command.hpp"
#include "util/log.hpp"

namespace mirrowdale::services::transcode {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Resolves the kernel's link to the running program, so the result does not depend on the working
// directory.
std::optional<fs::path> executable_folder() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::expected<MediaProbeModule, std::string> load_beside_executable() {
    const auto dir = executable_folder();
    if (!dir) return std::unexpected(std::string("cannot find the executable's folder"));
    // For a program in /opt/app/bin the tries are /opt/app/bin, /opt/app/bin/../lib/mirrowdale and
    // /opt/app, in that order.
    const fs::path candidates[] = {*dir / kMediaProbeModuleName,
                                   *dir / ".." / "lib" / "mirrowdale" / kMediaProbeModuleName,
                                   dir->parent_path() / kMediaProbeModuleName};
    return load_probe_module(candidates);
}

const std::expected<MediaProbeModule, std::string>& process_module() {
    // A failed load is kept too, so a module put in place later is found only after a restart.
    static const auto module = [] {
        auto loaded = load_beside_executable();
        if (!loaded)
            util::log::warn(kLogTarget,
                            "[Transcode] Probing with ffprobe and scanning with ffmpeg: the in-process probe is "
                            "unavailable ({})",
                            loaded.error());
        return loaded;
    }();
    return module;
}

// The module's callbacks are called from inside FFmpeg's C code, so nothing may leave them by
// exception.
bool stop_due(const std::function<bool()>& abandoned, Clock::time_point deadline) noexcept {
    if (Clock::now() >= deadline) return true;
    try {
        // An empty `abandoned` means no stop condition; calling it unchecked would throw and so
        // count as stopped.
        return abandoned && abandoned();
    } catch (...) {
        return true;  // a stop condition that cannot say counts as stopped
    }
}

// What the module's callbacks see of one probe.
struct ProbeCall {
    // A reference, so the caller's function must outlive the module's call.
    const std::function<bool()>& abandoned;
    Clock::time_point deadline;
    std::string facts;
    bool unwritten = false;  // the facts did not fit in memory
};

// What the module's callback sees of one scan.
struct ScanCall {
    const std::function<bool()>& abandoned;
    Clock::time_point deadline;
};

// The module's interrupt callback over a `Call` (a `ProbeCall` or a `ScanCall`).
template <class Call>
int interrupted(void* context) noexcept {
    // The void pointer carries no type: the template argument must be the type of the record
    // passed as context.
    const auto& call = *static_cast<const Call*>(context);
    return stop_due(call.abandoned, call.deadline) ? 1 : 0;
}

void probe_write(void* context, const char* text, std::size_t length) noexcept {
    auto& call = *static_cast<ProbeCall*>(context);
    try {
        call.facts.append(text, length);
    } catch (const std::bad_alloc&) {
        // A lost piece leaves a gap in the text, so the flag makes `probe_in_process` drop the
        // whole answer even when the module reports success.
        call.unwritten = true;
    }
}

}  // namespace

std::expected<MediaProbeModule, std::string> load_probe_module(std::span<const fs::path> candidates) {
    std::string reasons;
    for (const auto& path : candidates) {
        std::error_code ec;
        // A missing file adds no reason, which keeps "none found" apart from "found but unusable".
        if (!fs::exists(path, ec)) continue;
        // The module is linked to bind at once, so one that does not fit fails here rather than at
        // its first call; its symbols stay its own.  Never unloaded.
        void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
        if (module == nullptr) {
            // Reading the loader's message also clears it, hence the single call.
            const char* why = ::dlerror();
            reasons += fmt::format("; {}: {}", path.string(), why != nullptr ? why : "not loadable");
            continue;
        }
        void* probe = ::dlsym(module, kProbeSourceEntry);
        void* scan = ::dlsym(module, kScanSamplePeakEntry);
        if (probe != nullptr && scan != nullptr)
            return MediaProbeModule{reinterpret_cast<ProbeSourceEntry>(probe),
                                    reinterpret_cast<ScanSamplePeakEntry>(scan)};
        reasons +=
            fmt::format("; {}: no {}", path.string(), probe == nullptr ? kProbeSourceEntry : kScanSamplePeakEntry);
        ::dlclose(module);
    }
    if (reasons.empty()) return std::unexpected(fmt::format("no {} found", kMediaProbeModuleName));
    // Drops the leading "; ": "; a: x; b: y" becomes "a: x; b: y".
    return std::unexpected(reasons.substr(2));
}

bool preload_media_probe() { return process_module().has_value(); }

std::optional<InProcessProbe> probe_in_process(const fs::path& input, const std::function<bool()>& abandoned,
                                               std::chrono::milliseconds limit) {
    const auto& module = process_module();
    if (!module) return std::nullopt;
    // The clock starts after `process_module`, so a first load does not use up `limit`.
    ProbeCall call{abandoned, Clock::now() + limit, {}, false};
    char error[256] = {};
    InProcessProbe answer;
    const int status =
        module->probe_source(input.c_str(), interrupted<ProbeCall>, probe_write, &call, error, sizeof error);
    if (status != 0) {
        answer.error = error;
    } else if (call.unwritten) {
        answer.error = "out of memory";
    } else {
        answer.answered = true;
        answer.facts = std::move(call.facts);
    }
    return answer;
}

std::optional<InProcessPeak> scan_peak_in_process(const fs::path& input, std::chrono::microseconds span,
                                                  std::uint32_t settled_magnitude,
                                                  const std::function<bool()>& abandoned,
                                                  std::chrono::milliseconds limit) {
    const auto& module = process_module();
    if (!module) return std::nullopt;
    ScanCall call{abandoned, Clock::now() + limit};
    SamplePeakScan found{};
    char error[256] = {};
    InProcessPeak answer;
    // The span crosses as a plain count of microseconds: 15 seconds arrive as 15000000.
    if (module->scan_sample_peak(input.c_str(), span.count(), settled_magnitude, interrupted<ScanCall>, &call, &found,
                                 error, sizeof error) != 0) {
        // `magnitude` stays 0 here, which would read as silence, so check `answered` first.
        answer.error = error;
    } else {
        answer.answered = true;
        answer.magnitude = found.magnitude;
        answer.settled = found.settled != 0;
    }
    return answer;
}

}  // namespace mirrowdale::services::transcode
