/*
 * Checks how paired-server credentials are loaded and stored across two places, a keyring and a
 * JSON file, and how the shell's commands pass on the results and errors. The fixture builds a
 * store over a temporary file and a ScriptedKeyring; a test plants text in the file, or a secret
 * or error in the keyring, calls load or store, then looks at both places. A store remembers its
 * value, so a test that wants the sources read anew makes a second one with fresh_store, as a
 * later process would. The keyring is shared by those stores, so its secret and counters carry
 * over.
 */
#include "commands/paired_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "call_command.hpp"
#include "fake_handle.hpp"
#include "support/temp_dir.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "util/json.hpp"

namespace mirrowdale::shell_logic {
namespace {

using nlohmann::json;
using testing::answer_error;
using testing::answer_value;
using testing::call_command;
using testing::FakeHandle;
using mirrowdale::testing::TempDir;
namespace fs = std::filesystem;

// A keyring stand-in: the Secret Service itself is exercised by the desktop shell's own checks.
class ScriptedKeyring final : public CredentialKeyring {
public:
    // Empty means a keyring that answers but holds no entry, which is not the same as one that
    // fails.
    std::optional<std::string> secret;
    // While set, reads and writes both fail with it and the secret stays as it was; reset() brings
    // the keyring back with its old content.
    std::optional<KeyringError> error;
    int reads = 0;
    int writes = 0;

    std::expected<std::optional<std::string>, KeyringError> read() override {
        // Counted before the error is looked at, so a failed attempt counts too.
        ++reads;
        if (error) return std::unexpected(*error);
        return secret;
    }
    std::expected<void, KeyringError> write(const std::string& text) override {
        ++writes;
        if (error) return std::unexpected(*error);
        secret = text;
        return {};
    }
};

// The two kinds give different load errors when there is no file, as the LoadErrors table shows; a
// store falls back to the file for either.
const KeyringError kUnreachable{KeyringError::Kind::Unavailable, "The name org.freedesktop.secrets was not provided"};
const KeyringError kLocked{KeyringError::Kind::Failed, "Cannot get secret of a locked object"};

using mirrowdale::testing::read_file;

// Answers the permission bits without the file type, so a private regular file gives 0600. If stat
// fails the zeroed struct answers 0, which no expected mode here equals.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

class PairedCredentials : public ::testing::Test {
protected:
    // Plants raw text without going through the store. The folder has to be made first, and the
    // temporary stream closes at the end of its statement, so the text is on disk on return.
    void write_stored(const std::string& text) {
        fs::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << text;
    }
    // The new store has an empty cache but the same file and keyring, so its first load has to go
    // to them.
    std::shared_ptr<PairedCredentialStore> fresh_store() {
        return std::make_shared<PairedCredentialStore>(file_, keyring_);
    }

    // The order of these members matters: file_ is built from dir_, and store_ from file_ and
    // keyring_ through fresh_store, so store_ has to stay last.
    TempDir dir_;
    fs::path file_ = dir_ / ".credentials" / "paired-server-credentials.json";
    std::shared_ptr<ScriptedKeyring> keyring_ = std::make_shared<ScriptedKeyring>();
    std::shared_ptr<PairedCredentialStore> store_ = fresh_store();
};

TEST_F(PairedCredentials, NothingStoredLoadsAnEmptyObjectOnceFromTheSources) {
    EXPECT_EQ(*store_->load(), json::object());
    EXPECT_EQ(*store_->load(), json::object());
    // Two loads but one read: finding nothing is remembered like any other value.
    EXPECT_EQ(keyring_->reads, 1);
}

TEST_F(PairedCredentials, WhatTheLoadAnswers) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<std::string> keyring;
        json expected;
    };
    const std::vector<Case> cases = {
        {"file only", R"({"a":1})", std::nullopt, json{{"a", 1}}},
        {"keyring only", std::nullopt, R"({"k":2})", json{{"k", 2}}},
        {"empty file counts as none", "", R"({"k":2})", json{{"k", 2}}},
        {"the file wins", R"({"a":1})", R"({"k":2})", json{{"a", 1}}},
        {"an array in the file", "[1,2]", std::nullopt, json::array({1, 2})},
    };
    for (const auto& c : cases) {
        // A folder, keyring and store for each case, so no cached or moved value reaches the next
        // one.
        TempDir dir;
        auto file = dir / "creds.json";
        if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
        auto keyring = std::make_shared<ScriptedKeyring>();
        keyring->secret = c.keyring;
        PairedCredentialStore store(file, keyring);
        auto loaded = store.load();
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_EQ(*loaded, c.expected) << c.name;
        // A file is left only by a store that found no keyring: its value moves into the keyring.
        if (c.file && !c.file->empty()) {
            // Where both places held a value, the file's {"a":1} has replaced the keyring's
            // {"k":2}.
            EXPECT_EQ(keyring->secret, util::to_compact(c.expected)) << c.name;
            EXPECT_FALSE(fs::exists(file)) << c.name;
        }
    }
}

