// The tag and age-detection tasks against a stand-in add-on started on loopback.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "services/task_queue/image_task_store.hpp"
#include "services/task_queue/queue_fixture.hpp"
#include "support/addon_stub.hpp"
#include "support/fixed_addons.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

using util::json;
using FixedAddons = mirrowdale::testing::FixedAddons;

// Stands in for the directory databases' tag and age storage; keeps what it was given.
class RecordingStore final : public ImageTaskStore {
public:
    // Hands out the path whatever the ids and without looking at the disk, so a test can point a
    // task at a file that does not exist.
    util::ApiResult<std::string> find_available_file(const db::Library&, std::int64_t, std::int64_t) const override {
        return path;
    }
    std::optional<std::string> first_existing_file_path(const db::Library&, std::int64_t, std::int64_t) const override {
        return path;
    }
    // Replaces what an earlier run stored. The tests read the field without the lock, once run has
    // returned.
    util::ApiResult<void> store_auto_tags(const db::Library&, std::int64_t, std::int64_t,
                                            const json& predictions) const override {
        std::lock_guard lock(mutex);
        stored_tags = predictions;
        return {};
    }
    util::ApiResult<void> store_age_detection(const db::Library&, std::int64_t, std::int64_t,
                                                const AgeDetection& detection) const override {
        std::lock_guard lock(mutex);
        stored_age = detection;
        return {};
    }
    std::string path;
    // The interface's store methods are const, so the lock and the two records must be mutable.
    mutable std::mutex mutex;
    // Unset until a store call arrives, which keeps "nothing was stored" apart from an empty list
    // of tags.
    mutable std::optional<json> stored_tags;
    mutable std::optional<AgeDetection> stored_age;
};

// Each test gets its own stub process state, files and add-on entries. A test changes the entries,
// the store's path or the stub's answers, runs a task to its end, then looks at the outcome, the
// store, the log and the requests the stub wrote down.
struct AddonTaskTest : QueueFixture {
    AddonTaskTest() {
        image = (tmp / "photo.png").string();
        // The upper-case extension makes the tasks recognise a video whatever the case of its
        // name; the few bytes written below would not give it away.
        video = (tmp / "clip.MKV").string();
        std::ofstream(image) << "png";
        std::ofstream(video) << "mkv";
        store->path = image;
        // The context shares these objects with the fixture, so a change a test makes to an entry
        // or to the path counts from the next run on.
        context.addons = addons;
        context.image_store = store;
        // Valid answers for both endpoints, for tests that set none of their own.
        answer("/predict", 200, R"({"tags":[]})");
        answer("/detect", 200, R"({"num_faces":0})");
        start_stub();
    }

    // A function of its own because ASSERT macros return from the function they stand in, which a
    // constructor does not allow.
    void start_stub() {
        stub.emplace(mirrowdale::testing::start_task_addon_stub(tmp.path()));
        ASSERT_FALSE(stub->port.empty()) << "the stub add-on did not start";
        // The URL ends in a slash, yet the recorded path is expected to be "/predict", so joining
        // the two must not double it.
        const auto url = "http://127.0.0.1:" + stub->port + "/";
        addons->entries["auto-tagger"] = {{true, "Running"}, url};
        addons->entries["age-detector"] = {{true, "Running"}, url};
    }

