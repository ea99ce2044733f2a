/*
 * Checks how commands are looked up by name, given arguments and state, run, and answered as JSON
 * text. The fixture registers small recording commands beside two application sets in a fake
 * handle, and a helper dispatches one invocation and waits for its answer. Handlers read state and
 * arguments one after another and return at the first failure, so the order of reads decides which
 * error comes back. State has to be managed by the handle before a command that asks for it can
 * succeed. The last group calls the JSON value readers directly, at the edges of their ranges.
 */
#include "shell_logic/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands/builtin.hpp"
#include "commands/svp_playback.hpp"
#include "fake_handle.hpp"
#include "shell_logic/svp_bridge.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace mirrowdale::shell_logic {
namespace {

using nlohmann::json;
using testing::FakeHandle;

// Commands shaped like the application's: their arguments and state look-ups as the table lists
// them, with bodies that record what they were given.
struct Recorder {
    // Handlers append here after their last argument has been read, so an empty list shows that no
    // recording body got past its checks.
    std::vector<std::string> ran;
};

// Empty on purpose: handlers ask for state by type, and the tests need just its presence or
// absence.
struct NativeVideoState {};

// Each test gets a fresh handle, command table and recorder, so state managed in one test is
// absent in the next until it is added again.
class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        auto& t = handle_.commands();
        register_builtin_commands(t);
        // State is asked for before the argument, so with no state managed even a valid volume
        // yields the state error.
        t.add_sync("native_video_set_volume", [this](Call& c) -> Outcome {
            auto state = c.state<NativeVideoState>("state");
            if (!state) return std::unexpected(state.error());
            auto volume = c.arg<double>("volume");
            if (!volume) return std::unexpected(volume.error());
            rec_.ran.push_back(fmt::format("volume {}", *volume));
            return nullptr;
        });
        // Reads run itemId, path, resumePosition. A payload holding a bad itemId and no path
        // therefore reports itemId.
        t.add_sync("native_video_open", [this](Call& c) -> Outcome {
            auto item = c.arg<std::int64_t>("itemId");
            if (!item) return std::unexpected(item.error());
            auto path = c.arg<std::string>("path");
            if (!path) return std::unexpected(path.error());
            auto resume = c.arg<double>("resumePosition");
            if (!resume) return std::unexpected(resume.error());
            rec_.ran.push_back(fmt::format("open {} {}", *item, *path));
            // An ordered_json keeps its members as inserted. A plain json object would sort them
            // and put "accepted" first.
            return nlohmann::ordered_json{{"generation", 1}, {"item_id", *item}, {"accepted", true}};
        });
        t.add_sync("native_video_set_interpolation", [this](Call& c) -> Outcome {
            auto engine = c.arg<std::string>("engine");
            if (!engine) return std::unexpected(engine.error());
            auto preset = c.optional_arg<std::string>("preset");
            if (!preset) return std::unexpected(preset.error());
            auto fps = c.arg<std::uint32_t>("targetFps");
            if (!fps) return std::unexpected(fps.error());
            rec_.ran.push_back(fmt::format("interp {} {} {}", *engine, preset->value_or("<none>"), *fps));
            return nullptr;
        });
        t.add_sync("native_video_set_display_mode", [this](Call& c) -> Outcome {
            // The reader accepts just these three words, and its error lists them in this order,
            // so reordering them changes the expected text.
            auto mode = c.arg_with<std::string>("mode", [](const json& v) { return read_word(v, {"fit", "fill", "original"}); });
            if (!mode) return std::unexpected(mode.error());
            rec_.ran.push_back("mode " + *mode);
            return nullptr;
        });
        register_svp_playback_command(t);
        // Registered as a task rather than a sync command. The GUI-thread question is asked inside
        // the body, so it reports on the thread the body really runs on.
        t.add_task("backend_status", [this](Call& c) -> Outcome {
            // This looks up a Recorder managed by the handle, which is separate from the fixture's
            // rec_. Its contents are not read.
            auto state = c.state<Recorder>("state");
            if (!state) return std::unexpected(state.error());
            return nlohmann::ordered_json{{"running", true}, {"port", 8790}, {"thread_is_gui", c.handle().is_gui_thread()}};
        });
        // Throws instead of returning an error, to show that the exception's message reaches the
        // caller as an ordinary error answer.
        t.add_task("failing_task", [](Call&) -> Outcome { throw std::runtime_error("body broke"); });
    }

    // Dispatches one call and waits for its answer (at most 5 s, for async commands).
    std::optional<Answer> call(const std::string& name, Payload payload = json::object()) {
        // The promise and counter are shared with the callback, so an answer that arrives after
        // the wait below has given up still has live objects to write to.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        auto count = std::make_shared<std::atomic<int>>(0);
        // Setting a promise twice throws, so the counter lets the first answer through and drops
        // later ones.
        Invocation inv(name, std::move(payload), [promise, count](Answer a) {
            if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
        });
        // A false return means that the name is not in the table. The caller gets an empty
        // optional, which differs from an answer whose ok is false.
        if (!handle_.commands().dispatch(std::move(inv), &handle_)) return std::nullopt;
        // The placeholder is not valid JSON, so passing it to error_text makes the parse throw and
        // the test fails instead of hanging.
        if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return Answer{false, "<no answer>"};
        return future.get();
    }
    // Errors travel as JSON strings. Parsing removes the quotes and escapes, so tests can compare
    // the plain message.
    static std::string error_text(const std::optional<Answer>& a) {
        EXPECT_TRUE(a);
        EXPECT_FALSE(a->ok);
        return json::parse(a->json).get<std::string>();
    }

    FakeHandle handle_{false};
    Recorder rec_;
};

