/*
 * Reads sysfs, procfs and device nodes into an inventory of NVIDIA and Intel GPUs, then picks the
 * backend whose driver suits a deployment. Detection keeps "present" (a card is on the bus) apart
 * from "usable" (its driver and device node are there too), and selection turns that difference
 * into the reason it reports. Selection works from the inventory alone, while
 * `diagnose_accelerator_failure` detects afresh and then runs the same selection.
 */
#include "services/lada/accelerators.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "services/lada/text.hpp"

namespace mirrowdale::services::lada {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNvidiaProblem =
    "An NVIDIA GPU was detected, but a loaded driver and /dev/nvidiactl are required";
constexpr std::string_view kIntelProblem =
    "An Intel GPU was detected, but a usable i915/xe render device is unavailable";

// An empty file gives an empty string; nothing is returned only when opening or reading fails.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return lossy_utf8(out.str());
}

std::string trimmed_lower(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return ascii_lower(text);
}

// A folder that cannot be opened gives an empty list, and names read before a later error are
// kept. The `error_code` forms keep the directory calls from throwing.
std::vector<std::string> list_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        names.push_back(lossy_utf8(it->path().filename().string()));
    }
    return names;
}

bool digit_or_dot(char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }

// Takes the first word that starts with a digit and contains a dot, then cuts what follows its
// last digit or dot: "535.129.03," becomes "535.129.03".
std::optional<std::string> driver_version_word(std::string_view text) {
    std::istringstream words{std::string(text)};
    std::string word;
    while (words >> word) {
        if (!std::isdigit(static_cast<unsigned char>(word.front())) || word.find('.') == std::string::npos) continue;
        const auto first = std::find_if(word.begin(), word.end(), digit_or_dot);
        // `base()` of the reverse iterator points just past the last matching character, which is
        // the end the string constructor needs.
        const auto last = std::find_if(word.rbegin(), word.rend(), digit_or_dot).base();
        return std::string(first, last);
    }
    return std::nullopt;
}

}  // namespace

// Walks over runs of digits and dots and returns the number before the first dot of the first run
// that fits. In "x86_64 Kernel Module 535.129.03" the runs "86" and "64" have no dot and are
// passed over, and "535.129.03" gives 535.
std::optional<std::uint32_t> parse_nvidia_driver_major(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!digit_or_dot(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && digit_or_dot(text[end])) ++end;
        const std::string_view run = text.substr(i, end - i);
        i = end;
        const auto dot = run.find('.');
        // `dot == 0` covers a run such as "." or ".5", which has no number before its dot.
        if (dot == std::string_view::npos || dot == 0) continue;
        std::uint32_t major = 0;
        const auto [ptr, ec] = std::from_chars(run.data(), run.data() + dot, major);
        // A number too large for 32 bits fails here, and the search goes on with the next run.
        if (ec == std::errc() && ptr == run.data() + dot) return major;
    }
    return std::nullopt;
}

AcceleratorInventory detect_accelerators(const AcceleratorRoots& roots) {
    AcceleratorInventory inv;
    const fs::path drm = roots.sys / "class" / "drm";
    std::vector<fs::path> intel_cards;
    for (const auto& name : list_names(drm)) {
        // The folder also lists connectors such as `card0-HDMI-A-1` and render nodes such as
        // `renderD128`; only the cards themselves are wanted.
        if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;
        const fs::path device = drm / name / "device";
        auto vendor = read_text(device / "vendor");
        if (!vendor) continue;
        // The sysfs text ends in a newline, which would defeat the comparisons below.
        const std::string id = trimmed_lower(*vendor);
        if (id == "0x10de") inv.nvidia_present = true;
        if (id == "0x8086") intel_cards.push_back(device);
    }
    inv.intel_present = !intel_cards.empty();
    if (inv.nvidia_present) {
        auto version = read_text(roots.proc / "driver" / "nvidia" / "version");
        // The card is known from the bus even when no driver is loaded, so usability needs three
        // more things: a readable version file, a major number in it and the control node.
        const bool major = version && parse_nvidia_driver_major(*version).has_value();
        inv.nvidia_usable = version && major && path_exists(roots.dev / "nvidiactl");
        if (version) inv.nvidia_driver_version = driver_version_word(*version);
        if (!inv.nvidia_usable) inv.nvidia_problem = std::string(kNvidiaProblem);
    }
    for (const auto& device : intel_cards) {
        auto uevent = read_text(device / "uevent");
        if (!uevent) continue;
        std::optional<std::string> driver;
        std::istringstream lines(*uevent);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line == "DRIVER=xe" || line == "DRIVER=i915") {
                // Drops the seven characters of "DRIVER=", leaving `xe` or `i915`.
                driver = line.substr(7);
                break;
            }
        }
        if (!driver) continue;
        std::error_code ec;
        if (!fs::is_directory(device / "drm", ec)) continue;
        for (const auto& entry : list_names(device / "drm")) {
            // The render node has to exist both under the card in sysfs and in `/dev/dri`; a card
            // without the second is present but not usable.
            if (entry.starts_with("renderD") && path_exists(roots.dev / "dri" / entry)) {
                inv.intel_usable = true;
                inv.intel_kernel_driver = driver;
                break;
            }
        }
        // The first usable card settles the driver name; later cards are not looked at.
        if (inv.intel_usable) break;
    }
    if (inv.intel_present && !inv.intel_usable) inv.intel_problem = std::string(kIntelProblem);
    return inv;
}

