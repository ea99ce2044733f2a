/*
 * Exercises the registry of open libraries against real library folders in a temporary directory.
 * Each test starts with one primary library and adds others by opening a folder and handing the
 * result to the registry, which answers with the id used for later lookups and unmounts. The cases
 * fix how ids resolve, that the primary cannot be removed, and that a library taken out of the
 * registry still works for whoever holds it.
 */
#include "db/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace mirrowdale::db {
namespace {

namespace fs = std::filesystem;

// The explicit move is needed because the library sits inside the result object, so a plain return
// of the dereferenced value would copy it.
Library open_at(const fs::path& root, const std::string& name) {
    fs::create_directories(root);
    auto library = open_library(root, name);
    EXPECT_TRUE(library.has_value()) << library.error();
    return std::move(*library);
}

struct RegistryTest : ::testing::Test {
    testing::TempDir tmp;
    // Must stay below `tmp`: the initializer opens a folder inside it, and reverse destruction
    // drops the registry before the directory object.
    LibraryRegistry registry{std::make_shared<const Library>(open_at(tmp / "primary", "Local Library"))};
};

TEST_F(RegistryTest, PrimaryAnswersToItsWordAndItsUuidOnly) {
    const auto& primary = registry.primary();
    EXPECT_EQ(registry.get_library("primary"), primary);
    EXPECT_EQ(registry.get_library(primary->uuid), primary);
    // Ids match exactly: a change of case, an empty string or a leading space finds nothing.
    for (std::string id : {"Primary", "PRIMARY", "", " primary"}) {
        EXPECT_EQ(registry.get_library(id), nullptr) << id;
        EXPECT_FALSE(registry.is_library_mounted(id)) << id;
    }
    auto missing = require_library(registry, "Primary");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "Library 'Primary' not found or not mounted");
    EXPECT_FALSE(registry.unmount_library("primary"));
    EXPECT_FALSE(registry.unmount_library(primary->uuid));
    EXPECT_EQ(registry.get_library("primary"), primary);
}

TEST_F(RegistryTest, RegisterLookUpUnmount) {
    ASSERT_EQ(registry.all_libraries().size(), 1u);
    const std::string a = registry.register_library(open_at(tmp / "a", "A"));
    const std::string b = registry.register_library(open_at(tmp / "b", "B"));
    ASSERT_NE(a, b);
    EXPECT_EQ(registry.get_library(a)->name, "A");
    EXPECT_TRUE(registry.is_library_mounted(b));

    auto all = registry.all_libraries();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], registry.primary());

    auto held = registry.get_library(a);
    EXPECT_TRUE(registry.unmount_library(a));
    EXPECT_EQ(registry.get_library(a), nullptr);
    EXPECT_FALSE(registry.is_library_mounted(a));
    // A second unmount of the same id reports false and leaves the count at two.
    EXPECT_FALSE(registry.unmount_library(a));
    EXPECT_EQ(registry.all_libraries().size(), 2u);

    // The holder keeps a working library after the unmount.
    auto conn = held->pool.get();
    ASSERT_TRUE(conn.has_value());
    EXPECT_TRUE((*conn)->exec("INSERT INTO tags (name) VALUES ('still-open')").has_value());
}

TEST_F(RegistryTest, SameUuidReplacesAndPrimaryUuidNeverShadowsThePrimary) {
    const std::string a = registry.register_library(open_at(tmp / "a", "first"));
    // A copy of the folder carries the same identity.
    fs::copy(tmp / "a" / "settings.json", tmp / "copy-settings.json");
    fs::create_directories(tmp / "a2");
    fs::copy_file(tmp / "copy-settings.json", tmp / "a2" / "settings.json");
    // The uuid comes from the copied settings.json, so this second folder registers under the
    // first one's id and takes its place: the primary plus one, not three.
    EXPECT_EQ(registry.register_library(open_at(tmp / "a2", "second")), a);
    EXPECT_EQ(registry.get_library(a)->name, "second");
    EXPECT_EQ(registry.all_libraries().size(), 2u);

    fs::create_directories(tmp / "twin");
    fs::copy_file(tmp / "primary" / "settings.json", tmp / "twin" / "settings.json");
    // Registering under the primary's own uuid still returns that uuid, but lookups keep answering
    // with the primary and the id stays impossible to unmount.
    const std::string twin = registry.register_library(open_at(tmp / "twin", "twin"));
    EXPECT_EQ(twin, registry.primary()->uuid);
    EXPECT_EQ(registry.get_library(twin), registry.primary());
    EXPECT_FALSE(registry.unmount_library(twin));
}

}  // namespace
}  // namespace mirrowdale::db
