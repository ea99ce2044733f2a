// Model downloads from a loopback HTTPS hub of the test's own: pinned digests checked before a
// file takes its name, nothing partial left after a failure, cut body or cancel, files already in
// place kept, and the progress record's states.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "services/models/downloads.hpp"
#include "services/pairing/encoding.hpp"
#include "support/files.hpp"
#include "support/https_file_server.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test builds a Hub, which serves two files over loopback from one temporary directory and
// points ModelDownloads at a second one. A start() answers while the transfer is still running, so
// tests poll the record until it leaves Downloading and only then look at the files, pins.json and
// the server's request log. The kind given to the Hub selects the URL, and with it how the server
// behaves; the pinned flag decides whether digests are known before the first start.
const std::string kModel = std::string(64 * 1024, 'm') + "weights";
const std::string kTags = "tag_id,name,category,count\n0,general,9,1\n1,1girl,0,5\n";

// The "02x" keeps a leading zero, so a byte 0x0a becomes "0a" and 32 bytes give exactly 64
// lowercase digits, the length and case in which effective_pins holds digests.
std::string hex_sha256(std::string_view bytes) {
    std::string hex;
    for (auto b : pairing::sha256(bytes)) hex += fmt::format("{:02x}", b);
    return hex;
}

// Takes the digests as arguments so that a test can pin a wrong one for a single file while the
// other stays right.
void write_pins(const fs::path& data, std::string_view model_digest, std::string_view tags_digest) {
    // The JSON library reads a braced list of pairs that each begin with a string as an object, so
    // the nesting here is model, then revision and sha256, then file name to digest.
    const nlohmann::json pins{
        {"vit-v3",
         {{"revision", "0123abcd"}, {"sha256", {{"model.onnx", model_digest}, {"selected_tags.csv", tags_digest}}}}}};
    write_file(data / "models" / "pins.json", pins.dump());
}

// Member order matters: members are destroyed in reverse, so the downloads go first, then the
// server, then the directories both of them use.
struct Hub {
    TempDir dir;
    TempDir data;
    std::optional<testing::HttpsFileServer> server;
    std::optional<ModelDownloads> downloads;

    // The pins are written after ModelDownloads is built, and tests replace them later still, so
    // the fixture relies on pins being read when a download starts rather than at construction.
    explicit Hub(std::string_view kind = "release", bool pinned = true) {
        write_file(dir.path() / "root" / "model.onnx", kModel);
        write_file(dir.path() / "root" / "selected_tags.csv", kTags);
        server.emplace(dir.path(), dir.path() / "root");
        ModelSource source;
        source.hub = server->url(kind);
        // The server's certificate comes from its own CA, which no system trust store knows, so
        // the client has to be told about it.
        source.ca_file = server->ca();
        downloads.emplace(data.path(), source);
        if (pinned) write_pins(data.path(), hex_sha256(kModel), hex_sha256(kTags));
    }
    // Dereferences the lookup directly, so "vit-v3" must stay a known model.
    const ModelDefinition& vit() const { return *find_model("vit-v3"); }
    fs::path folder() const { return model_dir(data.path(), vit()); }
    // Waits (bounded) for the running download to end and answers its record.
    ModelDownloadProgress finished() {
        // 600 turns of 50 ms bound the wait at about 30 seconds. A record that does not exist yet
        // counts as still running.
        for (int i = 0; i < 600; ++i) {
            auto record = downloads->record("vit-v3");
            if (record && record->status != ModelDownloadStatus::Downloading) return *record;
            std::this_thread::sleep_for(50ms);
        }
        // A fatal assertion needs a function returning void, so this records a plain failure and
        // hands back a default record for the caller to go on with.
        ADD_FAILURE() << "download did not end";
        return {};
    }
    // The requests the hub saw, one "METHOD PATH" a line.
    std::string requests() const {
        // The log does not exist until the server has seen a request, so an empty answer means
        // that nothing was asked.
        std::error_code ec;
        return fs::exists(dir.path() / "root" / ".requests", ec) ? read_file(dir.path() / "root" / ".requests") : "";
    }
    nlohmann::json pins() const { return nlohmann::json::parse(read_file(data.path() / "models" / "pins.json")); }
    bool any_part_file() const {
        std::error_code ec;
        // The folder may be absent when a download failed early. With the error code the iterator
        // then starts at its end instead of throwing, and the answer is false.
        for (auto& entry : fs::directory_iterator(folder(), ec))
            if (entry.path().extension() == ".part") return true;
        return false;
    }
};

