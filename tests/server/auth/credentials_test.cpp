#include "server/auth/credentials.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/temp_dir.hpp"

namespace mirrowdale::server {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

class SigningSecret : public ::testing::Test {
protected:
    testing::TempDir dir{"mirrowdale-credentials"};
    fs::path secret_file = dir / ".credentials" / "jwt-signing-secret";
    fs::path settings_file = dir / "settings.json";
};

TEST_F(SigningSecret, FirstStartGeneratesPrivateHexSecret) {
    auto secret = resolve_signing_secret(dir.path());
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_TRUE(std::regex_match(*secret, std::regex("[0-9a-f]{64}"))) << "generated secret has the wrong form";
    EXPECT_EQ(read(secret_file), *secret);
    EXPECT_EQ(mode_of(dir / ".credentials"), 0700u);
    EXPECT_EQ(mode_of(secret_file), 0600u);
    EXPECT_FALSE(fs::exists(settings_file)) << "no settings file is created";
    // The next start reads the same secret back.
    EXPECT_EQ(resolve_signing_secret(dir.path()), secret);
}

TEST_F(SigningSecret, LegacySettingsSecretMovesIntoTheFileOnce) {
    write(secret_file, "older secret");
    write(settings_file, R"({"jwt_secret": "from settings", "network": {"port": 1}, "library_uuid": "u"})");
    ASSERT_EQ(resolve_signing_secret(dir.path()), "from settings");
    EXPECT_EQ(read(secret_file), "from settings");
    EXPECT_EQ(read(settings_file), "{\n  \"library_uuid\": \"u\",\n  \"network\": {\n    \"port\": 1\n  }\n}");
    EXPECT_EQ(resolve_signing_secret(dir.path()), "from settings");
}

TEST_F(SigningSecret, UnusableLegacyValueIsDroppedAndFileKept) {
    for (const char* legacy : {R"({"jwt_secret": 42, "a": 1})", R"({"jwt_secret": "", "a": 1})"}) {
        write(secret_file, "kept secret");
        write(settings_file, legacy);
        ASSERT_EQ(resolve_signing_secret(dir.path()), "kept secret") << legacy;
        EXPECT_EQ(read(settings_file), "{\n  \"a\": 1\n}") << legacy;
    }
}

TEST_F(SigningSecret, FileContentIsUsedExactly) {
    write(secret_file, "with line feed\n");
    write(settings_file, R"({"a":1})");
    auto before = fs::last_write_time(settings_file);
    EXPECT_EQ(resolve_signing_secret(dir.path()), "with line feed\n");
    EXPECT_EQ(read(settings_file), R"({"a":1})") << "a settings file without the key is never rewritten";
    EXPECT_EQ(fs::last_write_time(settings_file), before);
}

TEST_F(SigningSecret, EmptyFileIsReplacedByNewSecret) {
    write(secret_file, "");
    auto secret = resolve_signing_secret(dir.path());
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 64u);
    EXPECT_EQ(read(secret_file), *secret);
}

TEST_F(SigningSecret, FailuresStopStartUpAndRegenerateNothing) {
    write(secret_file, "\xFF\xFE not utf-8");
    auto bad_file = resolve_signing_secret(dir.path());
    ASSERT_FALSE(bad_file);
    EXPECT_EQ(read(secret_file), "\xFF\xFE not utf-8");

    write(settings_file, "[]");
    auto array = resolve_signing_secret(dir.path());
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error(), "settings.json is not a JSON object");

    write(settings_file, "{ not json");
    EXPECT_FALSE(resolve_signing_secret(dir.path()));
}

TEST_F(SigningSecret, VerifyRefusesMissingOrDifferentContent) {
    EXPECT_EQ(verify_secret_file(secret_file, "x").error(), "stored signing credential could not be verified");
    write(secret_file, "abc");
    EXPECT_EQ(verify_secret_file(secret_file, "abcd").error(), "stored signing credential could not be verified");
    EXPECT_TRUE(verify_secret_file(secret_file, "abc"));
}

TEST_F(SigningSecret, LeftoverTemporaryFileIsIgnored) {
    write(dir / ".credentials" / ".jwt-signing-secret.1234.tmp", "half written");
    write(secret_file, "real");
    EXPECT_EQ(resolve_signing_secret(dir.path()), "real");
    EXPECT_TRUE(fs::exists(dir / ".credentials" / ".jwt-signing-secret.1234.tmp"));
}

}  // namespace
}  // namespace mirrowdale::server