// Returns a backend when one fits the preference, otherwise a problem with its reason. With a
// minimum of 525, driver 470.82 gives major 470 and rules CUDA out: `Auto` then takes a fitting
// Intel card, while `Cuda` goes on to the message about the older driver.
AcceleratorSelection select_lada_accelerator(const AcceleratorInventory& inv, LadaBackendPreference preference,
                                             const LadaBackendCompatibility& compatibility) {
    const auto major = inv.nvidia_driver_version ? parse_nvidia_driver_major(*inv.nvidia_driver_version) : std::nullopt;
    const bool cuda =
        inv.nvidia_driver_version && inv.nvidia_usable && major && *major >= compatibility.cuda.minimum_driver_major;
    const auto& drivers = compatibility.xpu.kernel_drivers;
    // A usable card is not enough: its kernel driver must also be among those the deployment
    // lists.
    const bool xpu = inv.intel_kernel_driver && inv.intel_usable &&
                     std::find(drivers.begin(), drivers.end(), *inv.intel_kernel_driver) != drivers.end();
    using P = LadaBackendPreference;
    // CUDA is tested first, so `Auto` prefers it when both backends fit.
    if ((preference == P::Auto || preference == P::Cuda) && cuda) return LadaBackend::Cuda;
    if ((preference == P::Auto || preference == P::Xpu) && xpu) return LadaBackend::Xpu;

    // Reached only when no allowed backend fits; from here on the code just chooses the
    // explanation.
    const std::string version = inv.nvidia_driver_version.value_or("unknown");
    bool present = false;
    std::optional<std::string> text;
    switch (preference) {
        case P::Cuda:
            present = inv.nvidia_present;
            if (inv.nvidia_usable)
                text = fmt::format("NVIDIA driver {} is installed, but this {} bundle requires driver {} or newer",
                                   version, compatibility.cuda.variant, compatibility.cuda.minimum_driver_major);
            else
                text = inv.nvidia_problem;
            break;
        case P::Xpu:
            present = inv.intel_present;
            // Empty when the card is usable but its driver is not listed; the general text at the
            // end then applies.
            text = inv.intel_problem;
            break;
        case P::Auto:
            present = inv.nvidia_present || inv.intel_present;
            // A card that cannot be used at all is reported before a driver that works but is too
            // old, and NVIDIA before Intel.
            if (inv.nvidia_problem)
                text = inv.nvidia_problem;
            else if (inv.intel_problem)
                text = inv.intel_problem;
            else if (inv.nvidia_usable)
                text = fmt::format("NVIDIA driver {} is incompatible with the available {} bundle", version,
                                   compatibility.cuda.variant);
            break;
    }
    // Absence outranks any text chosen above, and for `Cuda` or `Xpu` only that maker's card
    // counts as present.
    if (!present)
        return AcceleratorProblem{LadaState::AcceleratorUnavailable,
                                  "No supported NVIDIA CUDA or Intel XPU accelerator was detected"};
    return AcceleratorProblem{LadaState::IncompatibleDriver,
                              text.value_or("A detected accelerator has no compatible driver")};
}

// Explains a failure by running detection and selection again: a problem found now is the answer.
// If a backend still fits, the hardware and driver checks have passed, so the reason names the
// installed runtime's use of the driver.
AcceleratorProblem diagnose_accelerator_failure(LadaBackendPreference preference,
                                                const LadaBackendCompatibility& compatibility,
                                                const AcceleratorRoots& roots) {
    auto selection = select_lada_accelerator(detect_accelerators(roots), preference, compatibility);
    if (auto* problem = std::get_if<AcceleratorProblem>(&selection)) return *problem;
    return AcceleratorProblem{
        LadaState::IncompatibleDriver,
        "The selected accelerator is present, but the installed runtime could not use its driver"};
}

}  // namespace mirrowdale::services::lada
