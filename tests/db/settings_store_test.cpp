/*
 * Tests reading, merging and writing the settings.json of a library folder. Reads lay the stored
 * values over built-in defaults, while updates change one section of the stored file and leave the
 * defaults out of it. The cases cover missing, malformed and wrongly typed files, the exact
 * written form, and failures to write. The last two run writers in parallel threads and in a
 * killed child process, to show that no update is lost and no reader meets a partial file.
 */
#include "db/settings_store.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "db/settings_defaults.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::db::settings {
namespace {

namespace fs = std::filesystem;

using mirrowdale::testing::read_file;
using mirrowdale::testing::write_file;

TEST(LocalNetworkSetting, OnlyAStoredJsonTrueSwitchesItOn) {
    struct Case {
        std::optional<std::string> file;
        bool enabled;
    };
    // Only a real boolean true at the exact path counts: the string "true", the number 1 and the
    // right object wrapped in an array all read as off. Valid JSON followed by extra text is
    // rejected as a whole, so its true has no effect.
    const Case cases[] = {
        {std::nullopt, false},
        {R"({"network":{"local_network_enabled":true}})", true},
        {R"({"network":{"local_network_enabled":false}})", false},
        {R"({"network":{"local_network_enabled":"true"}})", false},
        {R"({"network":{"local_network_enabled":1}})", false},
        {R"({"network":true})", false},
        {R"([{"network":{"local_network_enabled":true}}])", false},
        {R"({"network":{"local_network_enabled":true}} trailing)", false},
        {"not json", false},
    };
    for (const auto& c : cases) {
        mirrowdale::testing::TempDir dir;
        if (c.file) std::ofstream(dir / "settings.json") << *c.file;
        EXPECT_EQ(local_network_enabled(dir.path()), c.enabled) << c.file.value_or("(no file)");
    }
}

TEST(MergeSettingsDefaults, StoredValuesWinAtEveryDepth) {
    struct Case {
        const char* name;
        const char* defaults;
        const char* stored;
        const char* expected;
    } cases[] = {
        {"partial object keeps other defaults", R"({"a":1,"b":2})", R"({"a":9})", R"({"a":9,"b":2})"},
        {"nested objects merge key by key", R"({"n":{"x":1,"y":2},"z":0})", R"({"n":{"y":5}})",
         R"({"n":{"x":1,"y":5},"z":0})"},
        {"array replaces array whole", R"({"l":[1,2,3]})", R"({"l":[9]})", R"({"l":[9]})"},
        {"null replaces an object default", R"({"o":{"k":1}})", R"({"o":null})", R"({"o":null})"},
        {"other type replaces unchecked", R"({"n":5,"b":true})", R"({"n":"five","b":{"x":1}})",
         R"({"n":"five","b":{"x":1}})"},
        {"empty object leaves object default", R"({"o":{"k":1}})", R"({"o":{}})", R"({"o":{"k":1}})"},
        {"stored-only keys stay", R"({"a":1})", R"({"extra":{"t":0.5}})", R"({"a":1,"extra":{"t":0.5}})"},
        {"non-object stored answers stored", R"({"a":1})", R"([1,2])", R"([1,2])"},
        {"non-object default answers stored", R"(3)", R"({"a":1})", R"({"a":1})"},
    };
    // Objects merge key by key and everything else is replaced whole. Defaults {"a":1,"b":2} under
    // stored {"a":9} give a = 9 from the file and b = 2 from the defaults, while a stored null or
    // array wipes out the default beneath it.
    for (const auto& c : cases) {
        const json defaults = json::parse(c.defaults);
        const json stored = json::parse(c.stored);
        EXPECT_EQ(merge_settings_defaults(defaults, stored), json::parse(c.expected)) << c.name;
        EXPECT_EQ(defaults, json::parse(c.defaults)) << c.name << ": inputs unchanged";
    }
}

TEST(DefaultSettings, NineEntriesWithTheirKindsAndFreshEachCall) {
    auto tree = default_settings();
    std::vector<std::string> keys;
    for (auto& [k, v] : tree.items()) keys.push_back(k);
    // The expected names are in alphabetical order because that is how the tree iterates over its
    // keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"age_detection", "auto_tagger", "cast", "family_mode", "network",
                                              "saved_searches", "svp", "video_playback", "whisper"}));
    EXPECT_TRUE(tree["cast"]["enabled"].get<bool>());
    for (const char* s : {"svp", "whisper", "age_detection", "family_mode"}) EXPECT_FALSE(tree[s]["enabled"].get<bool>()) << s;
    // The number's kind is checked on its own because the JSON library compares 1 and 1.0 as
    // equal, so a test of the value would miss a change from float to integer.
    EXPECT_TRUE(tree["whisper"]["subtitle_font_size"].is_number_float());
    EXPECT_TRUE(tree["auto_tagger"]["general_threshold"].is_number_float());
    EXPECT_TRUE(tree["network"]["local_port"].is_number_integer());
    // `at` throws when the key is absent, so this proves the key exists and holds null. The `[]`
    // operator would add a missing key as null and the check would pass regardless.
    for (const char* k : {"custom_super", "custom_analyse", "custom_smooth"}) EXPECT_TRUE(tree["svp"].at(k).is_null());
    EXPECT_TRUE(tree["family_mode"].at("pin_hash").is_null());
    EXPECT_EQ(util::to_compact(tree["network"]),
              R"({"allow_settings_local_network":false,"auth_required_level":"local_network","local_network_enabled":false,)"
              R"("local_port":8790,"public_network_enabled":false,"public_port":8791,"upnp_enabled":false})");
    // Editing one returned tree must not show in the next call, so callers may change their copy
    // freely.
    tree["network"]["local_port"] = 1;
    EXPECT_EQ(default_settings()["network"]["local_port"], 8790);
}

