// Planning of WD14 operations over a real library in a temp folder: which media take part, how
// they group by sidecar, and the refusals that end the plan.

#include "services/wd14_sidecar/grouping.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/wd14_media.hpp"

namespace mirrowdale::services::wd14_sidecar {
namespace {

namespace fs = std::filesystem;
using testing::add_media;
using testing::add_watched_directory;
using testing::TempDir;

// Plans sidecar groups over a library opened in a temporary folder and checks the result. The
// fixture opens the library, puts it in a registry and registers one watched folder; the tests
// then add rows or files and ask for a plan with a stubbed case probe, so the answer about letter
// case does not hang on the machine. Two kinds of failure are kept apart: a refusal, which leaves
// no plan, and an error stored in a group, where the plan itself still succeeds. The last test
// calls the real probe.
CaseProbe fixed_case(bool insensitive) {
    return [insensitive](const fs::path&) -> std::expected<bool, std::string> { return insensitive; };
}

class Wd14Grouping : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected paths are built from base and compared exactly, so links in the temp path
        // are resolved first. Otherwise a path the planner resolves could differ from one built
        // here.
        base = fs::canonical(tmp.path());
        fs::create_directories(base / "lib");
        auto opened = db::open_library(base / "lib", "Test");
        // A fatal failure here ends SetUp and keeps the test body from running, since the next
        // line takes the library out of the result.
        ASSERT_TRUE(opened) << opened.error();
        // The registry is optional because it can be built only once the library is open;
        // library() and plan() need it filled.
        registry.emplace(std::make_shared<const db::Library>(std::move(*opened)));
        media = base / "media";
        directory = add_watched_directory(library(), media);
    }
    const db::Library& library() { return *registry->primary(); }
    // Selects the fixture's one directory by library name and id. Unless a test passes a probe of
    // its own, folders count as case-sensitive.
    util::ApiResult<SidecarPlan> plan(const CaseProbe& probe = fixed_case(false)) {
        return collect_sidecar_groups(*registry, {{"primary", directory}}, probe);
    }

    // Declared first and so destroyed last: the registry and its library go before the object that
    // holds their folder.
    TempDir tmp;
    fs::path base, media;
    std::optional<db::LibraryRegistry> registry;
    std::int64_t directory = 0;
};

TEST(Wd14SidecarPath, LastExtensionIsReplaced) {
    // Only the part after the last dot goes, so a.tar.gz gives a.tar.txt. A leading dot starts a
    // name, not an extension, so .a gives .a.txt.
    const std::pair<const char*, const char*> cases[] = {
        {"/m/a.jpg", "/m/a.txt"}, {"/m/a.tar.gz", "/m/a.tar.txt"}, {"/m/a", "/m/a.txt"}, {"/m/.a", "/m/.a.txt"}};
    for (auto [media, sidecar] : cases) EXPECT_EQ(sidecar_path_for(media), fs::path(sidecar)) << media;
}

TEST_F(Wd14Grouping, MediaSharingAStemShareOneGroup) {
    add_media(library(), directory, media / "photo.png");
    add_media(library(), directory, media / "photo.jpg");
    add_media(library(), directory, media / "other.jpg");
    const auto gone = add_media(library(), directory, media / "gone.jpg");
    const auto discarded = add_media(library(), directory, media / "discarded.jpg");
    // The flags alone take these two rows out of the plan. Of five rows three stay candidates, and
    // photo.png and photo.jpg share a stem, which leaves two groups.
    testing::exec_sql(library(), directory,
                      fmt::format("UPDATE image_files SET file_exists = 0 WHERE image_id = {};"
                                  "UPDATE image_files SET curation_discarded_at = 'x' WHERE image_id = {}",
                                  gone, discarded));
    auto planned = plan();
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->media_candidates, 3u);
    ASSERT_EQ(planned->groups.size(), 2u);
    bool found = false;
    for (const auto& [key, group] : planned->groups) {
        EXPECT_TRUE(group.errors.empty());
        // Skips the group of other.jpg. The found flag makes the test fail if no pair turned up,
        // when the checks below would never have run.
        if (group.targets.size() != 2) continue;
        found = true;
        EXPECT_EQ(group.sidecar_path, media / "photo.txt");
        // The .jpg comes first although the .png was added first, so the order of targets does not
        // follow the order of insertion.
        EXPECT_EQ(group.targets[0].media_path, (media / "photo.jpg").string());
        EXPECT_EQ(group.targets[1].media_path, (media / "photo.png").string());
    }
    EXPECT_TRUE(found);
}

TEST_F(Wd14Grouping, CaseInsensitiveFoldersFoldAsciiNames) {
    add_media(library(), directory, media / "img.png");
    add_media(library(), directory, media / "IMG.jpg");
    auto sensitive = plan(fixed_case(false));
    ASSERT_TRUE(sensitive);
    EXPECT_EQ(sensitive->groups.size(), 2u);
    auto folded = plan(fixed_case(true));
    ASSERT_TRUE(folded);
    ASSERT_EQ(folded->groups.size(), 1u);
    // Both spellings fold to one key, yet the sidecar keeps a real spelling: IMG.txt, from the
    // name that sorts first in bytes ('I' is 0x49, 'i' is 0x69).
    EXPECT_EQ(folded->groups.begin()->second.sidecar_path, media / "IMG.txt");
    EXPECT_EQ(folded->groups.begin()->second.targets.size(), 2u);

    // One name outside ASCII ends the whole plan, though the two earlier files could still be
    // grouped.
    add_media(library(), directory, media / "\xC3\xA9t\xC3\xA9.jpg");
    auto refused = plan(fixed_case(true));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, util::ApiErrorKind::BadRequest);
    EXPECT_TRUE(refused.error().message.starts_with(
        "Cannot safely group a non-ASCII sidecar name on this case-insensitive filesystem: "));
}