TEST_F(PairedCredentials, LoadErrors) {
    struct Case {
        std::string name;
        std::optional<std::string> file;
        std::optional<std::string> secret;
        std::optional<KeyringError> error;
        std::string expected;
    };
    // Three spaces are not an empty file: they are parsed and found corrupt, whereas a file of no
    // bytes counts as absent and the keyring is asked.
    const std::vector<Case> cases = {
        {"blank file", "   ", std::nullopt, std::nullopt, "Stored paired-server credentials are corrupt"},
        {"not UTF-8", "\xff\xfe", std::nullopt, std::nullopt,
         "Could not read stored paired-server credentials: stream did not contain valid UTF-8"},
        {"keyring unreachable, no file", std::nullopt, std::nullopt, kUnreachable,
         "OS credential store is unavailable: The name org.freedesktop.secrets was not provided"},
        {"keyring refuses, no file", std::nullopt, std::nullopt, kLocked,
         "Could not load OS-protected credentials: Cannot get secret of a locked object"},
        {"keyring corrupt", std::nullopt, "{oops", std::nullopt, "OS keyring credentials are corrupt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir / "creds.json";
        if (c.file) std::ofstream(file, std::ios::binary) << *c.file;
        auto keyring = std::make_shared<ScriptedKeyring>();
        keyring->secret = c.secret;
        keyring->error = c.error;
        PairedCredentialStore store(file, keyring);
        auto loaded = store.load();
        ASSERT_FALSE(loaded) << c.name;
        EXPECT_EQ(loaded.error(), c.expected) << c.name;
    }
}

TEST_F(PairedCredentials, AValidFileLoadsWhenTheKeyringIsUnreachableWithAWarning) {
    write_stored(R"({"server":{"token":"hunter2-secret"}})");
    keyring_->error = kUnreachable;
    mirrowdale::testing::LogCapture logs;
    auto loaded = store_->load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)["server"]["token"], "hunter2-secret");
    auto warned = logs.tagged("[Credentials] OS keyring unavailable, using the credential file");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, util::log::Level::Warn);
    // Looks through every captured line, not just the warning, so the token cannot slip into
    // another message.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
}

TEST_F(PairedCredentials, StoreKeepsTheSecretInTheKeyringAndLeavesNoFile) {
    write_stored(R"({"old":true})");  // left by an earlier store that found no keyring
    // The keys go in unsorted, zeta before alpha and b before a; the text kept has them sorted at
    // both levels.
    ASSERT_TRUE(store_->store(json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}));
    EXPECT_EQ(keyring_->secret, R"({"alpha":{"a":1,"b":2},"zeta":1})");
    EXPECT_FALSE(fs::exists(file_));
    EXPECT_EQ(*fresh_store()->load(), json({{"alpha", {{"a", 1}, {"b", 2}}}, {"zeta", 1}}));

    // The value the cache already holds is not written again.
    ASSERT_TRUE(store_->store(json{{"alpha", {{"a", 1}, {"b", 2}}}, {"zeta", 1}}));
    // Still the one write of the first store: the fresh store's load found no file to move, and
    // the equal value was skipped.
    EXPECT_EQ(keyring_->writes, 1);
}

