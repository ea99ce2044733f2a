/*
 * Runs resolve_signing_secret on a new temporary folder for each test and checks both the returned
 * text and what is left on disk. A secret can come from jwt_secret in settings.json, from the
 * credentials file, or be newly generated, and the cases fix that order of preference. A usable
 * settings value replaces the file, and a new secret is made only when neither source gives one.
 */
#include "server/auth/credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::server {
namespace {

namespace fs = std::filesystem;

using mirrowdale::testing::read_file;
using mirrowdale::testing::write_file;

unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a path that stat cannot read yields mode 0 and fails the mode checks.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class SigningSecret : public ::testing::Test {
protected:
    // Must stay the first member: the two paths below are built from it during initialisation.
    testing::TempDir dir{"mirrowdale-credentials"};
    fs::path secret_file = dir / ".credentials" / "jwt-signing-secret";
    fs::path settings_file = dir / "settings.json";
};

TEST_F(SigningSecret, FirstStartGeneratesPrivateHexSecret) {
    auto secret = resolve_signing_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{64}"))) << "generated secret has the wrong form";
    EXPECT_EQ(read_file(secret_file), *secret);
    EXPECT_EQ(mode_of(dir / ".credentials"), 0700u);
    EXPECT_EQ(mode_of(secret_file), 0600u);
    EXPECT_FALSE(fs::exists(settings_file)) << "no settings file is created";
    // The next start reads the same secret back.
    EXPECT_EQ(resolve_signing_secret(dir.path()), secret);
}

TEST_F(SigningSecret, LegacySettingsSecretMovesIntoTheFileOnce) {
    write_file(secret_file, "older secret");
    write_file(settings_file, R"({"jwt_secret": "from settings", "network": {"port": 1}, "library_uuid": "u"})");
    ASSERT_EQ(resolve_signing_secret(dir.path()), "from settings");
    EXPECT_EQ(read_file(secret_file), "from settings");
    // Only jwt_secret is gone; the other members survive, sorted by key and indented by two
    // spaces.
    EXPECT_EQ(read_file(settings_file), "{\n  \"library_uuid\": \"u\",\n  \"network\": {\n    \"port\": 1\n  }\n}");
    // The settings no longer hold the key, so this answer can only come from the file.
    EXPECT_EQ(resolve_signing_secret(dir.path()), "from settings");
}

TEST_F(SigningSecret, UnusableLegacyValueIsDroppedAndFileKept) {
    for (const char* legacy : {R"({"jwt_secret": 42, "a": 1})", R"({"jwt_secret": "", "a": 1})"}) {
        // Both files are written anew on each pass, because the previous pass rewrote the
        // settings.
        write_file(secret_file, "kept secret");
        write_file(settings_file, legacy);
        ASSERT_EQ(resolve_signing_secret(dir.path()), "kept secret") << legacy;
        EXPECT_EQ(read_file(settings_file), "{\n  \"a\": 1\n}") << legacy;
    }
}

TEST_F(SigningSecret, FileContentIsUsedExactly) {
    // The line feed is part of the key: trimming it would change the key and invalidate tokens
    // signed with it.
    write_file(secret_file, "with line feed\n");
    write_file(settings_file, R"({"a":1})");
    auto before = fs::last_write_time(settings_file);
    EXPECT_EQ(resolve_signing_secret(dir.path()), "with line feed\n");
    EXPECT_EQ(read_file(settings_file), R"({"a":1})") << "a settings file without the key is never rewritten";
    EXPECT_EQ(fs::last_write_time(settings_file), before);
}

TEST_F(SigningSecret, EmptyFileIsReplacedByNewSecret) {
    write_file(secret_file, "");
    auto secret = resolve_signing_secret(dir.path());
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(read_file(secret_file), *secret);
}

TEST_F(SigningSecret, FailuresStopStartUpAndRegenerateNothing) {
    write_file(secret_file, "\xFF\xFE not utf-8");
    auto bad_file = resolve_signing_secret(dir.path());
    ASSERT_FALSE(bad_file);
    EXPECT_EQ(read_file(secret_file), "\xFF\xFE not utf-8");

    // The secret file still holds the bad bytes, so getting this error shows that the settings are
    // examined first.
    write_file(settings_file, "[]");
    auto array = resolve_signing_secret(dir.path());
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "settings.json is not a JSON object");

    write_file(settings_file, "{ not json");
    EXPECT_FALSE(resolve_signing_secret(dir.path()));
}

TEST_F(SigningSecret, VerifyRefusesMissingOrDifferentContent) {
    EXPECT_EQ(verify_secret_file(secret_file, "x").error(), "stored signing credential could not be verified");
    write_file(secret_file, "abc");
    // The stored text is a prefix of the expected one, so a match on the beginning alone is not
    // enough.
    EXPECT_EQ(verify_secret_file(secret_file, "abcd").error(), "stored signing credential could not be verified");
    EXPECT_TRUE(verify_secret_file(secret_file, "abc"));
}

TEST_F(SigningSecret, LeftoverTemporaryFileIsIgnored) {
    write_file(dir / ".credentials" / ".jwt-signing-secret.1234.tmp", "half written");
    write_file(secret_file, "real");
    EXPECT_EQ(resolve_signing_secret(dir.path()), "real");
    // The leftover is neither used as the secret nor deleted.
    EXPECT_TRUE(fs::exists(dir / ".credentials" / ".jwt-signing-secret.1234.tmp"));
}

}  // namespace
}  // namespace mirrowdale::server