TEST_F(Wd14Grouping, FailedCaseProbeAndEscapingMediaAreGroupErrors) {
    const auto inside = add_media(library(), directory, media / "a.jpg");
    testing::write_file(base / "elsewhere.jpg", "x");
    // The row keeps its path while the file behind it becomes a link that leads out of the
    // registered folder.
    fs::remove(media / "a.jpg");
    fs::create_symlink(base / "elsewhere.jpg", media / "a.jpg");
    auto planned = plan([](const fs::path&) -> std::expected<bool, std::string> { return std::unexpected("no"); });
    ASSERT_TRUE(planned);
    ASSERT_EQ(planned->groups.size(), 1u);
    const auto& group = planned->groups.begin()->second;
    // Both failures gather in the same group, the probe's first, and neither hides the other.
    EXPECT_EQ(
        group.errors,
        (std::vector<std::string>{
            fmt::format("Cannot determine filesystem case behavior for {}: no", media.string()),
            fmt::format("Media target primary:{}:{} failed validation: Media path escapes the registered directory",
                        directory, inside)}));
    EXPECT_EQ(group.targets[0].media_path, (media / "a.jpg").string());
}

TEST_F(Wd14Grouping, OneFolderReachedTwoWaysIsOneSidecar) {
    fs::create_symlink(media, base / "alias");
    const auto second = add_watched_directory(library(), base / "alias");
    add_media(library(), directory, media / "a.jpg");
    add_media(library(), second, base / "alias" / "a.png", false);
    // The two media differ in their text paths, but alias leads to media, so both sidecars are the
    // same a.txt.
    auto planned = collect_sidecar_groups(*registry, {{"primary", directory}, {"primary", second}}, fixed_case(false));
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->groups.size(), 1u);
}

TEST_F(Wd14Grouping, RefusalsEndThePlanAndCreateNoDatabase) {
    const auto folder = library().directory_dbs.directories_folder();
    struct Case {
        DirectorySelection selection;
        util::ApiErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {{"nope", directory}, util::ApiErrorKind::NotFound, "Library 'nope' not found or not mounted"},
        {{"primary", 77}, util::ApiErrorKind::NotFound, "Directory database not found for primary:77"},
    };
    for (const auto& c : cases) {
        auto planned = collect_sidecar_groups(*registry, {c.selection}, fixed_case(false));
        ASSERT_FALSE(planned);
        EXPECT_EQ(planned.error().kind, c.kind);
        EXPECT_EQ(planned.error().message, c.message);
    }
    // Asking for directory 77 must not leave a new, empty database behind.
    EXPECT_FALSE(fs::exists(folder / "77.db"));

    // A database file without a registered directory row.
    ASSERT_TRUE(db::get_directory_db(library().directory_dbs, 78));
    // Here the database exists, so the refusal is about the missing row and its message differs
    // from the one for 77.
    auto unregistered = collect_sidecar_groups(*registry, {{"primary", 78}}, fixed_case(false));
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().message, "Registered directory not found for primary:78");
}

TEST_F(Wd14Grouping, LibrariesOfMoreThanAThousandDirectoriesAreRefused) {
    const auto folder = library().directory_dbs.directories_folder();
    // Ids 1000 to 1998 make 999 files, which with the fixture's own directory reach 1000, still
    // allowed. 1999.db is one too many, even though the plan selects a single directory.
    for (int id = 1000; id < 1999; ++id) testing::write_file(folder / fmt::format("{}.db", id), "");
    EXPECT_TRUE(plan());
    testing::write_file(folder / "1999.db", "");
    auto refused = plan();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Library primary exceeds the 1000-directory WD14 limit");
}

TEST_F(Wd14Grouping, CandidateLimitCountsEverySelection) {
    const auto second = add_watched_directory(library(), base / "second");
    // Rows whose files are gone: they still count, each as a group of its own with an error.
    auto fill = [&](std::int64_t dir, const fs::path& folder, int rows) {
        // Makes ids 1 to rows in one statement. The directory id at the front of each hash keeps
        // the hashes of the two directories apart.
        testing::exec_sql(library(), dir,
                          fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                                      "INSERT INTO images (id, filename, file_hash) SELECT i, 'f', '{1}-' || i FROM n;"
                                      "INSERT INTO image_files (image_id, original_path) "
                                      "SELECT id, '{2}/f' || id || '.jpg' FROM images",
                                      rows, dir, folder.string()));
    };
    fill(directory, media, 25'000);
    fill(second, base / "second", 25'000);
    auto exact = collect_sidecar_groups(*registry, {{"primary", directory}, {"primary", second}}, fixed_case(false));
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->media_candidates, 50'000u);
    // A second path for image 1 adds a candidate without adding an image: rows of image_files are
    // counted. The total becomes 50,001, while neither directory alone comes near the limit.
    testing::exec_sql(library(), second,
                      fmt::format("INSERT INTO image_files (image_id, original_path) VALUES (1, '{}/extra.jpg')",
                                  (base / "second").string()));
    auto over = collect_sidecar_groups(*registry, {{"primary", directory}, {"primary", second}}, fixed_case(false));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Operation exceeds the 50000-media candidate limit");
}

TEST_F(Wd14Grouping, RealProbeLeavesNoFileBehind) {
    auto answer = probe_case_insensitive(media);
    ASSERT_TRUE(answer) << answer.error();
    // Expects the temp folder to lie on a case-sensitive filesystem.
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(fs::is_empty(media));
    // Tests whether there is an answer at all, not the bool inside it: an absent folder gives an
    // error.
    EXPECT_FALSE(probe_case_insensitive(base / "absent"));
}

}  // namespace
}  // namespace mirrowdale::services::wd14_sidecar