TEST_F(PairedCredentials, WithoutAKeyringStoreWritesAPrivateSortedFile) {
    keyring_->error = kLocked;
    // The folder is made beforehand and opened to 0755, so the 0700 below shows that an existing
    // folder is tightened, not just that a new one is made private.
    fs::create_directories(file_.parent_path());
    ::chmod(file_.parent_path().c_str(), 0755);
    ASSERT_TRUE(store_->store(json{{"zeta", 1}, {"alpha", {{"b", 2}, {"a", 1}}}}));
    EXPECT_EQ(read_file(file_), R"({"alpha":{"a":1,"b":2},"zeta":1})");
    EXPECT_EQ(mode_of(file_), 0600u);
    EXPECT_EQ(mode_of(file_.parent_path()), 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1);

    // Once the keyring answers again, the next load moves the value there and removes the file.
    keyring_->error.reset();
    // Needs a fresh store, since store_ holds the value in its cache and would not have to ask the
    // keyring.
    EXPECT_EQ(*fresh_store()->load(), json({{"alpha", {{"a", 1}, {"b", 2}}}, {"zeta", 1}}));
    EXPECT_EQ(keyring_->secret, R"({"alpha":{"a":1,"b":2},"zeta":1})");
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PairedCredentials, StoreRefusesWhatIsNotABoundedObject) {
    for (const json& value : {json::array({1}), json("text"), json(nullptr)}) {
        auto stored = store_->store(value);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "Paired-server credentials must be an object");
    }
    json members = json::object();
    // k000 to k127 make exactly 128 members, the most that is accepted; k128 below is the 129th.
    for (int i = 0; i < 128; ++i) members[fmt::format("k{:03}", i)] = i;
    EXPECT_TRUE(store_->store(members));
    members["k128"] = 128;
    EXPECT_EQ(store_->store(members).error(), "Too many paired-server credentials");

    // {"k":"…"} is eight bytes around the text.
    json exact = {{"k", std::string(kMaxPairedCredentialBytes - 8, 'x')}};
    // Pins the arithmetic: the filler of the limit minus 8 gives exactly the limit, so the filler
    // of the limit minus 7 below is one byte over.
    ASSERT_EQ(util::to_compact(exact).size(), kMaxPairedCredentialBytes);
    EXPECT_TRUE(store_->store(exact));
    json over = {{"k", std::string(kMaxPairedCredentialBytes - 7, 'x')}};
    EXPECT_EQ(store_->store(over).error(), "Paired-server credential store is too large");
    // The refused value left the last accepted one in place.
    EXPECT_EQ(keyring_->secret, util::to_compact(exact));
}

TEST_F(PairedCredentials, AnUnreachableKeyringDoesNotFailAStore) {
    keyring_->error = kUnreachable;
    mirrowdale::testing::LogCapture logs;
    ASSERT_TRUE(store_->store(json{{"token", "hunter2-secret"}}));
    EXPECT_EQ(*store_->load(), json({{"token", "hunter2-secret"}}));
    // A later process goes by the file and warns.
    auto later = fresh_store();
    EXPECT_EQ(*later->load(), json({{"token", "hunter2-secret"}}));
    // Counts the whole test, so the store and the load from store_ gave no such warning; the one
    // line comes from the later store.
    EXPECT_EQ(logs.count("[Credentials] OS keyring unavailable"), 1u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("hunter2"), std::string::npos) << line.message;
}

TEST_F(PairedCredentials, AFolderThatCannotBeCreatedIsReported) {
    // A regular file in the middle of the path makes creating the folder fail even for root, which
    // permission bits would not.
    std::ofstream(dir_ / "blocker") << "x";
    // With a working keyring the store would need no folder, and the error would not show.
    keyring_->error = kUnreachable;
    PairedCredentialStore store(dir_ / "blocker" / "sub" / "creds.json", keyring_);
    auto stored = store.store(json{{"a", 1}});
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with("Could not create the credential directory: ")) << stored.error();
}

TEST(PairedCredentialsPath, FollowsTheDataFolder) {
    MapEnvironment env;
    ASSERT_TRUE(env.set("HOME", "/home/me"));
    EXPECT_EQ(paired_credentials_path(env), "/home/me/.mirrowdale/.credentials/paired-server-credentials.json");
    // HOME is still set, so this shows that the portable folder wins, and that no .mirrowdale is
    // added beneath it.
    ASSERT_TRUE(env.set("MIRROWDALE_PORTABLE_DATA", "/data/lib"));
    EXPECT_EQ(paired_credentials_path(env), "/data/lib/.credentials/paired-server-credentials.json");
    MapEnvironment bare;
    // With neither variable set the path is relative to the current directory.
    EXPECT_EQ(paired_credentials_path(bare), "./.mirrowdale/.credentials/paired-server-credentials.json");
}

TEST_F(PairedCredentials, TheCommandsCarryTheStoreAndItsErrors) {
    FakeHandle handle;
    register_credential_commands(handle.commands(), store_);
    EXPECT_EQ(answer_error(call_command(handle, "store_paired_server_credentials", json{{"credentials", json::array()}})),
              "Paired-server credentials must be an object");
    // A missing argument is refused with the command layer's message, not the store's, unlike the
    // wrong type above.
    EXPECT_EQ(answer_error(call_command(handle, "store_paired_server_credentials", json::object())),
              "invalid args `credentials` for command `store_paired_server_credentials`: command "
              "store_paired_server_credentials missing required key credentials");
    EXPECT_TRUE(answer_value(call_command(handle, "store_paired_server_credentials",
                                          json{{"credentials", {{"s", "v"}}}}))
                    .is_null());
    EXPECT_EQ(answer_value(call_command(handle, "load_paired_server_credentials")), json({{"s", "v"}}));
}

}  // namespace
}  // namespace mirrowdale::shell_logic