// A trailing space, other letter case, a mere prefix and an empty name must all miss. The check is
// on the empty optional, not on an error answer.
TEST_F(Dispatcher, NamesMatchExactly) {
    for (const char* name : {"get_app_version ", "GET_APP_VERSION", "get_app", "", "plugin:window|close"})
        EXPECT_FALSE(call(name)) << name;
    EXPECT_EQ(command_not_found_error("x"), "Command x not found");
}

// Both states are managed first, because the volume command looks for its state before its
// argument and would otherwise report the wrong error.
TEST_F(Dispatcher, ArgumentErrorFrames) {
    handle_.states().manage(std::make_shared<NativeVideoState>());
    handle_.states().manage(std::make_shared<SvpRuntime>());
    struct Case {
        const char* command;
        json payload;
        std::string error;
    };
    // The rows separate three kinds of failure: a missing key, a wrong type, and a right type out
    // of range. For example, -1 is an integer, so for u32 it is an "invalid value", while "7" for
    // i64 is an "invalid type". An array payload has no keys and reads as a missing key.
    const Case cases[] = {
        {"native_video_set_volume", json::object(),
         "invalid args `volume` for command `native_video_set_volume`: command native_video_set_volume missing "
         "required key volume"},
        {"native_video_set_volume", json{{"volume", "loud"}},
         "invalid args `volume` for command `native_video_set_volume`: invalid type: string \"loud\", expected f64"},
        // The first failing argument is reported: itemId before the missing path.
        {"native_video_open", json{{"itemId", "7"}},
         "invalid args `itemId` for command `native_video_open`: invalid type: string \"7\", expected i64"},
        {"native_video_open", json{{"itemId", 1.5}, {"path", "/a.mp4"}, {"resumePosition", 0}},
         "invalid args `itemId` for command `native_video_open`: invalid type: floating point `1.5`, expected i64"},
        {"native_video_set_interpolation", json{{"engine", "svp"}, {"targetFps", -1}},
         "invalid args `targetFps` for command `native_video_set_interpolation`: invalid value: integer `-1`, expected u32"},
        {"native_video_set_display_mode", json{{"mode", "stretch"}},
         "invalid args `mode` for command `native_video_set_display_mode`: unknown variant `stretch`, expected one of "
         "`fit`, `fill`, `original`"},
        {"update_svp_manager_playback", json{{"update", {{"width", 3}}}},
         "invalid args `update` for command `update_svp_manager_playback`: missing field `enabled`"},
        {"report_direct_file_stage", json{{"stage", 5}},
         "invalid args `stage` for command `report_direct_file_stage`: invalid type: integer `5`, expected a string"},
        {"report_direct_file_stage", json::array({"x"}),
         "invalid args `stage` for command `report_direct_file_stage`: command report_direct_file_stage missing "
         "required key stage"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(call(c.command, c.payload)), c.error) << c.command;
    // No failing call may leave a trace, which shows that the bodies stopped before recording.
    EXPECT_TRUE(rec_.ran.empty());
}

// Raw bytes have no keys, so a command fails when it asks for an argument, not when it is
// dispatched.
TEST_F(Dispatcher, BytesPayload) {
    handle_.states().manage(std::make_shared<NativeVideoState>());
    EXPECT_EQ(error_text(call("native_video_set_volume", Bytes{1, 2, 3})),
              "invalid args `volume` for command `native_video_set_volume`: command native_video_set_volume expected "
              "a value for key volume but the IPC call used a bytes payload");
    // A command without payload arguments runs all the same.
    auto version = call("get_app_version", Bytes{1});
    ASSERT_TRUE(version);
    EXPECT_TRUE(version->ok);
    // The answer is JSON text, so the string's own quotes are part of the expected value.
    EXPECT_EQ(version->json, "\"2.0.4\"");
}

// Absent and null presets must give the same record, and an unknown member must not cause an
// error.
TEST_F(Dispatcher, OptionalArgumentsRecordsAndExtraMembers) {
    ASSERT_TRUE(call("native_video_set_interpolation", json{{"engine", "svp"}, {"targetFps", 60}})->ok);
    ASSERT_TRUE(call("native_video_set_interpolation", json{{"engine", "svp"}, {"preset", nullptr}, {"targetFps", 60}})->ok);
    ASSERT_TRUE(call("native_video_set_interpolation", json{{"engine", "rife"}, {"preset", "fast"}, {"targetFps", 48},
                                                            {"unknownExtra", true}})->ok);
    for (const char* mode : {"fit", "fill", "original"})
        ASSERT_TRUE(call("native_video_set_display_mode", json{{"mode", mode}})->ok);
    EXPECT_EQ(rec_.ran, (std::vector<std::string>{"interp svp <none> 60", "interp svp <none> 60", "interp rife fast 48",
                                                  "mode fit", "mode fill", "mode original"}));
}

// Follows one playback record through an enabling and a disabling report, and checks the record,
// the filter file and the emitted event.
TEST_F(Dispatcher, SvpPlaybackReportsWriteTheSharedRecord) {
    EXPECT_EQ(error_text(call("update_svp_manager_playback", json{{"update", {{"enabled", true}}}})),
              "state not managed for field `bridge` on command `update_svp_manager_playback`. You must call "
              "`.manage()` before using this command");
    mirrowdale::testing::TempDir dir{"mirrowdale-svp-dispatch"};
    SvpRuntime runtime;
    runtime.snapshots = std::make_shared<SvpSnapshotStore>(dir / "snapshots");
    runtime.filter_file = (dir / "filter").string();
    runtime.script_file = (dir / "script").string();
    // The handle manages a copy, so the store and file paths have to be set before this line. The
    // playback record is reached through a pointer, which is why writes made through the copy show
    // up in s.
    handle_.states().manage(std::make_shared<SvpRuntime>(runtime));
    auto& s = runtime.playback->state;

    auto stored = call("update_svp_manager_playback", json{{"update",
                                                            {{"enabled", true},
                                                             {"path", "/v/a.mkv"},
                                                             {"mediaKey", "item-1"},
                                                             {"width", 640},
                                                             {"fps", 30},
                                                             {"paused", false},
                                                             {"unknownExtra", 1}}}});
    ASSERT_TRUE(stored && stored->ok);
    EXPECT_EQ(stored->json, "null");
    EXPECT_EQ(s.media_path, "/v/a.mkv");
    EXPECT_EQ(s.media_key, "item-1");
    EXPECT_EQ(s.width, 640u);
    EXPECT_FALSE(s.paused);

    // The Manager turned the filter on; the player's end turns it off and tells the page.
    s.filter_enabled = true;
    // The file has to exist beforehand, or its absence after the next report would prove nothing.
    std::ofstream(dir / "filter") << "mirrowdalevs";
    // This time the update is an array, read by position: the fourth value, 360, ends up in height
    // and the fifth, 24.0, in estimated_vf_fps.
    ASSERT_TRUE(call("update_svp_manager_playback",
                     json{{"update", json::array({false, "/v/a.mkv", 640, 360, 24.0, 9.5, nullptr, "item-1"})}})
                    ->ok);
    EXPECT_FALSE(std::filesystem::exists(dir / "filter"));
    // Path and key are cleared although the disabling report carried both; the event below still
    // names item-1.
    EXPECT_FALSE(s.media_path);
    EXPECT_FALSE(s.media_key);
    EXPECT_EQ(s.height, 360u);
    EXPECT_EQ(s.estimated_vf_fps, 24.0);
    // The first report had set this to false, so the disabling report must have changed it.
    EXPECT_TRUE(s.paused);
    // The list covers the whole test, so exactly one entry also shows that the enabling report
    // emitted nothing.
    EXPECT_EQ(handle_.events_so_far(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"svp-manager-filter-changed",
                   R"({"enabled":false,"scriptPath":null,"graphRevision":null,"mediaKey":"item-1"})"}}));
}

