/*
 * Opens libraries in temporary folders and checks what ends up on disk and in the returned value.
 * A library's identity is the library_uuid in its settings.json: open_library returns it along
 * with the root, name and pool, and load_library_uuid reads it or writes a new one. The tests
 * follow that identity through reopening, different paths to one folder, damaged or foreign
 * settings files, and several threads opening at once.
 */
#include "db/library.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::db {
namespace {

namespace fs = std::filesystem;

using mirrowdale::testing::read_file;
using mirrowdale::testing::write_file;

// Checks 32 lowercase hex digits with dashes at 8, 13, 18 and 23, which makes 36 characters.
// Position 14 holds the version, 4, and position 19 the variant, whose top two bits 10 allow only
// 8, 9, a or b.
void expect_uuid_form(const std::string& uuid) {
    // A wrong length returns from this helper at once, so the fixed positions below are read only
    // from a full string.
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(uuid[i], '-') << uuid;
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(uuid[i])) && !std::isupper(static_cast<unsigned char>(uuid[i])))
                << uuid;
    }
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
}

TEST(OpenLibrary, EmptyFolderBecomesALibraryAndReopensWithTheSameIdentity) {
    testing::TempDir tmp;
    auto opened = open_library(tmp.path(), "Local Library");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->name, "Local Library");
    expect_uuid_form(opened->uuid);
    EXPECT_TRUE(fs::is_directory(tmp / "thumbnails"));
    EXPECT_TRUE(fs::is_directory(tmp / "directories"));
    {
        // The connection lives in its own block, so it is handed back before the library is closed
        // further down.
        auto conn = opened->pool.get();
        ASSERT_TRUE(conn.has_value());
        EXPECT_EQ((*conn)->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'mounted_libraries'").value_or(0), 1);
    }
    const std::string written = read_file(tmp / "settings.json");
    // Compares exact bytes: two-space indent and no newline at the end. Doubled braces are how fmt
    // writes a single one.
    EXPECT_EQ(written, fmt::format("{{\n  \"library_uuid\": \"{}\"\n}}", opened->uuid));
    // Copied out, because the next line destroys the library it belongs to.
    const std::string uuid = opened->uuid;
    // Assigning an error destroys the held library and its pool, so the second open starts from
    // the files on disk alone.
    opened = std::unexpected(std::string("closed"));

    auto again = open_library(tmp.path(), "Again");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->uuid, uuid);
    EXPECT_EQ(read_file(tmp / "settings.json"), written);
}

TEST(OpenLibrary, RootIsMadeAbsoluteAndCanonical) {
    testing::TempDir tmp;
    fs::create_directories(tmp / "real" / "lib");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    // The path passes through a symlink and a "..", and both must be gone from the stored root.
    auto via_link = open_library(tmp / "link" / "lib" / ".." / "lib", "L");
    ASSERT_TRUE(via_link.has_value()) << via_link.error();
    EXPECT_EQ(via_link->root, fs::canonical(tmp / "real" / "lib"));

    const auto cwd = fs::current_path();
    fs::current_path(tmp / "real");
    auto relative = open_library("lib", "L");
    // The working directory belongs to the whole process. It is put back before the ASSERT, which
    // could otherwise leave the test with the process still inside a folder about to be deleted.
    fs::current_path(cwd);
    ASSERT_TRUE(relative.has_value()) << relative.error();
    EXPECT_EQ(relative->root, via_link->root);
    EXPECT_EQ(relative->uuid, via_link->uuid);
}

TEST(OpenLibrary, MissingRootOrFileRootFails) {
    testing::TempDir tmp;
    auto missing = open_library(tmp / "nowhere", "X");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), fmt::format("Library path does not exist: {}", (tmp / "nowhere").string()));
    // The failed open must not have created the folder it complained about.
    EXPECT_FALSE(fs::exists(tmp / "nowhere"));

    write_file(tmp / "file", "x");
    auto file = open_library(tmp / "file", "X");
    ASSERT_FALSE(file.has_value());
    EXPECT_NE(file.error().find("Not a directory"), std::string::npos) << file.error();
}