    std::string answers_file() const { return (tmp / "answers.json").string(); }
    // Sets one endpoint's answer, keeps the others and rewrites the whole file. The temporary
    // stream closes at the end of the statement, so the file is complete before the next run. The
    // body travels as a string and therefore need not be valid JSON.
    void answer(const std::string& path, int status, const std::string& body) {
        answers[path] = json{{"status", status}, {"body", body}};
        std::ofstream(answers_file()) << answers.dump();
    }
    // Reads one JSON object per line, covering the test so far rather than the last run. Without a
    // log file the result is empty.
    std::vector<json> requests() {
        std::vector<json> out;
        std::ifstream in(tmp / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(util::parse_json(line).value());
        return out;
    }

    TaskOutcome run(std::string_view type, const json& payload) {
        return run_sync(run_task(context, type, payload, CancelToken{}));
    }
    // The marker for success makes an unexpected success show up as a readable mismatch in the
    // comparison.
    std::string failure(std::string_view type, const json& payload) {
        auto outcome = run(type, payload);
        return outcome ? "<succeeded>" : outcome.error().message;
    }

    std::shared_ptr<FixedAddons> addons = std::make_shared<FixedAddons>();
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    json answers = json::object();
    std::optional<mirrowdale::testing::AddonStub> stub;
    std::string image, video;
    const json tag_payload{{"image_id", 7}, {"directory_id", 3}};
};

TEST_F(AddonTaskTest, TagSendsTheFileAndStoresTheAnswer) {
    mirrowdale::testing::LogCapture log;
    // Two entries share the name "cat": both reach the store, and the log counts 2, so duplicates
    // are not merged on the way.
    answer("/predict", 200, R"({"tags":[{"name":"cat","confidence":0.9},{"name":"cat","confidence":0.7,"category":"general"}]})");
    ASSERT_TRUE(run("tag", tag_payload).has_value());
    auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], "/predict");
    EXPECT_EQ(sent[0]["body"], util::to_compact(json{{"file_path", image}, {"image_id", 7}}));
    ASSERT_TRUE(store->stored_tags);
    EXPECT_EQ(store->stored_tags->size(), 2u);
    EXPECT_EQ(log.count("[TaskQueue] Tagged directory #3 image #7 with 2 automatic tags"), 1u);

    // An empty list is still a success and is logged with a count of 0, unlike an answer without a
    // list.
    answer("/predict", 200, R"({"tags":[]})");
    ASSERT_TRUE(run("tag", tag_payload).has_value());
    EXPECT_EQ(log.count("[TaskQueue] Tagged directory #3 image #7 with 0 automatic tags"), 1u);
}

TEST_F(AddonTaskTest, TagFailsWheneverTheTaggerCannotAnswer) {
    const std::string long_body(5000, 'e');
    struct Case {
        int status;
        std::string body;
        std::string message;
    };
    // Of the 5000 bytes of the error body only the first 2048 appear in the message. The three
    // answers with status 200 are valid JSON but lack an array under "tags": the key is absent,
    // the root is an array, or the value is an object.
    const std::vector<Case> cases{
        {500, long_body, "Auto Tagger returned 500 Internal Server Error for directory 3, image 7: " + long_body.substr(0, 2048)},
        {503, "busy", "Auto Tagger returned 503 Service Unavailable for directory 3, image 7: busy"},
        {200, R"({"rating":"pg"})", "Auto Tagger response omitted tags for directory 3, image 7"},
        {200, R"([1,2])", "Auto Tagger response omitted tags for directory 3, image 7"},
        {200, R"({"tags":{}})", "Auto Tagger response omitted tags for directory 3, image 7"},
    };
    for (const auto& c : cases) {
        answer("/predict", c.status, c.body);
        EXPECT_EQ(failure("tag", tag_payload), c.message) << c.body.substr(0, 20);
    }
    answer("/predict", 200, "not json");
    // Only the start is compared, as the rest is the parser's own wording.
    EXPECT_TRUE(failure("tag", tag_payload).starts_with("Failed to parse Auto Tagger response for directory 3, image 7: "));
    EXPECT_FALSE(store->stored_tags);
}

// The steps build on each other: each changes one thing and leaves the earlier changes in place.
TEST_F(AddonTaskTest, TagChecksBeforeSending) {
    EXPECT_EQ(failure("tag", json{{"directory_id", 3}}), "Missing image_id in tag task");
    // 3.0 is a floating-point number in JSON, so it counts as no id at all.
    EXPECT_EQ(failure("tag", json{{"image_id", 7}, {"directory_id", 3.0}}), "Missing directory_id in tag task");

    addons->entries["auto-tagger"].state = {false, "Stopped"};
    EXPECT_EQ(failure("tag", tag_payload), "Auto Tagger is not running for directory 3, image 7 (status: Stopped)");
    // Quotes and backslashes in the error text come out escaped within the status.
    addons->entries["auto-tagger"].state = {false, addon_error_display(R"(bad "venv" \ here)")};
    EXPECT_EQ(failure("tag", tag_payload),
              R"(Auto Tagger is not running for directory 3, image 7 (status: Error("bad \"venv\" \\ here")))");
    addons->entries.erase("auto-tagger");
    EXPECT_EQ(failure("tag", tag_payload), "Auto Tagger is not running for directory 3, image 7 (status: NotInstalled)");
    addons->entries["auto-tagger"] = {{true, "Running"}, std::nullopt};
    EXPECT_EQ(failure("tag", tag_payload), "Auto Tagger URL is unavailable for directory 3, image 7");
    // Nothing listens on port 1.
    addons->entries["auto-tagger"] = {{true, "Running"}, "http://127.0.0.1:1"};
    EXPECT_TRUE(failure("tag", tag_payload).starts_with("Failed to reach Auto Tagger for directory 3, image 7: "));

    // The entry still points at the port where nothing listens, so getting NotFound shows that the
    // file is checked before the add-on is contacted.
    store->path = (tmp / "gone.png").string();
    auto missing = run("tag", tag_payload);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, util::ApiErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "Tag task file is missing for directory 3, image 7: " + store->path);

    // A video succeeds despite the unreachable add-on, because it is skipped before a request is
    // made.
    store->path = video;
    EXPECT_TRUE(run("tag", tag_payload).has_value());
    EXPECT_TRUE(requests().empty());
}