TEST_F(Dispatcher, ResultsKeepDeclarationOrderAndNullForNothing) {
    auto opened = call("native_video_open", json{{"itemId", 9}, {"path", "/v.mkv"}, {"resumePosition", 1.5}});
    ASSERT_TRUE(opened && opened->ok);
    // Compared as text, not as parsed JSON, so a change in member order fails here.
    EXPECT_EQ(opened->json, R"({"generation":1,"item_id":9,"accepted":true})");
    auto stage = call("report_direct_file_stage", json{{"stage", "playing"}});
    ASSERT_TRUE(stage && stage->ok);
    EXPECT_EQ(stage->json, "null");
}

// The same call is made before and after the state is managed. A single entry in ran shows that
// the first attempt never reached the recording step.
TEST_F(Dispatcher, MissingStateIsNamedByItsField) {
    EXPECT_EQ(error_text(call("native_video_set_volume", json{{"volume", 0.5}})),
              "state not managed for field `state` on command `native_video_set_volume`. You must call `.manage()` "
              "before using this command");
    handle_.states().manage(std::make_shared<NativeVideoState>());
    EXPECT_TRUE(call("native_video_set_volume", json{{"volume", 0.5}})->ok);
    EXPECT_EQ(rec_.ran, std::vector<std::string>{"volume 0.5"});
}

