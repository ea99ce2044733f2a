/*
 * Checks the rules that adjust environment variables for media playback and webview painting, and
 * the readers that take settings from them. Most tests fill an in-memory environment, apply one
 * set of rules with stubbed machine probes, and compare the variables afterwards. Many cases turn
 * on the difference between an unset variable and one set to an empty string. The hook tests also
 * need a real file in a temporary folder, because its kind and owner decide whether it is
 * preloaded.
 */
#include "shell_logic/environment.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace mirrowdale::shell_logic {
namespace {

using mirrowdale::testing::TempDir;

// Compared as one string, so the order of the entries matters as well as their ranks.
const std::string kRanks =
    "vah264dec:MAX,vah265dec:MAX,vaav1dec:MAX,vavp9dec:MAX,nvh264dec:PRIMARY+1,nvh265dec:PRIMARY+1,"
    "nvav1dec:PRIMARY+1,nvvp9dec:PRIMARY+1,avdec_h264:MARGINAL,avdec_h265:MARGINAL";
// Neither byte can occur in UTF-8, so this stands for a variable that is set but unreadable as
// text.
const std::string kNotUtf8 = "\xff\xfe";

// The user id is the real one, so files that the tests create count as owned by the expected user.
MachineProbes probes(bool nvidia) { return {[nvidia] { return nvidia; }, ::getuid()}; }

// Applies the media rules to the given variables and returns the resulting feature ranks.
std::optional<std::string> after(std::map<std::string, std::string> vars, bool nvidia = false) {
    MapEnvironment env(std::move(vars));
    EXPECT_TRUE(apply_media_environment(env, probes(nvidia)));
    return env.get("GST_PLUGIN_FEATURE_RANK");
}

// Runs four variables through four starting states. Unset and non-UTF-8 values are replaced, while
// "custom" and even an empty string are kept.
TEST(MediaEnvironment, UnlessValidRules) {
    // (variable, value it gets when unset or not UTF-8)
    const std::pair<const char*, std::string> rows[] = {
        {"GST_PLUGIN_FEATURE_RANK", kRanks}, {"GST_VA_ALL_DRIVERS", "1"}, {"GST_GL_PLATFORM", "egl"},
        {"LIBVA_DRIVER_NAME", "nvidia"}};
    for (const auto& [name, value] : rows) {
        for (const std::optional<std::string>& before :
             {std::optional<std::string>{}, std::optional<std::string>(kNotUtf8), std::optional<std::string>(""),
              std::optional<std::string>("custom")}) {
            MapEnvironment env;
            // The unset state is made by not calling set at all, since setting an empty string is
            // a separate case.
            if (before) {
                ASSERT_TRUE(env.set(name, *before));
            }
            // The device is reported as present because LIBVA_DRIVER_NAME gets its value just in
            // that case.
            ASSERT_TRUE(apply_media_environment(env, probes(true)));
            const bool kept = before && *before != kNotUtf8;
            EXPECT_EQ(env.get(name), kept ? before : std::optional<std::string>(value)) << name;
        }
    }
}

// Without the device the rule is skipped entirely, so even an invalid value stays as it was.
TEST(MediaEnvironment, NvidiaDriverNamedOnlyWhereTheDeviceIs) {
    MapEnvironment without;
    ASSERT_TRUE(apply_media_environment(without, probes(false)));
    EXPECT_FALSE(without.get("LIBVA_DRIVER_NAME"));
    MapEnvironment invalid(std::map<std::string, std::string>{{"LIBVA_DRIVER_NAME", kNotUtf8}});
    ASSERT_TRUE(apply_media_environment(invalid, probes(false)));
    EXPECT_EQ(invalid.get("LIBVA_DRIVER_NAME"), kNotUtf8);
}

// Unlike the rules above, these ignore the earlier value: one variable is forced to "1" and the
// other is removed.
TEST(MediaEnvironment, AlwaysRules) {
    for (const char* before : {"0", "", "yes"}) {
        MapEnvironment env(std::map<std::string, std::string>{{"__NV_DISABLE_EXPLICIT_SYNC", before}, {"GDK_BACKEND", "wayland"}});
        ASSERT_TRUE(apply_media_environment(env, probes(false)));
        EXPECT_EQ(env.get("__NV_DISABLE_EXPLICIT_SYNC"), "1");
        EXPECT_FALSE(env.get("GDK_BACKEND"));
    }
    EXPECT_EQ(after({}), kRanks);
}

TEST(WebviewPaintEnvironment, PaintsOnTheCpuAndWithoutDmabufBuffersOnlyWithoutAGpu) {
    // The first two are handled separately: a user value for one does not stop the other from
    // being added. If the third is set, the no-DMABUF variable is not added.
    constexpr const char* kCpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
    constexpr const char* kNoDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
    constexpr const char* kForceDmabuf = "WEBKIT_FORCE_DMABUF_RENDERER";
    using Vars = std::map<std::string, std::string>;
    // (variables before, a GPU device present, the variables after)
    const struct {
        // LIBGL_ALWAYS_SOFTWARE set to "1" or "true" makes a machine with a GPU count as one
        // without. With "0", "false" or an empty value the GPU still counts.
        Vars before;
        bool gpu;
        Vars after;
    } cases[] = {
        {{}, false, {{kCpu, "1"}, {kNoDmabuf, "1"}}},
        {{}, true, {}},
        {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, {{"LIBGL_ALWAYS_SOFTWARE", "1"}, {kCpu, "1"}, {kNoDmabuf, "1"}}},
        {{{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true, {{"LIBGL_ALWAYS_SOFTWARE", "true"}, {kCpu, "1"}, {kNoDmabuf, "1"}}},
        {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}},
        {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, {{"LIBGL_ALWAYS_SOFTWARE", "false"}}},
        {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, {{"LIBGL_ALWAYS_SOFTWARE", ""}}},
        // The user's own choices stay, whatever the machine has.
        {{{kCpu, "0"}}, false, {{kCpu, "0"}, {kNoDmabuf, "1"}}},
        {{{kCpu, ""}}, false, {{kCpu, ""}, {kNoDmabuf, "1"}}},
        {{{kCpu, "1"}}, true, {{kCpu, "1"}}},
        {{{kNoDmabuf, "0"}}, false, {{kCpu, "1"}, {kNoDmabuf, "0"}}},
        {{{kForceDmabuf, "1"}}, false, {{kCpu, "1"}, {kForceDmabuf, "1"}}},
        {{{kNoDmabuf, "1"}}, true, {{kNoDmabuf, "1"}}},
    };
    for (const auto& c : cases) {
        MapEnvironment env(c.before);
        ASSERT_TRUE(apply_webview_paint_environment(env, [gpu = c.gpu] { return gpu; }));
        // The whole map is compared, so an unexpected extra variable fails too.
        EXPECT_EQ(env.vars(), c.after) << "gpu " << c.gpu << ", " << c.before.size() << " variable(s) before";
    }
}

class WebkitHook : public ::testing::Test {
protected:
    void SetUp() override {
        // The content does not matter because nothing here loads the file; the rules look at its
        // path, kind and owner.
        std::ofstream(dir_ / kWebkitHookLibrary) << "not really a library";
        hook_ = (dir_ / kWebkitHookLibrary).string();
    }
    // Uses the probes without the device and hands back the changed environment, so a test can
    // check several variables.
    MapEnvironment apply(std::map<std::string, std::string> vars) {
        MapEnvironment env(std::move(vars));
        EXPECT_TRUE(apply_media_environment(env, probes(false)));
        return env;
    }
    TempDir dir_;
    std::string hook_;
};

// Setting the switch is what counts, not its value: "0" and an empty string enable the hook as
// well. Without it, an existing preload list is untouched.
TEST_F(WebkitHook, PresenceOfTheSwitchEnablesIt) {
    auto off = apply({{"MIRROWDALE_GSTREAMER_SVP_DIR", dir_.path().string()}, {"LD_PRELOAD", "a.so"}});
    EXPECT_EQ(off.get("LD_PRELOAD"), "a.so");
    EXPECT_FALSE(off.get("WEBKIT_GST_VIDEO_FILTER"));
    for (const char* value : {"1", "0", ""}) {
        auto on = apply({{"MIRROWDALE_GSTREAMER_SVP_DIR", dir_.path().string()}, {"MIRROWDALE_ENABLE_WEBKIT_GST_HOOK", value}});
        EXPECT_EQ(on.get("LD_PRELOAD"), hook_) << value;
        EXPECT_EQ(on.get("WEBKIT_GST_VIDEO_FILTER"), "identity");
    }
}

TEST_F(WebkitHook, PrependsToThePreloadList) {
    // An empty but set list still gets the separator, giving the hook path followed by a colon.
    // With the variable unset, as in the test above, the path stands alone.
    const std::pair<std::string, std::string> cases[] = {{"a.so:b.so", hook_ + ":a.so:b.so"}, {"", hook_ + ":"}};
    for (const auto& [before, expected] : cases) {
        auto env = apply({{"MIRROWDALE_GSTREAMER_SVP_DIR", dir_.path().string()},
                          {"MIRROWDALE_ENABLE_WEBKIT_GST_HOOK", "1"},
                          {"LD_PRELOAD", before}});
        EXPECT_EQ(env.get("LD_PRELOAD"), expected);
    }
}

TEST_F(WebkitHook, HomeIsTheDefaultFolder) {
    // The library is copied to where the default lookup expects it, since this test sets HOME and
    // no explicit folder.
    std::filesystem::create_directories(dir_ / ".local/lib/mirrowdale");
    std::filesystem::copy_file(hook_, dir_ / ".local/lib/mirrowdale" / kWebkitHookLibrary);
    auto env = apply({{"HOME", dir_.path().string()}, {"MIRROWDALE_ENABLE_WEBKIT_GST_HOOK", ""}});
    EXPECT_EQ(env.get("LD_PRELOAD"), (dir_ / ".local/lib/mirrowdale" / kWebkitHookLibrary).string());
}

// LD_PRELOAD separates its entries with colons, so this path would be split in two. The list is
// left as it was, yet the video filter is still set.
TEST_F(WebkitHook, ColonInThePathLeavesThePreloadListAlone) {
    auto colon = dir_ / "a:b";
    std::filesystem::create_directories(colon);
    std::ofstream(colon / kWebkitHookLibrary) << "x";
    auto env = apply({{"MIRROWDALE_GSTREAMER_SVP_DIR", colon.string()},
                      {"MIRROWDALE_ENABLE_WEBKIT_GST_HOOK", "1"},
                      {"LD_PRELOAD", "a.so"}});
    EXPECT_EQ(env.get("LD_PRELOAD"), "a.so");
    EXPECT_EQ(env.get("WEBKIT_GST_VIDEO_FILTER"), "identity");
}

TEST_F(WebkitHook, OnlyATrustedRegularFileIsPreloaded) {
    // A directory in the library's place.
    auto dir_case = dir_ / "dir";
    // The name exists but is a directory, so a plain existence check would not be enough. Both
    // variables must stay unset.
    std::filesystem::create_directories(dir_case / kWebkitHookLibrary);
    auto env = apply({{"MIRROWDALE_GSTREAMER_SVP_DIR", dir_case.string()}, {"MIRROWDALE_ENABLE_WEBKIT_GST_HOOK", "1"}});
    EXPECT_FALSE(env.get("LD_PRELOAD"));
    EXPECT_FALSE(env.get("WEBKIT_GST_VIDEO_FILTER"));
    // A relative folder (here: HOME empty or unset) would load whatever the working folder holds.
    for (auto vars : {std::map<std::string, std::string>{{"HOME", ""}}, std::map<std::string, std::string>{}}) {
        // Both starting maps lead to a relative path, which is refused even with the switch on.
        vars["MIRROWDALE_ENABLE_WEBKIT_GST_HOOK"] = "1";
        EXPECT_FALSE(apply(vars).get("LD_PRELOAD"));
    }
    // A file owned by another user.
    EXPECT_TRUE(hook_library_trusted(hook_, ::getuid()));
    if (::getuid() != 0) {
        // The file belongs to the current user, so asking for a shifted user id must fail.
        EXPECT_FALSE(hook_library_trusted(hook_, ::getuid() + 4242));
    }
    if (::getuid() == 0) {
        // Changing the owner needs root, hence the branch. Once given to user 4242, the file is
        // accepted for that id and refused for 1000.
        ASSERT_EQ(::chown(hook_.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(hook_library_trusted(hook_, 1000));
        EXPECT_TRUE(hook_library_trusted(hook_, 4242));
    }
    // A link to the library is followed.
    std::filesystem::create_symlink(hook_, dir_ / "link.so");
    // Compared with the target's own result instead of with true, because the root branch may have
    // changed the file's owner by now.
    EXPECT_EQ(hook_library_trusted(dir_ / "link.so", ::getuid()), hook_library_trusted(hook_, ::getuid()));
}

TEST(HookPath, FolderRules) {
    // With HOME unset the result is the bare file name, with HOME empty it is a relative folder,
    // and an explicit folder wins over HOME.
    EXPECT_EQ(webkit_hook_path(MapEnvironment()), std::filesystem::path(kWebkitHookLibrary));
    EXPECT_EQ(webkit_hook_path(MapEnvironment(std::map<std::string, std::string>{{"HOME", ""}})),
              std::filesystem::path(".local/lib/mirrowdale") / kWebkitHookLibrary);
    EXPECT_EQ(webkit_hook_path(MapEnvironment(std::map<std::string, std::string>{{"HOME", "/home/u"}, {"MIRROWDALE_GSTREAMER_SVP_DIR", "/opt/x"}})),
              std::filesystem::path("/opt/x") / kWebkitHookLibrary);
}

// The value is matched as exact text, so "01" and "1" with a space around it leave the feature on,
// as does an unset variable.
TEST(SingleInstance, LeftOutOnlyForExactlyOne) {
    EXPECT_TRUE(single_instance_enabled(MapEnvironment()));
    EXPECT_FALSE(single_instance_enabled(MapEnvironment(std::map<std::string, std::string>{{"MIRROWDALE_DISABLE_SINGLE_INSTANCE", "1"}})));
    for (const char* v : {"true", "01", " 1", "", "1 "})
        EXPECT_TRUE(single_instance_enabled(MapEnvironment(std::map<std::string, std::string>{{"MIRROWDALE_DISABLE_SINGLE_INSTANCE", v}}))) << v;
}

TEST(AddonPorts, EntriesByIdWithValidPortsOnly) {
    using Ports = std::map<std::string, std::uint16_t, std::less<>>;
    // Ports run from 1 to 65535, so 0 and 65536 are dropped. Signs, spaces, trailing letters, an
    // empty id and a missing value also drop the entry without affecting its neighbours. For a
    // repeated id the later entry wins: cast=9 then cast=10 gives 10.
    const std::vector<std::pair<std::string, Ports>> cases{
        {"whisper-subtitles=18123", {{"whisper-subtitles", 18123}}},
        {"cast=1,svp=65535", {{"cast", 1}, {"svp", 65535}}},
        {"cast=0,svp=65536,a=-1,b=+5,c= 7,d=7x,=80,e,f=", {}},
        {"cast=9,,cast=10", {{"cast", 10}}},
        {"", {}},
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(addon_ports(MapEnvironment(std::map<std::string, std::string>{{"MIRROWDALE_ADDON_PORTS", text}})),
                  want)
            << text;
    EXPECT_TRUE(addon_ports(MapEnvironment()).empty());
}

TEST(Environment, SetFailuresNameTheVariable) {
    MapEnvironment env;
    // An equals sign separates name from value in the environment, so it cannot be part of a name.
    EXPECT_EQ(env.set("A=B", "x").error(), "failed to set environment variable `A=B` to `x`: invalid variable name");
    // The explicit length keeps the embedded null in the string. Just the first 38 characters are
    // compared, which end right after the variable's name.
    EXPECT_EQ(env.set("A", std::string("x\0y", 3)).error().substr(0, 38), "failed to set environment variable `A`");
    EXPECT_EQ(env.unset("A=B").error(), "failed to remove environment variable `A=B`: invalid variable name");
    // This one changes the test process's real environment, so the variable is removed again. An
    // empty value must read back as empty, not as unset.
    ProcessEnvironment process;
    ASSERT_TRUE(process.set("MIRROWDALE_ENV_TEST", ""));
    EXPECT_EQ(process.get("MIRROWDALE_ENV_TEST"), "");
    ASSERT_TRUE(process.unset("MIRROWDALE_ENV_TEST"));
    EXPECT_FALSE(process.get("MIRROWDALE_ENV_TEST"));
}

TEST(Utf8, ValidAndInvalidForms) {
    // Covers the empty string, plain ASCII, and sequences of two, three and four bytes.
    for (const char* ok : {"", "plain", "gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac", "\xf0\x9f\x8e\xac"})
        EXPECT_TRUE(is_valid_utf8(ok)) << ok;
    // Besides truncated sequences, overlong forms, surrogates and values above U+10FFFF must be
    // refused, though their bytes look well formed at first sight.
    for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(SearchPath, JoinRefusesColonsInEntries) {
    // Empty entries are kept, so three inputs still give three fields. A colon inside an entry
    // fails the whole join, as "b:c" would read back as two entries.
    EXPECT_EQ(join_search_path({"a", "", "b"}), "a::b");
    EXPECT_EQ(join_search_path({}), "");
    EXPECT_FALSE(join_search_path({"a", "b:c"}));
}

}  // namespace
}  // namespace mirrowdale::shell_logic