TEST(ModelDownloads, FetchesEveryFileVerifiedAndIntoPlace) {
    Hub hub;
    EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloading);
    const auto done = hub.finished();
    EXPECT_EQ(done.status, ModelDownloadStatus::Downloaded) << done.error.value_or("");
    EXPECT_EQ(done.progress, 100.0);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(read_file(hub.folder() / "model.onnx"), kModel);
    EXPECT_EQ(read_file(hub.folder() / "selected_tags.csv"), kTags);
    EXPECT_FALSE(hub.any_part_file());
    EXPECT_TRUE(model_files_on_disk(hub.data.path(), hub.vit()));
    // Once on disk, a start makes no request and answers at once.
    EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloaded);
}

TEST(ModelDownloads, FailuresLeaveNoFileBehind) {
    struct Case {
        std::string_view kind;
        bool wrong_digest;
        bool pinned;
        std::string_view error_start;
    };
    // The "missing" kind appears twice on purpose. With a pin the download goes straight to
    // fetching and gets a 404; without one it must first resolve the revision and fails there with
    // a 405.
    const Case cases[] = {
        {"missing", false, true, "HTTP 404 Not Found downloading model.onnx"},
        {"cut", false, true, "Download of model.onnx ended after"},
        {"release", true, true, "model.onnx does not match its pinned SHA-256 digest"},
        {"hub-nodigest", false, false, "The model hub declared no digest for model.onnx of 'vit-v3'"},
        {"missing", false, false, "HTTP 405 Method Not Allowed resolving model.onnx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.kind, c.wrong_digest, c.pinned));
        Hub hub(c.kind);
        // Only the model's digest is wrong, so the refusal must come from model.onnx and not from
        // the tags file.
        if (c.wrong_digest) write_pins(hub.data.path(), hex_sha256("other weights"), hex_sha256(kTags));
        if (!c.pinned) fs::remove(hub.data.path() / "models" / "pins.json");
        // False in the unpinned cases, where the later comparison shows that a failed download
        // does not create a pin file.
        const bool pins_before = fs::exists(hub.data.path() / "models" / "pins.json");
        hub.downloads->start(hub.vit());
        const auto failed = hub.finished();
        EXPECT_EQ(failed.status, ModelDownloadStatus::Failed);
        EXPECT_TRUE(failed.error && failed.error->starts_with(c.error_start)) << failed.error.value_or("");
        EXPECT_FALSE(fs::exists(hub.folder() / "model.onnx"));
        EXPECT_FALSE(hub.any_part_file());
        EXPECT_LT(failed.progress, 100.0);
        // Nothing unverified is pinned.
        EXPECT_EQ(fs::exists(hub.data.path() / "models" / "pins.json"), pins_before);
        // A failed model can be started again.
        EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloading);
        // The second run is waited for as well, so that it has ended before this turn's Hub and
        // its directories go away.
        hub.finished();
    }
}

// Forty hex digits, the length of a Git SHA-1 commit id.
const std::string kCommit = "1234567890abcdef1234567890abcdef12345678";