TEST(LoadLibraryUuid, HandlesEveryKindOfStoredFile) {
    // The filled fields choose the outcome. With error set, the call fails and the file stays as
    // it was; with kept_uuid set, that value is returned and nothing is written; with both empty,
    // a new uuid is stored beside the other keys.
    struct Case {
        const char* name;
        std::string file;
        // What is expected: an error text, or a kept uuid, or a new uuid with the other keys.
        std::string error;
        // Any non-empty string is kept as the identity, even "my library", which is not in uuid
        // form.
        std::string kept_uuid;
        std::string others_after;  // compact JSON of the file without library_uuid, when rewritten
    } cases[] = {
        {"only a network section", R"({"network":{"local_port":9000}})", "", "", R"({"network":{"local_port":9000}})"},
        {"empty uuid", R"({"library_uuid":""})", "", "", "{}"},
        {"number uuid", R"({"library_uuid":5,"cast":{"enabled":false}})", "", "", R"({"cast":{"enabled":false}})"},
        {"null uuid", R"({"library_uuid":null})", "", "", "{}"},
        {"uuid not in uuid form", R"({"library_uuid":"my library"})", "", "my library", ""},
        {"legacy secret survives", R"({"jwt_secret":"s3cret"})", "", "", R"({"jwt_secret":"s3cret"})"},
        {"empty object", "{}", "", "", "{}"},
        {"not JSON", "{oops", "", "", "{}"},
        {"empty file", "", "", "", "{}"},
        {"array", "[]", "settings.json is not a JSON object", "", ""},
        {"string", "\"text\"", "settings.json is not a JSON object", "", ""},
        {"not UTF-8", "{\"a\": \"\xc3\x28\"}", "did not contain valid UTF-8", "", ""},
    };
    for (const auto& c : cases) {
        testing::TempDir tmp;
        write_file(tmp / "settings.json", c.file);
        auto uuid = load_library_uuid(tmp.path());
        const std::string after = read_file(tmp / "settings.json");
        if (!c.error.empty()) {
            ASSERT_FALSE(uuid.has_value()) << c.name;
            EXPECT_NE(uuid.error().find(c.error), std::string::npos) << c.name << ": " << uuid.error();
            EXPECT_EQ(after, c.file) << c.name << ": left untouched";
            continue;
        }
        ASSERT_TRUE(uuid.has_value()) << c.name << ": " << uuid.error();
        if (!c.kept_uuid.empty()) {
            EXPECT_EQ(*uuid, c.kept_uuid) << c.name;
            EXPECT_EQ(after, c.file) << c.name << ": nothing written";
            continue;
        }
        expect_uuid_form(*uuid);
        // Text that is not JSON, and an empty file, are replaced by an object holding only the new
        // uuid. Once that key is erased, "{}" is left.
        auto stored = util::json::parse(after);
        EXPECT_EQ(stored["library_uuid"], *uuid) << c.name;
        stored.erase("library_uuid");
        EXPECT_EQ(util::to_compact(stored), c.others_after) << c.name;
        // Parsing the file and printing it again must give the same bytes, which ties every
        // rewrite to the form of to_pretty.
        EXPECT_EQ(after, util::to_pretty(util::json::parse(after))) << c.name << ": written form";
    }
}

TEST(LoadLibraryUuid, KeepsSectionsInSortedWrittenForm) {
    testing::TempDir tmp;
    write_file(tmp / "settings.json", R"({"network": {"local_port": 9000}})");
    auto uuid = load_library_uuid(tmp.path());
    ASSERT_TRUE(uuid.has_value());
    // The one-line input comes back indented, with library_uuid ahead of network because keys are
    // written in sorted order.
    EXPECT_EQ(read_file(tmp / "settings.json"),
              fmt::format("{{\n  \"library_uuid\": \"{}\",\n  \"network\": {{\n    \"local_port\": 9000\n  }}\n}}", *uuid));
}

TEST(LoadLibraryUuid, SimultaneousFirstOpensAgreeOnOneIdentity) {
    testing::TempDir tmp;
    // Sized before the threads start, and each thread writes only its own element, so the results
    // need no lock. They are read after the joins.
    std::vector<std::string> seen(8);
    std::vector<std::thread> openers;
    for (std::size_t i = 0; i < seen.size(); ++i)
        openers.emplace_back([&, i] { seen[i] = load_library_uuid(tmp.path()).value_or("error"); });
    for (auto& t : openers) t.join();
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    // Eight failures would also agree with each other, so the shared value must not be the error
    // text.
    EXPECT_NE(seen[0], "error");
}

TEST(GenerateLibraryUuid, HasTheVersionFourForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto uuid = generate_library_uuid();
        expect_uuid_form(uuid);
        seen.insert(uuid);
    }
    // The set drops duplicates, so 200 entries mean that no value came up twice.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace mirrowdale::db