TEST_F(Dispatcher, AsyncCommandsRunOffTheCallingThreadAndAnswerOnce) {
    EXPECT_EQ(error_text(call("backend_status")),
              "state not managed for field `state` on command `backend_status`. You must call `.manage()` before using "
              "this command");
    handle_.states().manage(std::make_shared<Recorder>());
    auto status = call("backend_status");
    ASSERT_TRUE(status && status->ok);
    EXPECT_EQ(status->json, R"({"running":true,"port":8790,"thread_is_gui":false})");
    // The text is the bare message of the thrown exception, with no command name added around it.
    EXPECT_EQ(error_text(call("failing_task")), "body broke");

    // Many calls of one command at once each get their own answer.
    std::vector<std::future<std::optional<Answer>>> calls;
    // The explicit async policy starts real threads; the default one could defer the calls and run
    // them in turn. The body leaves rec_ alone, so the parallel runs do not write to a shared
    // vector.
    for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, [this] { return call("backend_status"); }));
    for (auto& f : calls) EXPECT_TRUE(f.get()->ok);
}

// The first resolve uses up the answer. The later reject and resolve must be ignored, whichever
// kind they are, so the counter stays at 1.
TEST_F(Dispatcher, AnInvocationAnswersOnce) {
    int answers = 0;
    Invocation inv("x", json::object(), [&](Answer) { ++answers; });
    inv.resolve(1);
    inv.reject("late");
    inv.resolve(2);
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(inv.answered());
}

TEST_F(Dispatcher, FrontendStageIsLoggedAsReceived) {
    std::vector<std::string> lines;
    // The observer keeps lines from one target, so other log output cannot disturb the comparison.
    // The message is a view and is copied into a string to outlast the callback.
    int id = util::log::add_observer([&](util::log::Level, std::string_view target, std::string_view message) {
        if (target == "mirrowdale_lib::direct_file") lines.emplace_back(message);
    });
    // An empty stage is still a string, so it is accepted and logged with nothing after the
    // prefix. The number in the next call is refused before logging, which leaves two lines from
    // three calls.
    EXPECT_TRUE(call("report_direct_file_stage", json{{"stage", ""}})->ok);
    EXPECT_FALSE(call("report_direct_file_stage", json{{"stage", 3}})->ok);
    EXPECT_TRUE(call("report_direct_file_stage", json{{"stage", "first-frame \"ok\""}})->ok);
    // The observer holds a reference to the local vector and must be removed before that goes out
    // of scope.
    util::log::remove_observer(id);
    EXPECT_EQ(lines, (std::vector<std::string>{"[DirectFile] frontend ", "[DirectFile] frontend first-frame \"ok\""}));
}

TEST(JsonArgs, IntegerRanges) {
    // 2147483647 is the largest i32, and one more must be refused, not wrapped. Likewise the
    // largest u64 is read exactly as u64 but refused as i64.
    EXPECT_EQ(read_i32(json(2147483647)).value(), 2147483647);
    EXPECT_EQ(read_i32(json(2147483648LL)).error(), "invalid value: integer `2147483648`, expected i32");
    EXPECT_EQ(read_u64(json(-1)).error(), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(read_u64(json(18446744073709551615ULL)).value(), 18446744073709551615ULL);
    EXPECT_EQ(read_i64(json(18446744073709551615ULL)).error(),
              "invalid value: integer `18446744073709551615`, expected i64");
    // Integers widen to f64, but the reverse does not hold: 1.5 is refused as an i64 in the
    // argument tests above.
    EXPECT_EQ(read_f64(json(3)).value(), 3.0);
    EXPECT_EQ(read_bool(json(nullptr)).error(), "invalid type: null, expected a boolean");
    EXPECT_EQ(read_string(json::object()).error(), "invalid type: map, expected a string");
    EXPECT_EQ(read_string(json::array()).error(), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace mirrowdale::shell_logic