TEST(GetSettingsSection, ReadsStoredSectionsOverTheirDefaults) {
    const json defaults = default_settings();
    struct Case {
        const char* name;
        const char* file;  // nullptr: no settings.json
        const char* section;
        // A function rather than a value, so that a case can copy a default section, alter one key
        // and return it without touching `defaults`.
        std::function<json()> expected;
    } cases[] = {
        {"no file", nullptr, "network", [&] { return defaults["network"]; }},
        {"no file, unknown section", nullptr, "nothing", [] { return json::object(); }},
        {"one stored key", R"({"network":{"local_port":9000}})", "network",
         [&] { auto n = defaults["network"]; n["local_port"] = 9000; return n; }},
        {"stored array", R"({"saved_searches":[{"q":"cats"}]})", "saved_searches",
         [] { return json::parse(R"([{"q":"cats"}])"); }},
        {"stored null section", R"({"network":null})", "network", [] { return json(nullptr); }},
        {"other type kept", R"({"svp":{"preset":5}})", "svp",
         [&] { auto s = defaults["svp"]; s["preset"] = 5; return s; }},
        {"key without default", R"({"whisper":{"temperature":0.2}})", "whisper",
         [&] { auto w = defaults["whisper"]; w["temperature"] = 0.2; return w; }},
        {"section without defaults", R"({"lada":{"backend":"cuda"}})", "lada", [] { return json{{"backend", "cuda"}}; }},
        {"file holding an array", "[]", "cast", [&] { return defaults["cast"]; }},
        {"file that is not JSON", "{\"network\": ", "network", [&] { return defaults["network"]; }},
        {"file that is not UTF-8", "{\"network\": {\"auth_required_level\": \"\xff\"}}", "network",
         [&] { return defaults["network"]; }},
    };
    // A stored null or a value of another type is passed through, whereas a file that is an array,
    // broken JSON or invalid UTF-8 counts as holding nothing and yields the section's defaults. A
    // section with neither stored values nor defaults is an empty object.
    for (const auto& c : cases) {
        testing::TempDir dir;
        if (c.file) write_file(dir / "settings.json", c.file);
        EXPECT_EQ(get_settings_section(dir.path(), c.section), c.expected()) << c.name;
    }
    testing::TempDir dir;
    write_file(dir / "settings.json", "[]");
    // The raw read hands back the array as it stands; only the section lookup falls back to
    // defaults.
    EXPECT_EQ(read_settings_file(dir.path()), json::array());
}

