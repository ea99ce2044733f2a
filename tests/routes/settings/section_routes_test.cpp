// The settings routes through the real router: the whole tree, the section routes with their
// checks and clamps, the video-playback migration and the saved searches, each against a real
// settings.json in a fresh data folder.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "support/api_harness.hpp"
#include "support/http_client.hpp"
#include "support/running_server.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::settings {
namespace {

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

// Posts settings to the routes and then compares three things: the status, the answer and the
// settings.json left on disk. Many of the tests start from a file written by hand, so that the
// merge with what was stored can be seen, and a refusal is proven by the file's text being
// unchanged. The section tests share a table format and run_cases, which starts each entry from an
// empty object. The last test sends its requests from parallel threads to a running server, to
// show that no writer's change is lost.
std::string file_text(const std::filesystem::path& dir) {
    std::ifstream in(dir / "settings.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the disk anew on each call, so it shows what was written and not what the server holds in
// memory.
json stored(const ApiHarness& h) { return json::parse(file_text(h.data_dir())); }

TEST(WholeSettings, DefaultsWithoutSecretsAndAMergedPost) {
    ApiHarness h;
    // The file holds two secrets, a signing secret and a PIN hash, and svp values that the partial
    // post below must leave in place.
    h.write_settings(R"({"jwt_secret":"s3cret","family_mode":{"enabled":true,"pin_hash":"$argon2id$v=19$x"},)"
                     R"("svp":{"enabled":true,"target_fps":90,"preset":"film","shader":21,"use_nvof":false}})");
    auto got = h.send({"GET", "/api/settings"});
    ASSERT_EQ(got.status, 200u) << body_text(got);
    json tree = body_json(got);
    EXPECT_FALSE(tree.contains("jwt_secret"));
    EXPECT_FALSE(tree["family_mode"].contains("pin_hash"));
    EXPECT_EQ(tree["family_mode"]["has_pin"], true);
    // The file has no whisper section, so this value comes from the defaults that are merged in
    // for reading.
    EXPECT_EQ(tree["whisper"]["model_size"], "medium");
    // A search of the raw text, which would also find the hash under a key the checks above do not
    // look at.
    EXPECT_EQ(body_text(got).find("argon2"), std::string::npos);

    // The posted jwt_secret is dropped without an error, and neither it nor the earlier value is
    // in the file afterwards.
    auto posted = h.send_json("POST", "/api/settings", {{"svp", {{"target_fps", 30}}}, {"jwt_secret", "x"}});
    ASSERT_EQ(posted.status, 200u) << body_text(posted);
    EXPECT_EQ(body_json(posted)["svp"]["target_fps"], 30);
    json file = stored(h);
    EXPECT_FALSE(file.contains("jwt_secret"));
    // Only target_fps has changed: objects are merged key by key and do not replace the stored
    // section.
    EXPECT_EQ(file["svp"], json::parse(R"({"enabled":true,"target_fps":30,"preset":"film","shader":21,"use_nvof":false})"));
    EXPECT_EQ(file["family_mode"]["pin_hash"], "$argon2id$v=19$x") << "the hash stays stored";

    struct stat st {};
    ASSERT_EQ(::stat((h.data_dir() / "settings.json").c_str(), &st), 0);
    // The file holds secrets, so only its owner may read or write it. The mask removes the file
    // type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WholeSettings, RefusedBodiesLeaveTheFileAlone) {
    ApiHarness h;
    h.write_settings(R"({"cast":{"enabled":false}})");
    const std::string before = file_text(h.data_dir());
    // Broken JSON and a body that is no object are a 400, and so is an attempt to set a protected
    // key such as the PIN hash. A key given twice is well-formed text but ambiguous, and is
    // answered with 422.
    struct Case {
        const char* body;
        unsigned status;
    } cases[] = {
        {"[1,2]", 400},
        {"5", 400},
        {R"({"family_mode":{"pin_hash":null}})", 400},
        {R"({"network":{"local_network_enabled":true}})", 400},
        {R"({"library_uuid":"other"})", 400},
        {R"({"a":1,"a":2})", 422},
        {"{nope", 400},
    };
    // One harness serves the whole table, because no entry is allowed to change the file for the
    // next.
    for (const auto& c : cases) {
        auto r = h.send({"POST", "/api/settings", "127.0.0.1", {{"content-type", "application/json"}}, c.body});
        EXPECT_EQ(r.status, c.status) << c.body << " → " << body_text(r);
        EXPECT_EQ(file_text(h.data_dir()), before) << c.body;
    }
}

// The whole tree goes through each section's own checks: what a section's route refuses, this
// route refuses in the same words, and what it clamps is clamped here too.
TEST(WholeSettings, EverySectionsOwnChecksApply) {
    ApiHarness h;
    h.write_settings(R"({"svp":{"custom_super":"{gpu:1}"}})");
    const std::string before = file_text(h.data_dir());
    // The braces are doubled because this is a format string, in which {{ stands for a single
    // brace; the remaining {} takes the name of the key. Being a runtime string, it has to be
    // wrapped in fmt::runtime.
    const std::string script_refusal =
        "Invalid {}: at most 1024 characters of letters, digits, blanks and {{}}[]:,.-_+";
    // The last entry joins a valid cast change with an invalid svp value. As nothing may be
    // written, the sections must all be checked before the first of them is stored.
    const std::pair<json, std::string> refusals[] = {
        {{{"svp", {{"custom_super", "'); import os; os.system('id') #"}}}},
         fmt::format(fmt::runtime(script_refusal), "custom_super")},
        {{{"svp", {{"shader", 5}}}}, "Invalid shader 5. Must be one of: 1, 2, 11, 13, 21, 23"},
        {{{"auto_tagger", {{"model", "other"}}}},
         "Invalid Auto Tagger model 'other'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"},
        {{{"whisper", {{"task", "sing"}}}}, "Invalid task 'sing'. Must be one of: transcribe, translate"},
        {{{"video_playback", {{"desktop_player_mode", "vlc"}}}},
         "desktop_player_mode must be one of: react, native, native_svp"},
        {{{"cast", {{"enabled", false}}}, {"svp", {{"custom_smooth", "a;b"}}}},
         fmt::format(fmt::runtime(script_refusal), "custom_smooth")},
    };
    for (const auto& [body, detail] : refusals) {
        auto r = h.send_json("POST", "/api/settings", body);
        EXPECT_EQ(r.status, 400u) << body.dump();
        EXPECT_EQ(body_json(r)["detail"], detail) << body.dump();
        EXPECT_EQ(file_text(h.data_dir()), before) << body.dump() << ": nothing written";
    }
    auto clamped = h.send_json("POST", "/api/settings",
                               {{"svp", {{"target_fps", 500}}}, {"auto_tagger", {{"general_threshold", 5}}}});
    ASSERT_EQ(clamped.status, 200u) << body_text(clamped);
    EXPECT_EQ(stored(h)["svp"]["target_fps"], 144);
    // The clamped post named another key of svp, so the stored script parameter has to survive it.
    EXPECT_EQ(stored(h)["svp"]["custom_super"], "{gpu:1}");
    // Compared as text because 1 and 1.0 are equal as JSON numbers, and the clamped threshold must
    // stay a float.
    EXPECT_EQ(util::to_compact(stored(h)["auto_tagger"]["general_threshold"]), "1.0");
}

TEST(WholeSettings, ArraysAndNullsReplaceWhatWasStored) {
    ApiHarness h;
    h.write_settings(R"({"saved_searches":[{"id":"a"}],"whisper":{"language":"de"}})");
    // Unlike objects, an empty array does not merge with the stored list but empties it.
    ASSERT_EQ(h.send_json("POST", "/api/settings", {{"saved_searches", json::array()}, {"whisper", nullptr}}).status, 200u);
    EXPECT_EQ(stored(h)["saved_searches"], json::array());
    // A stored null is shown as null; the defaults do not fill the section in again.
    EXPECT_TRUE(body_json(h.send({"GET", "/api/settings"}))["whisper"].is_null());
}

// Sections keep keys they do not define, but no write may make one larger than 64 KiB (compact
// JSON) or grow the whole file past 1 MiB: the refusal is a 413 and nothing is written, whichever
// route the section comes through, in one post or bit by bit.
TEST(SectionRoutes, OversizedSectionsAreRefusedAndNothingIsWritten) {
    ApiHarness h;
    // 70,000 characters exceed the 65,536 bytes of a section by themselves. 40,000 fit once, but
    // two such values make 80,000.
    const std::string big(70'000, 'x');
    const std::string half(40'000, 'y');
    // The refusal names the key in the file and not the part of the URL: auto-tagger in the path
    // is auto_tagger here.
    struct Case {
        const char* path;
        json body;
        const char* section;
    } cases[] = {
        {"/api/settings/cast", {{"junk", big}}, "cast"},
        {"/api/settings/whisper", {{"junk", big}}, "whisper"},
        {"/api/settings/svp", {{"junk", big}}, "svp"},
        {"/api/settings/auto-tagger", {{"junk", big}}, "auto_tagger"},
        {"/api/settings/video-playback", {{"junk", big}}, "video_playback"},
        {"/api/settings", {{"cast", {{"junk", big}}}}, "cast"},
        {"/api/settings", {{"made_up", big}}, "made_up"},
    };
    for (const auto& c : cases) {
        // With the player mode stored, reading the video-playback section migrates nothing.
        h.write_settings(R"({"cast":{"enabled":false},"video_playback":{"desktop_player_mode":"react"}})");
        // Taken anew in each round, as the file has just been rewritten for it.
        const std::string before = file_text(h.data_dir());
        auto r = h.send_json("POST", c.path, c.body);
        EXPECT_EQ(r.status, 413u) << c.path << ": " << body_text(r).substr(0, 200);
        EXPECT_EQ(body_json(r)["detail"],
                  fmt::format("Settings section '{}' is too large (at most 65536 bytes)", c.section))
            << c.path;
        EXPECT_EQ(file_text(h.data_dir()), before) << c.path << ": nothing written";

        // Half the bound fits; a second half under another key would not.
        json first = c.body, second = c.body;
        // Refers to the section inside the body. A post of the whole tree wraps it in one more
        // object, while a section route takes it bare. Being references, the assignments below
        // change the bodies that are sent.
        auto& target = std::string_view(c.path) == "/api/settings" ? first.begin().value() : first;
        auto& target2 = std::string_view(c.path) == "/api/settings" ? second.begin().value() : second;
        // The made_up entry is a plain string, to which no second key can be added, so it has no
        // second half to try.
        if (target.is_object())
            target = {{"junk", half}}, target2 = {{"more", half}};
        else
            continue;
        ASSERT_EQ(h.send_json("POST", c.path, first).status, 200u) << c.path;
        const std::string fitted = file_text(h.data_dir());
        // The bound applies to the section after merging: the 40,000 already stored count together
        // with the 40,000 now sent.
        EXPECT_EQ(h.send_json("POST", c.path, second).status, 413u) << c.path;
        EXPECT_EQ(file_text(h.data_dir()), fitted) << c.path << ": nothing written";
    }

    // Many sections that each fit still do not grow the file past its bound.
    h.write_settings("{}");
    // Each value fits into a section. Seventeen of them are 1,020,000 characters, below the
    // 1,048,576 bytes of 1 MiB, and an eighteenth would make 1,080,000.
    const std::string fits(60'000, 'z');
    unsigned accepted = 0, status = 200;
    // Stops at the first refusal. The limit of 40 only keeps the loop finite should the bound not
    // work.
    for (int i = 0; i < 40 && status == 200; ++i) {
        status = h.send_json("POST", "/api/settings", {{fmt::format("extra_{}", i), fits}}).status;
        if (status == 200) ++accepted;
    }
    EXPECT_EQ(status, 413u);
    EXPECT_EQ(accepted, 17u);
    // The file on disk may be somewhat larger than the bound, since its formatting takes room as
    // well.
    EXPECT_LE(file_text(h.data_dir()).size(), 1'100'000u);
    // A change that makes the file smaller is still taken.
    EXPECT_EQ(h.send_json("POST", "/api/settings", {{"extra_0", "small"}}).status, 200u);
}

// One table row: a raw body for a section route and what should come of it. The body is text so
// that rows can hold arrays and can tell 5 from 5.0.
struct SectionCase {
    const char* name;
    const char* path;
    const char* body;
    unsigned status;
    const char* expect;  // the refusal's detail, or the section key and value that must be stored: "key=json"
};

// Each row starts from an empty object, so no row depends on another. A refusal must leave exactly
// that text behind; a success is checked in the file and in the answer, so the two cannot drift
// apart. A wrong status ends this function and skips the remaining rows.
void run_cases(ApiHarness& h, std::span<const SectionCase> cases, const char* section) {
    for (const auto& c : cases) {
        h.write_settings("{}");
        auto r = h.send({"POST", c.path, "127.0.0.1", {{"content-type", "application/json"}}, c.body});
        ASSERT_EQ(r.status, c.status) << c.name << ": " << body_text(r);
        std::string expect = c.expect;
        if (c.status != 200) {
            EXPECT_EQ(body_json(r)["detail"], expect) << c.name;
            EXPECT_EQ(file_text(h.data_dir()), "{}") << c.name << ": nothing written";
            continue;
        }
        // Splits at the first equals sign, so the JSON value after it may contain others.
        auto eq = expect.find('=');
        std::string key = expect.substr(0, eq);
        json value = json::parse(expect.substr(eq + 1));
        // Compared in compact text form, because comparing the numbers themselves would take 1 and
        // 1.0 as equal.
        EXPECT_EQ(util::to_compact(stored(h)[section][key]), util::to_compact(value)) << c.name;
        EXPECT_EQ(util::to_compact(body_json(r)[key]), util::to_compact(value)) << c.name;
    }
}

TEST(SectionRoutes, TaggerChecksAndClamps) {
    ApiHarness h;
    // Thresholds are held between 0 and 1 and stored as floats, so an integer 0 becomes 0.0, while
    // text and null are refused. The list of models applies to strings only: a number passes
    // unchecked. A good model does not save a body with a bad device.
    const SectionCase cases[] = {
        {"above one", "/api/settings/auto-tagger", R"({"general_threshold":1.7})", 200, "general_threshold=1.0"},
        {"below zero", "/api/settings/auto-tagger", R"({"general_threshold":-0.2})", 200, "general_threshold=0.0"},
        {"integer zero", "/api/settings/auto-tagger", R"({"character_threshold":0})", 200, "character_threshold=0.0"},
        {"string number", "/api/settings/auto-tagger", R"({"general_threshold":"0.5"})", 400,
         "general_threshold must be a number"},
        {"null", "/api/settings/auto-tagger", R"({"character_threshold":null})", 400, "character_threshold must be a number"},
        {"model not a string passes", "/api/settings/auto-tagger", R"({"model":5})", 200, "model=5"},
        {"device after a good model", "/api/settings/auto-tagger", R"({"model":"swinv2-v3","device":"tpu"})", 400,
         "Invalid Auto Tagger device 'tpu'. Must be one of: auto, cuda, cpu"},
        {"unknown model", "/api/settings/auto-tagger", R"({"model":"vit"})", 400,
         "Invalid Auto Tagger model 'vit'. Must be one of: vit-v3, eva02-large-v3, swinv2-v3"},
        {"array body", "/api/settings/auto-tagger", "[]", 400, "Auto Tagger settings must be an object"},
        {"extra key kept", "/api/settings/auto-tagger", R"({"note":"x"})", 200, "note=\"x\""},
    };
    run_cases(h, cases, "auto_tagger");
}

TEST(SectionRoutes, WhisperChecksAndClamps) {
    ApiHarness h;
    // More lenient than the tagger's thresholds: a temperature that is a number is clamped to 0 to
    // 1, but text is stored as it came. The fixed lists of values again apply only to strings, so
    // a numeric model_size passes.
    const SectionCase cases[] = {
        {"temperature above", "/api/settings/whisper", R"({"temperature":3})", 200, "temperature=1.0"},
        {"temperature below", "/api/settings/whisper", R"({"temperature":-1})", 200, "temperature=0.0"},
        {"temperature string kept", "/api/settings/whisper", R"({"temperature":"hot"})", 200, "temperature=\"hot\""},
        {"model size", "/api/settings/whisper", R"({"model_size":"huge"})", 400,
         "Invalid model_size 'huge'. Must be one of: tiny, base, small, medium, large-v2, large-v3"},
        {"good task, bad compute type", "/api/settings/whisper", R"({"task":"transcribe","compute_type":"int4"})", 400,
         "Invalid compute_type 'int4'. Must be one of: float16, float32, int8, int8_float16, auto"},
        {"device", "/api/settings/whisper", R"({"device":"gpu"})", 400, "Invalid device 'gpu'. Must be one of: cpu, cuda, auto"},
        {"numeric model size passes", "/api/settings/whisper", R"({"model_size":3})", 200, "model_size=3"},
    };
    run_cases(h, cases, "whisper");
}

TEST(SectionRoutes, InterpolationChecksClampsAndScriptSafeParameters) {
    ApiHarness h;
    // The shader list is checked for integers only: 5 is refused and 5.0 is stored. The rate is
    // held between 15 and 144, and a fraction inside that range keeps its decimals. The custom
    // parameters end up in a script, so quotes and line breaks are refused; the \n in that row is
    // a JSON escape and arrives as a real line break.
    const SectionCase cases[] = {
        {"shader not allowed", "/api/settings/svp", R"({"shader":5})", 400,
         "Invalid shader 5. Must be one of: 1, 2, 11, 13, 21, 23"},
        {"shader allowed", "/api/settings/svp", R"({"shader":21})", 200, "shader=21"},
        {"float shader unchecked", "/api/settings/svp", R"({"shader":5.0})", 200, "shader=5.0"},
        {"fps above", "/api/settings/svp", R"({"target_fps":240})", 200, "target_fps=144"},
        {"fps below", "/api/settings/svp", R"({"target_fps":-5})", 200, "target_fps=15"},
        {"fractional fps kept", "/api/settings/svp", R"({"target_fps":59.94})", 200, "target_fps=59.94"},
        {"good fps, bad shader", "/api/settings/svp", R"({"target_fps":30,"shader":3})", 400,
         "Invalid shader 3. Must be one of: 1, 2, 11, 13, 21, 23"},
        {"parameter string", "/api/settings/svp", R"({"custom_super":"{gpu:1,pel:2,scale:{up:0,down:2}}"})", 200,
         "custom_super=\"{gpu:1,pel:2,scale:{up:0,down:2}}\""},
        {"parameter cleared", "/api/settings/svp", R"({"custom_smooth":null})", 200, "custom_smooth=null"},
        {"quote breaks out", "/api/settings/svp", R"({"custom_analyse":"{a:1}')\nimport os"})", 400,
         "Invalid custom_analyse: at most 1024 characters of letters, digits, blanks and {}[]:,.-_+"},
        {"not a string", "/api/settings/svp", R"({"custom_smooth":7})", 400, "custom_smooth must be a string or null"},
    };
    run_cases(h, cases, "svp");
    h.write_settings("{}");
    // One character over the limit of 1024 and made of allowed letters, so that the length alone
    // causes the refusal.
    auto long_text = h.send_json("POST", "/api/settings/svp", {{"custom_super", std::string(1025, 'a')}});
    EXPECT_EQ(long_text.status, 400u);
}

TEST(SectionRoutes, VideoPlaybackChecksAndClamps) {
    ApiHarness h;
    // The delay is held between 1 and 30 when it is a number and stored unchanged when it is text.
    // The old native_video_enabled switch is turned into a player mode, but an explicit mode in
    // the same body wins. Even then the old key must be a boolean. When several values are wrong,
    // the mode is reported first.
    const SectionCase cases[] = {
        {"delay zero", "/api/settings/video-playback", R"({"auto_advance_delay":0})", 200, "auto_advance_delay=1"},
        {"delay high", "/api/settings/video-playback", R"({"auto_advance_delay":45})", 200, "auto_advance_delay=30"},
        {"delay fraction kept", "/api/settings/video-playback", R"({"auto_advance_delay":7.5})", 200, "auto_advance_delay=7.5"},
        {"delay text kept", "/api/settings/video-playback", R"({"auto_advance_delay":"12"})", 200, "auto_advance_delay=\"12\""},
        {"legacy true", "/api/settings/video-playback", R"({"native_video_enabled":true})", 200,
         "desktop_player_mode=\"native\""},
        {"explicit mode wins", "/api/settings/video-playback", R"({"native_video_enabled":true,"desktop_player_mode":"react"})",
         200, "desktop_player_mode=\"react\""},
        {"legacy not a boolean", "/api/settings/video-playback",
         R"({"native_video_enabled":"yes","desktop_player_mode":"native"})", 400, "native_video_enabled must be a boolean"},
        {"mode in capitals", "/api/settings/video-playback", R"({"desktop_player_mode":"NATIVE"})", 400,
         "desktop_player_mode must be one of: react, native, native_svp"},
        {"mode checked first", "/api/settings/video-playback", R"({"desktop_player_mode":5,"native_video_force_copy":"x"})",
         400, "desktop_player_mode must be a string"},
        {"switch null", "/api/settings/video-playback", R"({"native_video_diagnostics":null})", 400,
         "native_video_diagnostics must be a boolean"},
        {"array body", "/api/settings/video-playback", "[]", 400, "video playback update must be an object"},
    };
    // Refusals come before the migration, so they leave the file as it was.
    run_cases(h, cases, "video_playback");
    EXPECT_FALSE(stored(h)["video_playback"].contains("native_video_enabled"));
}

TEST(SectionRoutes, VideoPlaybackMigratesTheLegacyKeyOnce) {
    // The old switch becomes native_svp only when the svp section is enabled too, and native
    // otherwise. A valid mode already stored beats the old key, and an unknown one such as vlc
    // falls back to react.
    struct Case {
        const char* file;
        const char* mode;
    } cases[] = {
        {R"({"video_playback":{"native_video_enabled":true},"svp":{"enabled":true}})", "native_svp"},
        {R"({"video_playback":{"native_video_enabled":true},"svp":{"enabled":false}})", "native"},
        {R"({"video_playback":{"native_video_enabled":true}})", "native"},
        {R"({"video_playback":{"desktop_player_mode":"vlc"}})", "react"},
        {R"({"video_playback":{"desktop_player_mode":"native","native_video_enabled":false}})", "native"},
        {R"({})", "react"},
    };
    for (const auto& c : cases) {
        // A new data folder for each case, because reading the section rewrites the file.
        ApiHarness h;
        h.write_settings(c.file);
        auto r = h.send({"GET", "/api/settings/video-playback"});
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(body_json(r)["desktop_player_mode"], c.mode) << c.file;
        EXPECT_EQ(body_json(r).size(), 5u) << c.file;
        // Nothing was posted: the GET itself has stored the migrated mode and removed the old key.
        json section = stored(h)["video_playback"];
        EXPECT_EQ(section["desktop_player_mode"], c.mode) << c.file;
        EXPECT_FALSE(section.contains("native_video_enabled")) << c.file;
    }
}

TEST(SectionRoutes, LiveAddonKeysAreAddedNotStored) {
    ApiHarness h;
    // The file claims that the addon is installed. The answer must say false, since the live state
    // overrides a stored key of the same name.
    h.write_settings(R"({"cast":{"enabled":false,"installed":true}})");
    auto cast = body_json(h.send({"GET", "/api/settings/cast"}));
    EXPECT_EQ(cast, json::parse(R"({"enabled":false,"installed":false,"installing":false,"running":false,)"
                                R"("status":{"installed":false,"running":false}})"));
    auto svp = body_json(h.send({"GET", "/api/settings/svp"}));
    EXPECT_EQ(svp["presets"].size(), 6u);
    EXPECT_EQ(svp["presets"]["max"]["name"], "Maximum");
    EXPECT_EQ(svp["status"], json::parse(R"({"installed":false,"running":false,"ready":false,"healthy":false,)"
                                         R"("missing":[],)"
                                         R"("vapoursynth_available":false,"svp_plugins_available":false,)"
                                         R"("vspipe_available":false,"source_filter_available":false,)"
                                         R"("nvenc_available":false,"nvof_ready":false,"bestsource_available":false,)"
                                         R"("ffms2_available":false,"lsmas_available":false})"));
    auto whisper = body_json(h.send({"GET", "/api/settings/whisper"}));
    EXPECT_EQ(whisper["faster_whisper_installed"], false);
    // No default exists for the temperature, so it is absent until someone sets it.
    EXPECT_FALSE(whisper.contains("temperature"));

    // This section route takes a body that is no object, stores it and gives it back bare, as
    // there is nothing to add the live keys to.
    auto five = h.send({"POST", "/api/settings/cast", "127.0.0.1", {{"content-type", "application/json"}}, "5"});
    EXPECT_EQ(body_text(five), "5");
    EXPECT_EQ(body_text(h.send({"GET", "/api/settings/cast"})), "5");
}

TEST(SavedSearches, RoundTripAndRefusals) {
    ApiHarness h;
    EXPECT_EQ(body_json(h.send({"GET", "/api/settings/saved-searches"})), json::parse(R"({"searches":[]})"));
    // The two tags become a JSON array, while the outer pairs become the keys of an object.
    json filters = {{"tags", {"sky", "sea"}}, {"sort", "newest"}};
    auto made = h.send_json("POST", "/api/settings/saved-searches", {{"name", "  Holiday "}, {"filters", filters}});
    ASSERT_EQ(made.status, 200u) << body_text(made);
    json search = body_json(made)["search"];
    EXPECT_TRUE(std::regex_match(search["id"].get<std::string>(), std::regex("[0-9a-f]{12}")));
    // The blanks around the name are kept: trimming serves only to find out whether a name is
    // empty.
    EXPECT_EQ(search["name"], "  Holiday ");
    EXPECT_EQ(search["filters"], filters);
    // The time is in UTC, written as +00:00 and not as Z, with a fraction of 3, 6 or 9 digits or
    // none.
    EXPECT_TRUE(std::regex_match(search["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    // Null is a valid value for the filters, but leaving the key out is refused with 422, as shown
    // further down.
    ASSERT_EQ(h.send_json("POST", "/api/settings/saved-searches", {{"name", "Null"}, {"filters", nullptr}}).status, 200u);
    auto listed = body_json(h.send({"GET", "/api/settings/saved-searches"}))["searches"];
    ASSERT_EQ(listed.size(), 2u);
    // The list keeps the order of creation and gives back the search just as the POST answered it.
    EXPECT_EQ(listed[0], search);
    EXPECT_TRUE(listed[1]["filters"].is_null());

    // The last of these is the ideographic space, so the check for an empty name must know Unicode
    // blanks and not just ASCII ones.
    for (const char* blank : {"", "   ", "\u3000"}) {
        auto refused = h.send_json("POST", "/api/settings/saved-searches", {{"name", blank}, {"filters", {}}});
        EXPECT_EQ(refused.status, 400u);
        EXPECT_EQ(body_json(refused)["detail"], "Saved search name cannot be empty");
    }
    EXPECT_EQ(h.send_json("POST", "/api/settings/saved-searches", {{"name", "x"}}).status, 422u);

    const std::string before = file_text(h.data_dir());
    auto missing = h.send({"DELETE", "/api/settings/saved-searches/000000000000"});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(body_json(missing)["detail"], "Saved search '000000000000' not found");
    // Deleting an unknown id does not rewrite the file.
    EXPECT_EQ(file_text(h.data_dir()), before);
    auto gone = h.send({"DELETE", "/api/settings/saved-searches/" + search["id"].get<std::string>()});
    EXPECT_EQ(body_json(gone), json::parse(R"({"success":true})"));
    EXPECT_EQ(body_json(h.send({"GET", "/api/settings/saved-searches"}))["searches"].size(), 1u);
}

TEST(SavedSearches, HandEditedFiles) {
    ApiHarness h;
    // Two entries share an id and one is no object at all. Deleting takes out both of the former
    // and passes over the latter, which stays.
    h.write_settings(R"({"saved_searches":[{"id":"dup"},7,{"id":"dup"},{"id":"keep"}]})");
    ASSERT_EQ(h.send({"DELETE", "/api/settings/saved-searches/dup"}).status, 200u);
    EXPECT_EQ(stored(h)["saved_searches"], json::parse(R"([7,{"id":"keep"}])"));
    // An object where a list belongs is shown to readers as it is; the next POST replaces it with
    // a new list that holds just the added search.
    h.write_settings(R"({"saved_searches":{"odd":true}})");
    EXPECT_EQ(body_json(h.send({"GET", "/api/settings/saved-searches"}))["searches"], json::parse(R"({"odd":true})"));
    ASSERT_EQ(h.send_json("POST", "/api/settings/saved-searches", {{"name", "n"}, {"filters", 1}}).status, 200u);
    EXPECT_EQ(stored(h)["saved_searches"].size(), 1u);
    // With an array at the top there is no object to add a section to, so the write fails with
    // 500.
    h.write_settings("[1]");
    auto refused = h.send_json("POST", "/api/settings/saved-searches", {{"name", "n"}, {"filters", 1}});
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(body_json(refused)["detail"], "Settings file is not a JSON object");
}

TEST(AgeDetection, ToggleAndStatusWithoutTheAddon) {
    ApiHarness h;
    auto status = body_json(h.send({"GET", "/api/settings/age-detection/status"}));
    // Without the addon and with an empty settings file the route still gives a full answer with
    // everything off.
    EXPECT_EQ(status, json::parse(R"({"dependencies":{},"enabled":false,"installed":false,"installing":false,"running":false})"));
    auto toggled = h.send_json("POST", "/api/settings/age-detection/toggle", {{"enabled", true}, {"other", 1}});
    EXPECT_EQ(body_json(toggled), json::parse(R"({"enabled":true,"success":true})"));
    // The extra key in the request was accepted but not stored, unlike in the section routes,
    // which keep unknown keys.
    EXPECT_EQ(stored(h)["age_detection"], json::parse(R"({"enabled":true})"));
    EXPECT_EQ(body_json(h.send({"GET", "/api/settings/age-detection/status"}))["enabled"], true);
    // Only a real boolean switches the feature on: text such as yes reads as off.
    h.write_settings(R"({"age_detection":{"enabled":"yes"}})");
    EXPECT_EQ(body_json(h.send({"GET", "/api/settings/age-detection/status"}))["enabled"], false);

    // Sent as raw text, since a JSON object built in code cannot hold the same key twice.
    auto twice = h.send({"POST", "/api/settings/age-detection/toggle", "127.0.0.1",
                         {{"content-type", "application/json"}}, R"({"enabled":true,"enabled":false})"});
    EXPECT_EQ(twice.status, 422u);
    // The same kind of body without a content type is refused with 415.
    auto plain = h.send({"POST", "/api/settings/age-detection/toggle", "127.0.0.1", {}, R"({"enabled":true})"});
    EXPECT_EQ(plain.status, 415u);

    for (const char* path : {"/api/settings/cast/install", "/api/settings/age-detection/install"}) {
        auto install = h.send({"POST", path});
        EXPECT_EQ(install.status, 500u) << path;
        // Only the beginning is compared, since the rest depends on the addon and on the reason of
        // the failure.
        EXPECT_TRUE(body_json(install)["detail"].get<std::string>().starts_with("Failed to install ")) << path;
    }
}

TEST(WholeSettings, FiftyParallelWritersOfDifferentSectionsAllSurvive) {
    // A running server on a real port, so that the requests truly overlap.
    testing::RunningServer server;
    std::vector<std::thread> writers;
    for (int i = 0; i < 50; ++i) {
        writers.emplace_back([&, i] {
            // Whole-tree merges, section routes and saved searches, all at once.
            std::string target = "/api/settings";
            json body = {{fmt::format("extra_{}", i), {{"n", i}}}};
            // Takes numbers 1, 6, 11 and so on up to 46, which makes ten searches appended to the
            // same list, where a lost update would be easiest to see.
            if (i % 5 == 1) target = "/api/settings/saved-searches", body = {{"name", fmt::format("s{}", i)}, {"filters", i}};
            // Numbers 2 to 4 each use a different section route in place of a merge of the whole
            // tree.
            if (i == 2) target = "/api/settings/svp", body = {{"target_fps", 30}};
            if (i == 3) target = "/api/settings/whisper", body = {{"language", "de"}};
            if (i == 4) target = "/api/settings/video-playback", body = {{"auto_advance_delay", 9}};
            auto r = testing::http_call(server.port(), testing::make_call("POST", target, {{"content-type", "application/json"}},
                                                                          body.dump()));
            EXPECT_EQ(r.status, 200u) << target << " " << r.body;
        });
    }
    for (auto& t : writers) t.join();
    // Read only after the threads are joined. Each request reads, changes and writes the one file,
    // so without taking turns a later write would drop what another had just added.
    json file = json::parse(file_text(server.data_dir()));
    for (int i = 0; i < 50; ++i) {
        // These thirteen numbers wrote something other than an extra section; the other 37 must
        // each be found with their own value.
        if (i % 5 == 1 || (i >= 2 && i <= 4)) continue;
        EXPECT_EQ(file[fmt::format("extra_{}", i)]["n"], i) << i;
    }
    EXPECT_EQ(file["saved_searches"].size(), 10u);
    EXPECT_EQ(file["svp"]["target_fps"], 30);
    EXPECT_EQ(file["whisper"]["language"], "de");
    EXPECT_EQ(file["video_playback"]["auto_advance_delay"], 9);
}

}  // namespace
}  // namespace mirrowdale::routes::settings
