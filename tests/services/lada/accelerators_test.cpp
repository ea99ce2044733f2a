// Accelerator detection against small sysfs/procfs/dev trees made by each test.

#include <gtest/gtest.h>

#include "services/lada/accelerators.hpp"
#include "services/lada/lada_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::lada {
namespace {

namespace fs = std::filesystem;
using namespace fixture;
using mirrowdale::testing::TempDir;
using P = LadaBackendPreference;

// The 64 in x86_64 comes before the driver version and must not be taken for it.
constexpr std::string_view kVersion = "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22\n";

// One fake computer, starting with no cards, to which a test adds hardware step by step. dir_ has
// to stay declared before roots, because members are initialised in declaration order and roots
// builds its paths from it.
class Machine {
    TempDir dir_;

public:
    AcceleratorRoots roots{dir_ / "sys", dir_ / "proc", dir_ / "dev"};
    // Without any card there is still an empty class/drm directory to list.
    Machine() { fs::create_directories(dir_ / "sys/class/drm"); }
    // Returns the device directory so that intel() can add more files beside the vendor id.
    fs::path card(std::string_view name, std::string_view vendor) {
        const fs::path device = roots.sys / "class/drm" / name / "device";
        write_file(device / "vendor", vendor);
        return device;
    }
    // Turning a flag off leaves out the version file or the control node, giving a card that is
    // present but not usable. The vendor id is in capitals with a newline here, and in lower case
    // without one for Intel, so both spellings get parsed.
    void nvidia(bool version = true, bool ctl = true) {
        card("card0", "0X10DE\n");
        if (version) write_file(roots.proc / "driver/nvidia/version", kVersion);
        if (ctl) write_file(roots.dev / "nvidiactl", "");
    }
    void intel(std::string_view name, std::string_view uevent, bool node) {
        const fs::path device = card(name, "0x8086");
        write_file(device / "uevent", uevent);
        // The name must end in a single digit: card1 gives 128 + 1, so renderD129. With node
        // false, sysfs still lists that render device but dev has no matching entry.
        const std::string render = "renderD" + std::to_string(128 + name.back() - '0');
        fs::create_directories(device / "drm" / render);
        if (node) write_file(roots.dev / "dri" / render, "");
    }
};

// Folds both outcomes into one type so a test can compare a single value: a chosen backend comes
// back as Ready with its word, such as "cuda", as the reason. Detection runs again on each call,
// so hardware added between calls is seen. The default minimum of 550 equals the major version in
// kVersion.
AcceleratorProblem problem_of(const Machine& m, P preference, std::uint32_t minimum = 550) {
    auto compat = compatibility();
    compat.cuda.minimum_driver_major = minimum;
    auto selection = select_lada_accelerator(detect_accelerators(m.roots), preference, compat);
    if (auto* p = std::get_if<AcceleratorProblem>(&selection)) return *p;
    return {LadaState::Ready, std::string(backend_word(std::get<LadaBackend>(selection)))};
}

TEST(LadaAccelerators, NvidiaDetection) {
    EXPECT_EQ(parse_nvidia_driver_major(kVersion), 550u);
    // The first dotted number does not fit in 32 bits, so it is passed over and the search goes on
    // to 12.3.
    EXPECT_EQ(parse_nvidia_driver_major("x86_64 99999999999.1 12.3"), 12u);
    // A dot without digits before it does not start a version.
    EXPECT_FALSE(parse_nvidia_driver_major("no version .5 here"));

    Machine m;
    // Connector and render entries carry the NVIDIA vendor id too, but must not count as cards.
    m.card("card0-DP-1", "0x10de");
    m.card("renderD128", "0x10de");
    fs::create_directories(m.roots.sys / "class/drm/card1/device");  // no vendor file
    EXPECT_FALSE(detect_accelerators(m.roots).nvidia_present);
    m.nvidia();
    auto inv = detect_accelerators(m.roots);
    EXPECT_TRUE(inv.nvidia_usable);
    EXPECT_EQ(inv.nvidia_driver_version, "550.54.14");
    EXPECT_EQ(problem_of(m, P::Cuda, 550).reason, "cuda");
    // One above the installed 550. An explicit choice and auto both refuse the driver, each with
    // its own wording.
    auto old = problem_of(m, P::Cuda, 551);
    EXPECT_EQ(old.state, LadaState::IncompatibleDriver);
    EXPECT_EQ(old.reason, "NVIDIA driver 550.54.14 is installed, but this cu128 bundle requires driver 551 or newer");
    EXPECT_EQ(problem_of(m, P::Auto, 551).reason,
              "NVIDIA driver 550.54.14 is incompatible with the available cu128 bundle");
    EXPECT_EQ(problem_of(m, P::Xpu).state, LadaState::AcceleratorUnavailable);
}

TEST(LadaAccelerators, DecisionTable) {
    const std::string nvidia_problem =
        "An NVIDIA GPU was detected, but a loaded driver and /dev/nvidiactl are required";
    const std::string intel_problem = "An Intel GPU was detected, but a usable i915/xe render device is unavailable";
    const std::string none = "No supported NVIDIA CUDA or Intel XPU accelerator was detected";
    {
        Machine m;
        EXPECT_EQ(problem_of(m, P::Auto).reason, none);
        EXPECT_EQ(problem_of(m, P::Auto).state, LadaState::AcceleratorUnavailable);
    }
    {
        Machine m;  // no version file
        m.nvidia(false);
        EXPECT_EQ(problem_of(m, P::Cuda).reason, nvidia_problem);
        // The driver name has to match in full: i915x is not i915, even though its render node
        // exists.
        m.intel("card1", "DRIVER=i915x\n", true);
        EXPECT_EQ(problem_of(m, P::Auto).reason, nvidia_problem);  // NVIDIA's text wins
        EXPECT_EQ(problem_of(m, P::Xpu).reason, intel_problem);
    }
    {
        Machine m;  // first Intel card lacks its node, the second has one; CRLF uevent
        m.intel("card1", "DRIVER=i915\n", false);
        // The driver line is found after another line, and its trailing carriage return must not
        // spoil the match.
        m.intel("card2", "MAJOR=226\r\nDRIVER=i915\r\n", true);
        EXPECT_EQ(problem_of(m, P::Xpu).reason, "xpu");
        // Asking for CUDA does not fall back to the working Intel card.
        EXPECT_EQ(problem_of(m, P::Cuda).reason, none);
        m.nvidia();
        EXPECT_EQ(problem_of(m, P::Auto).reason, "cuda");  // CUDA wins under auto
    }
    {
        Machine m;  // a usable Intel card whose driver the bundle does not list
        m.intel("card1", "DRIVER=xe\n", true);
        // Selection is called directly here because problem_of can only vary the CUDA minimum, not
        // the Intel driver list.
        auto compat = compatibility();
        compat.xpu.kernel_drivers = {"i915"};
        auto selection = select_lada_accelerator(detect_accelerators(m.roots), P::Auto, compat);
        ASSERT_TRUE(std::holds_alternative<AcceleratorProblem>(selection));
        EXPECT_EQ(std::get<AcceleratorProblem>(selection).reason, "A detected accelerator has no compatible driver");
        // Takes the unaltered compatibility, not the narrowed copy, and does its own detection
        // from the roots.
        EXPECT_EQ(diagnose_accelerator_failure(P::Xpu, compatibility(), m.roots).reason,
                  "The selected accelerator is present, but the installed runtime could not use its driver");
    }
}

}  // namespace
}  // namespace mirrowdale::services::lada
