// Generated subtitles for the native player: the reports of one job from the click to the
// registered track, against a scripted add-on.

#include <gtest/gtest.h>

#include <deque>

#include "native_video/whisper_job.hpp"

namespace mirrowdale::native_video {
namespace {

using nlohmann::json;

// One run of the job against scripted callbacks. A test fills in the answers and errors first,
// calls run(), then reads what the callbacks recorded. The callbacks from deps() hold a pointer to
// this object, so it has to stay in place until run() returns.
struct Script {
    std::expected<json, std::string> started = json{{"stream_id", "s-1"}};
    // Each status query takes the front entry without testing for an empty queue, so a script
    // needs one answer per query the job makes.
    std::deque<std::expected<json, std::string>> answers;
    // Equal to the generation run() passes, so the job starts out current; a test makes it stale
    // by changing this from on_query.
    std::uint64_t generation = 12;
    std::optional<std::string> runtime_error;
    std::vector<std::string> reports, posted, queried;
    int waits = 0;
    // Called inside a query, before its answer is handed back, so a change made here is already in
    // force when the job looks at that answer.
    std::function<void()> on_query;

    // The callbacks are matched to the fields of WhisperJobDeps by position, so their order
    // matters. The last one counts waits and returns at once, which lets polling run without
    // delay.
    WhisperJobDeps deps() {
        return {[this](const json& r) {
                    EXPECT_EQ(r, (json{{"file_path", "/v/a.mp4"}, {"image_id", 5}, {"start_position", 42.5}}));
                    return started;
                },
                [this](const std::string& id) -> std::expected<json, std::string> {
                    queried.push_back(id);
                    if (on_query) on_query();
                    auto a = answers.front();
                    answers.pop_front();
                    return a;
                },
                [this] { return generation; },
                [this](HelperCommand c) -> std::expected<void, std::string> {
                    if (runtime_error) return std::unexpected(*runtime_error);
                    posted.push_back(c.json());
                    return {};
                },
                [this](std::uint64_t g, const std::string& status, const std::optional<std::string>& message) {
                    reports.push_back(whisper_status_payload(g, status, message).dump());
                },
                [this] { ++waits; }};
    }
    void run() { run_native_whisper_job({12, "/v/a.mp4", 5, 42.5}, deps()); }
};

// Builds the expected text with the same function the report callback uses, so comparisons check
// status and message; the literal "failed" line in the first test pins the format itself.
std::string report(const std::string& status, const char* message = nullptr) {
    return whisper_status_payload(12, status, message ? std::optional<std::string>(message) : std::nullopt).dump();
}

TEST(WhisperJob, PollsUntilTheTrackIsRegistered) {
    Script s;
    // An answer without a state is reported as "generating".
    s.answers = {json::object(), json{{"state", "pending"}},
                 json{{"state", "completed"}, {"cue_path", "/c/a.vtt"}, {"language", "ja"}}};
    s.run();
    EXPECT_EQ(s.reports, (std::vector<std::string>{report("starting"), report("generating"), report("pending"),
                                                   report("completed")}));
    // Two unfinished answers give two waits; the completed one ends the job without a third.
    EXPECT_EQ(s.waits, 2);
    EXPECT_EQ(s.queried, (std::vector<std::string>{"s-1", "s-1", "s-1"}));
    // Compared as text, so the order of the keys counts too. The track id is "whisper:" plus the
    // generation.
    EXPECT_EQ(s.posted, std::vector<std::string>{
                            R"({"type":"register_subtitle_track","generation":12,"id":"whisper:12","path":"/c/a.vtt",)"
                            R"("label":"Whisper ja","language":"ja","select":true})"});
    EXPECT_EQ(report("failed", "x"), R"({"generation":12,"message":"x","status":"failed"})");
}

TEST(WhisperJob, EveryFailureEndsWithOneFailedReport) {
    struct Case {
        const char* name;
        std::function<void(Script&)> set;
        // Empty when the failed report must carry no message.
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"add-on stopped",
         [](Script& s) {
             s.started = std::unexpected(
                 std::string("Service unavailable: Whisper addon is not running. Install and start it first."));
         },
         "Service unavailable: Whisper addon is not running. Install and start it first."},
        {"no stream id",
         [](Script& s) {
             // A stream id that is not a string counts as missing. No answers are scripted,
             // because the job must stop before its first query.
             s.started = json{{"stream_id", 3}};
         },
         "Whisper returned no stream ID"},
        {"query refused",
         [](Script& s) { s.answers = {read_whisper_status_answer(404, R"({"detail":"Stream not found"})")}; },
         "Internal error: Stream not found"},
        {"failed without error",
         [](Script& s) {
             s.answers = {json{{"state", "failed"}, {"error", nullptr}}};
         },
         std::nullopt},
        {"failed with error",
         [](Script& s) {
             s.answers = {json{{"state", "failed"}, {"error", "GPU gone"}}};
         },
         "GPU gone"},
        {"no cue path",
         [](Script& s) {
             s.answers = {json{{"state", "completed"}, {"cue_path", nullptr}}};
         },
         "Whisper completed without a durable track"},
        {"runtime closed",
         [](Script& s) {
             s.answers = {json{{"state", "completed"}, {"cue_path", "/c/a.vtt"}}};
             // The answer itself is good; posting the command fails, and that error text becomes
             // the message.
             s.runtime_error = "native video runtime is not running";
         },
         "native video runtime is not running"},
        {"generation changed at completion",
         [](Script& s) {
             // The path is empty as well, yet the stale generation is the expected message, so
             // that test has to win over a complaint about the path.
             s.answers = {json{{"state", "completed"}, {"cue_path", ""}}};
             s.on_query = [&s] { s.generation = 13; };
         },
         "Whisper result belongs to a stale native generation"},
    };
    for (const auto& c : cases) {
        Script s;
        c.set(s);
        s.run();
        // Stops here on an empty list, since back() below needs an element.
        ASSERT_FALSE(s.reports.empty()) << c.name;
        EXPECT_EQ(s.reports.back(), report("failed", c.message ? c.message->c_str() : nullptr)) << c.name;
        EXPECT_EQ(std::count_if(s.reports.begin(), s.reports.end(),
                                [](const std::string& r) { return r.find("\"failed\"") != std::string::npos; }),
                  1)
            << c.name;
        EXPECT_TRUE(s.posted.empty()) << c.name;
    }
}

TEST(WhisperJob, LabelsAnswersAndAnotherVideo) {
    Script s;
    s.answers = {json{{"state", "completed"}, {"cue_path", "/c/a.vtt"}}};
    s.run();
    // Without a language in the answer the label falls back to a general text and the language is
    // sent as null.
    EXPECT_NE(s.posted.at(0).find(R"("label":"Whisper subtitles","language":null)"), std::string::npos);

    // Another video opened while the add-on works: the job ends before its next query, silently.
    Script t;
    // One answer is enough: a second query would find the queue empty.
    t.answers = {json{{"state", "generating"}}};
    t.on_query = [&t] { t.generation = 13; };
    t.run();
    EXPECT_EQ(t.queried.size(), 1u);
    // No failed report follows, unlike a completed answer that arrives for a changed generation.
    EXPECT_EQ(t.reports.back(), report("generating"));

    auto bad = read_whisper_status_answer(502, "<html>");
    // Tests the start of the message; the text after it is left open.
    EXPECT_EQ(bad.error().rfind("Internal error: Invalid Whisper status: ", 0), 0u);
    // Valid JSON without a "detail" gives the general message, where the 404 case above passes its
    // detail on.
    EXPECT_EQ(read_whisper_status_answer(500, "{}").error(), "Internal error: Whisper status request failed");
    EXPECT_EQ(*read_whisper_status_answer(200, R"({"state":"pending"})"), (json{{"state", "pending"}}));

    EXPECT_EQ(whisper_button_for("completed").label, "CC✓");
    EXPECT_TRUE(whisper_button_for("failed").sensitive);
    EXPECT_EQ(whisper_button_for("pending").label, "CC…");
    EXPECT_FALSE(whisper_button_for("starting").sensitive);
}

}  // namespace
}  // namespace mirrowdale::native_video