TEST(SaveSettingsFile, WritesTheGoldenFormWithoutTheSecret) {
    testing::TempDir dir;
    // The input is deliberately out of order and mixes whole and fractional floats, empty
    // containers, non-ASCII text, quotes and a tab, since the comparison with the golden file is
    // byte for byte.
    json tree = json::parse(R"({
        "whisper": {"temperature": 2.0, "subtitle_font_size": 1.3, "subtitle_bg_opacity": 0.75},
        "network": {"local_port": 9000, "auth_required_level": "public"},
        "library_uuid": "0d3c5a1e-7f2b-4c9d-8e6f-1a2b3c4d5e6f",
        "saved_searches": [], "family_mode": {}, "jwt_secret": "s3cret",
        "lada": {"backend": "cuda"}, "age_detection": {"enabled": true},
        "auto_tagger": {"general_threshold": 0.35}, "cast": {"enabled": false},
        "note": "Fotos – Sommer ☀ \"quoted\"\tand a tab"
    })");
    ASSERT_TRUE(save_settings_file(dir.path(), tree).has_value());
    EXPECT_EQ(read_file(dir / "settings.json"), read_file(fs::path(MIRROWDALE_TEST_DATA_DIR) / "settings/written_form.json"));
    EXPECT_TRUE(tree.contains("jwt_secret")) << "the caller's tree is not changed";
}

TEST(UpdateSettingsSection, MergesOneSectionAndKeepsEverythingElse) {
    testing::TempDir dir;
    write_file(dir / "settings.json",
               R"({"jwt_secret":"old","library_uuid":"u-1","svp":{"enabled":true,"preset":"fast","shader":1,"target_fps":48,"use_nvof":false},"zzz":[1]})");
    // The patch names a single key; the section's other stored keys must survive, including
    // `shader`.
    auto answer = update_settings_section(dir.path(), "svp", json{{"target_fps", 30}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["target_fps"], 30);
    EXPECT_EQ((*answer)["preset"], "fast");
    // This key is in neither the file nor the patch, so the value can only come from the defaults.
    EXPECT_EQ((*answer)["artifact_masking"], 100) << "defaults fill the answer";

    auto stored = json::parse(read_file(dir / "settings.json"));
    // The file gains the new `target_fps` but none of the defaults seen in the answer. Unknown
    // sections stay, and the old `jwt_secret` is dropped by the rewrite.
    EXPECT_EQ(stored, json::parse(R"({"library_uuid":"u-1","svp":{"enabled":true,"preset":"fast","shader":1,)"
                                  R"("target_fps":30,"use_nvof":false},"zzz":[1]})"));
    EXPECT_EQ(get_settings_section(dir.path(), "svp"), *answer);
}

TEST(UpdateSettingsSection, RefusesAFileThatIsNotAnObjectAndCreatesAMissingOne) {
    testing::TempDir dir;
    write_file(dir / "settings.json", "[1, 2]");
    // The file is valid JSON of the wrong shape, so the update is refused and the contents stay as
    // they were. Text that does not parse is treated differently: it is copied aside and replaced.
    auto refused = update_settings_section(dir.path(), "cast", json{{"enabled", false}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Settings file is not a JSON object");
    EXPECT_EQ(read_file(dir / "settings.json"), "[1, 2]");

    testing::TempDir empty;
    ASSERT_TRUE(update_settings_section(empty.path(), "cast", json{{"enabled", false}}).has_value());
    // A new file holds just the patched section, indented by two spaces and with no newline at the
    // end.
    EXPECT_EQ(read_file(empty / "settings.json"), "{\n  \"cast\": {\n    \"enabled\": false\n  }\n}");
}

TEST(UpdateSettingsSection, WriteFailureIsAnIoError) {
    testing::TempDir dir;
    write_file(dir / "not-a-folder", "x");
    // A regular file stands where the library folder should be, so nothing can be created beneath
    // it. This fails even for a user whom permissions would not stop.
    auto result = update_settings_section(dir / "not-a-folder", "cast", json{{"enabled", false}});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().starts_with("IO error: ")) << result.error();
    EXPECT_EQ(read_file(dir / "not-a-folder"), "x");
}

TEST(UpdateSettingsSection, KeepsACopyOfAnUnparsableFileBeforeReplacingIt) {
    testing::TempDir dir;
    // The comma before the closing brace makes this invalid JSON.
    const std::string broken = "{\"library_uuid\": \"u-7\", \"network\": {\"local_port\": 9000,}}";
    write_file(dir / "settings.json", broken);
    ASSERT_TRUE(update_settings_section(dir.path(), "cast", json{{"enabled", false}}).has_value());

    std::vector<fs::path> copies;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with("settings.json.corrupt-")) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_file(copies[0]), broken);
    // The replacement starts from an empty object, so the old uuid and port now exist only in the
    // copy.
    EXPECT_EQ(json::parse(read_file(dir / "settings.json")), json::parse(R"({"cast":{"enabled":false}})"));

    // A file that parses is not copied again.
    ASSERT_TRUE(update_settings_section(dir.path(), "cast", json{{"enabled", true}}).has_value());
    std::size_t count = 0;
    for (auto& e : fs::directory_iterator(dir.path()))
        count += e.path().filename().string().starts_with("settings.json.corrupt-");
    // Still the one copy from the first update; the second found a file that parses.
    EXPECT_EQ(count, 1u);
}