TEST(ModelDownloads, FirstDownloadPinsTheCommitAndDigestsTheHubDeclares) {
    Hub hub("hub", false);
    // The hub declares the content of this file as its current commit, so rewriting it later is
    // how the test moves `main`.
    write_file(hub.dir.path() / "root" / ".commit", kCommit);
    EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloading);
    // The large file comes in pieces: its progress is seen between the ends.
    bool moved = false;
    // Polls every 2 ms for at most about 6 seconds, far finer than finished(), because the value
    // between the ends is short-lived. The loop also stops when the download ends, and the check
    // below then fails if no such value was seen.
    for (int i = 0; i < 3000 && !moved; ++i) {
        auto record = hub.downloads->record("vit-v3");
        if (!record || record->status != ModelDownloadStatus::Downloading) break;
        moved = record->progress > 0.0 && record->progress < 50.0;
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(moved);
    const auto done = hub.finished();
    ASSERT_EQ(done.status, ModelDownloadStatus::Downloaded) << done.error.value_or("");
    EXPECT_EQ(read_file(hub.folder() / "model.onnx"), kModel);
    EXPECT_EQ(read_file(hub.folder() / "selected_tags.csv"), kTags);
    EXPECT_FALSE(hub.any_part_file());
    const auto pins = hub.pins();
    EXPECT_EQ(pins["vit-v3"]["revision"], kCommit);
    EXPECT_EQ(pins["vit-v3"]["sha256"]["model.onnx"], hex_sha256(kModel));
    EXPECT_EQ(pins["vit-v3"]["sha256"]["selected_tags.csv"], hex_sha256(kTags));
    // Only the first question names `main`; every file comes from the commit it named.
    const std::string requests = hub.requests();
    // Position 0 means the log begins with this request, so nothing was asked before it.
    EXPECT_EQ(requests.find("HEAD /hub/SmilingWolf/wd-vit-tagger-v3/resolve/main/model.onnx\n"), 0u) << requests;
    // The search starts at the end of the first line, which skips the one permitted mention of
    // `main`.
    EXPECT_EQ(requests.find("resolve/main/", requests.find('\n')), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /hub/SmilingWolf/wd-vit-tagger-v3/resolve/" + kCommit + "/model.onnx"),
              std::string::npos);
    EXPECT_NE(requests.find("GET /hub/SmilingWolf/wd-vit-tagger-v3/resolve/" + kCommit + "/selected_tags.csv"),
              std::string::npos);

    // A repair after the hub's file changed (and `main` moved on) keeps to the pin and refuses it.
    write_file(hub.dir.path() / "root" / ".commit", std::string(40, 'e'));
    write_file(hub.dir.path() / "root" / "model.onnx", kModel + "changed");
    // Removing the model is what makes the next start fetch again; with both files in place it
    // would answer Downloaded without a request.
    fs::remove(hub.folder() / "model.onnx");
    hub.downloads->start(hub.vit());
    const auto refused = hub.finished();
    EXPECT_EQ(refused.status, ModelDownloadStatus::Failed);
    EXPECT_EQ(refused.error, "model.onnx does not match its pinned SHA-256 digest");
    EXPECT_FALSE(fs::exists(hub.folder() / "model.onnx"));
    EXPECT_FALSE(hub.any_part_file());
    EXPECT_EQ(hub.pins(), pins);
    // The offset comes from the earlier copy of the log. Later requests are added after it, so it
    // still marks the end of the first line.
    EXPECT_EQ(hub.requests().find("resolve/main/", requests.find('\n')), std::string::npos);
}