TEST_F(AddonTaskTest, AgeDetectionStoresWhatTheDetectorSays) {
    answer("/detect", 200, R"({"num_faces":2.0,"min_age":21,"max_age":35,"detected_ages":"21,35","extra":true})");
    ASSERT_TRUE(run("age_detect", json{{"image_id", 7}, {"directory_id", 3}}).has_value());
    ASSERT_TRUE(store->stored_age);
    EXPECT_EQ(store->stored_age->num_faces, 0) << "2.0 is not an integer";
    EXPECT_EQ(store->stored_age->min_age, 21);
    EXPECT_EQ(store->stored_age->max_age, 35);
    EXPECT_EQ(store->stored_age->detected_ages, "21,35");
    // The raw text keeps the entire answer, including the unknown "extra" and the 2.0 that
    // num_faces did not accept, with its keys in sorted order.
    EXPECT_EQ(store->stored_age->raw, R"({"detected_ages":"21,35","extra":true,"max_age":35,"min_age":21,"num_faces":2.0})");
    EXPECT_EQ(requests().at(0)["body"], util::to_compact(json{{"file_path", image}}));

    // This payload names the file itself instead of a directory. An unreadable answer with status
    // 200 fails the task, whereas the error status in the next test does not.
    answer("/detect", 200, "<html>");
    EXPECT_TRUE(failure("age_detect", json{{"image_id", 7}, {"image_path", image}}).starts_with("Failed to parse age-detector response for image #7: "));
}

// Every run has an image id of its own, so that each log line can be traced to one run.
TEST_F(AddonTaskTest, AgeDetectionCompletesWhenTheDetectorCannotHelp) {
    mirrowdale::testing::LogCapture log;
    answer("/detect", 503, "warming up");
    EXPECT_TRUE(run("age_detect", json{{"image_id", 7}, {"directory_id", 3}}).has_value());
    EXPECT_EQ(log.count("[TaskQueue] age-detector returned 503 Service Unavailable for image #7: warming up"), 1u);

    EXPECT_TRUE(run("age_detect", json{{"image_id", 8}, {"image_path", video}}).has_value());
    addons->entries["age-detector"].state = {false, "Stopped"};
    EXPECT_TRUE(run("age_detect", json{{"image_id", 9}, {"image_path", image}}).has_value());
    EXPECT_EQ(log.count("[TaskQueue] Skipping age detect for image #9 (age-detector not running)"), 1u);
    // The detector is still marked as stopped here, yet the log reports the missing file: that
    // check comes first.
    EXPECT_TRUE(run("age_detect", json{{"image_id", 10}, {"image_path", (tmp / "nope.png").string()}}).has_value());
    EXPECT_EQ(log.count("[TaskQueue] Age detect task for image #10: file not found at '"), 1u);
    addons->entries["age-detector"] = {{true, "Running"}, "http://127.0.0.1:1"};
    EXPECT_TRUE(run("age_detect", json{{"image_id", 11}, {"image_path", image}}).has_value());
    EXPECT_EQ(log.count("[TaskQueue] Failed to reach age-detector for image #11: "), 1u);
    EXPECT_EQ(requests().size(), 1u) << "only the first run reached the detector";
    EXPECT_FALSE(store->stored_age);
    // A payload without an image id remains a failure, even though trouble with the detector does
    // not.
    EXPECT_EQ(failure("age_detect", json{{"directory_id", 3}}), "Missing image_id in age_detect task");
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