TEST(UpdateSettingsSection, ConcurrentWritersOfDifferentSectionsAllSurvive) {
    testing::TempDir dir;
    write_file(dir / "settings.json", R"({"library_uuid":"keep-me"})");
    const char* sections[] = {"network", "svp", "whisper", "cast", "auto_tagger", "age_detection"};
    std::vector<std::thread> writers;
    // Each update reads the whole file, changes its own section and writes everything back. Two
    // overlapping updates without mutual exclusion could each start from the same contents, and
    // the later write would erase the other's section.
    for (const char* s : sections)
        writers.emplace_back([&dir, s] {
            for (int i = 0; i < 40; ++i) ASSERT_TRUE(update_settings_section(dir.path(), s, json{{"round", i}}).has_value());
        });
    for (auto& w : writers) w.join();
    auto stored = read_settings_file(dir.path());
    EXPECT_EQ(stored["library_uuid"], "keep-me");
    // Rounds run from 0 to 39, so 39 is the last value each thread wrote.
    for (const char* s : sections) EXPECT_EQ(stored[s]["round"], 39) << s;
}

// A writer in another process rewrites the file in a loop while this one reads it, then is killed
// at an arbitrary moment: no read may see a partial file, and what the kill leaves must be whole.
TEST(UpdateSettingsSection, ReadersAndAKilledWriterOnlyEverSeeWholeFiles) {
    testing::TempDir dir;
    write_file(dir / "settings.json", R"({"library_uuid":"survivor"})");
    // A quarter of a megabyte makes each write take longer, which gives reads and kills more
    // chance to land in the middle of one.
    const json big{{"blob", std::string(256 * 1024, 'x')}};
    // Parsing alone is not enough: an empty object is valid JSON, so the uuid written at the start
    // must still be there too.
    auto whole = [](const std::string& text) {
        auto parsed = util::parse_json(text);
        return parsed && parsed->is_object() && parsed->value("library_uuid", "") == "survivor";
    };
    int reads = 0;
    for (int round = 0; round < 10; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child has no way out of this loop but a signal. Were it to leave, it would carry
            // on running the test program as a second copy.
            for (int i = 0;; ++i) (void)update_settings_section(dir.path(), i % 2 ? "whisper" : "svp", big);
        }
        // The period grows from 60 ms in round 0 to 195 ms in round 9, so the kills fall at
        // different points of the writer's work.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60 + 15 * round);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read_file(dir / "settings.json");
            ++reads;
            if (!whole(text)) {
                // FAIL returns from the test at once, so the child must be killed and reaped first
                // or it would go on writing.
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                FAIL() << "round " << round << ": a reader saw " << text.size() << " bytes of a partial file";
            }
        }
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        // Shows that the child was ended by a signal and had not exited by itself earlier in the
        // round.
        ASSERT_TRUE(WIFSIGNALED(status));
        // Whatever step the kill interrupted, the file left in place must be a complete version,
        // old or new.
        EXPECT_TRUE(whole(read_file(dir / "settings.json"))) << "round " << round;
    }
    EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace mirrowdale::db::settings