TEST(ModelDownloads, PinWrittenByHandWins) {
    Hub hub("hub", false);
    // The revision is not a commit id, which shows that a pinned revision goes into the URL as
    // written.
    const nlohmann::json pins{
        {"vit-v3",
         {{"revision", "handpicked"},
          {"sha256", {{"model.onnx", hex_sha256(kModel)}, {"selected_tags.csv", hex_sha256(kTags)}}}}}};
    write_file(hub.data.path() / "models" / "pins.json", pins.dump());
    hub.downloads->start(hub.vit());
    const auto done = hub.finished();
    ASSERT_EQ(done.status, ModelDownloadStatus::Downloaded) << done.error.value_or("");
    const std::string requests = hub.requests();
    EXPECT_EQ(requests.find("resolve/main/"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("HEAD"), std::string::npos) << requests;
    EXPECT_NE(requests.find("GET /hub/SmilingWolf/wd-vit-tagger-v3/resolve/handpicked/model.onnx"), std::string::npos);
    EXPECT_EQ(hub.pins(), pins);

    // A hand pin that lacks a file's digest is not completed from the hub.
    fs::remove_all(hub.folder());
    write_file(
        hub.data.path() / "models" / "pins.json",
        nlohmann::json{{"vit-v3", {{"revision", "handpicked"}, {"sha256", {{"model.onnx", hex_sha256(kModel)}}}}}}
            .dump());
    hub.downloads->start(hub.vit());
    const auto refused = hub.finished();
    EXPECT_EQ(refused.status, ModelDownloadStatus::Failed);
    EXPECT_TRUE(refused.error &&
                refused.error->starts_with("Model 'vit-v3' has no pinned SHA-256 digest for selected_tags.csv"))
        << refused.error.value_or("");
}

TEST(ModelDownloads, APublisherWithoutAnAccountIsNotAsked) {
    Hub hub("hub", false);
    const auto& age = *find_model("age-detector");
    hub.downloads->start(age);
    std::optional<ModelDownloadProgress> record;
    // Repeats the wait of finished(), which only asks for "vit-v3", with the same limit of about
    // 30 seconds.
    for (int i = 0; i < 600; ++i) {
        record = hub.downloads->record("age-detector");
        if (record && record->status != ModelDownloadStatus::Downloading) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ModelDownloadStatus::Failed);
    EXPECT_EQ(record->error,
              "No hub account is set for the publisher of 'age-detector'; set MIRROWDALE_MODEL_AGE_ACCOUNT");
    // An empty log shows that the refusal came before any request was sent.
    EXPECT_EQ(hub.requests(), "");
}

TEST(ModelDownloads, KeepsFilesAlreadyInPlaceAndFetchesTheRest) {
    Hub hub;
    // This content does not match the pinned digest, yet the run ends as Downloaded: a file
    // already under its final name is kept without being compared.
    write_file(hub.folder() / "model.onnx", "kept as it is");
    hub.downloads->start(hub.vit());
    const auto done = hub.finished();
    EXPECT_EQ(done.status, ModelDownloadStatus::Downloaded) << done.error.value_or("");
    EXPECT_EQ(read_file(hub.folder() / "model.onnx"), "kept as it is");
    EXPECT_EQ(read_file(hub.folder() / "selected_tags.csv"), kTags);
}

TEST(ModelDownloads, DirectoryInTheWayFailsAtTheRename) {
    Hub hub;
    // A file cannot be renamed over a directory, and a directory does not count as the model file.
    // The download therefore runs through its digest check and fails only at the last step.
    fs::create_directories(hub.folder() / "model.onnx");
    EXPECT_FALSE(model_files_on_disk(hub.data.path(), hub.vit()));
    hub.downloads->start(hub.vit());
    const auto failed = hub.finished();
    EXPECT_EQ(failed.status, ModelDownloadStatus::Failed);
    EXPECT_TRUE(failed.error && failed.error->starts_with("Failed to rename model.onnx")) << failed.error.value_or("");
    // The verified file stays under its partial name; the next download rewrites it.
    EXPECT_EQ(read_file(hub.folder() / "model.onnx.part"), kModel);
}

TEST(ModelDownloads, OneTaskPerModelAndStopCancels) {
    Hub hub("stall");
    EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloading);
    // A second start while the first is still running reports the running download instead of an
    // error.
    EXPECT_EQ(hub.downloads->start(hub.vit()), ModelDownloadStatus::Downloading);
    hub.downloads->stop_all();
    // Read without any waiting, so stop_all() must have ended the download and recorded its
    // outcome by the time it returns.
    const auto record = hub.downloads->record("vit-v3");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, ModelDownloadStatus::Failed);
    EXPECT_EQ(record->error, "Model download was cancelled");
    EXPECT_FALSE(hub.any_part_file());
}

TEST(ModelPins, RefusesMalformedPins) {
    TempDir data;
    // Revision and account both become parts of the download URL's path, so "../x" and "a/b",
    // which would change its segments, are refused along with a digest of the wrong length.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"[]", "is not a JSON object"},
        {R"({"vit-v3": {"revision": "../x", "sha256": {}}})", "\"revision\" is not a revision"},
        {R"({"vit-v3": {"revision": "abc", "sha256": {"model.onnx": "12"}}})", "not 64 hex digits"},
        {R"({"vit-v3": {"revision": "abc", "account": "a/b", "sha256": {}}})", "\"account\" is not an account"},
    };
    for (auto [text, error] : cases) {
        write_file(data.path() / "models" / "pins.json", text);
        auto pins = effective_pins(ModelSource{}, data.path());
        ASSERT_FALSE(pins) << text;
        // Looks for a fragment, so the rest of the message may change without breaking the test.
        EXPECT_NE(pins.error().find(error), std::string::npos) << pins.error();
    }
    const std::string upper(64, 'A');
    // Doubled braces are literal ones to fmt; only the single pair in the middle takes the digest.
    write_file(data.path() / "models" / "pins.json",
               fmt::format(R"({{"vit-v3": {{"revision": "abc", "sha256": {{"model.onnx": "{}"}}}}}})", upper));
    auto pins = effective_pins(ModelSource{}, data.path());
    ASSERT_TRUE(pins) << pins.error();
    // Uppercase digits are accepted but stored in lowercase, so that they compare equal to a
    // computed digest.
    EXPECT_EQ(pins->at("vit-v3").sha256.at("model.onnx"), std::string(64, 'a'));
    EXPECT_EQ(model_file_url(ModelSource{}, *find_model("vit-v3"), pins->at("vit-v3"), "model.onnx"),
              "https://huggingface.co/SmilingWolf/wd-vit-tagger-v3/resolve/abc/model.onnx");
}

}  // namespace
}  // namespace mirrowdale::services::models
