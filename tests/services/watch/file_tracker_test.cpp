#include "services/watch/file_tracker.hpp"

#include <regex>

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "services/import/content_hash.hpp"
#include "services/import/importer.hpp"
#include "services/library_fixture.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;

class FileTrackerTest : public fixtures::LibraryFixture {
protected:
    // Imports a small picture; answers its image id.
    std::int64_t add(const fs::path& p, const std::string& source = "testsrc=size=64x48") {
        fs::create_directories(p.parent_path());
        EXPECT_TRUE(fixtures::make_picture(p, source));
        auto out = import_file(ImportContext{bus}, *library, p.string(), directory_id, false);
        EXPECT_TRUE(out && out->image_id) << (out ? out->message.value_or("") : out.error());
        return out && out->image_id ? *out->image_id : -1;
    }

    std::int64_t copy_of(const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to);
        auto out = import_file(ImportContext{bus}, *library, to.string(), directory_id, false);
        EXPECT_TRUE(out && out->status == ImportStatus::Duplicate);
        return out && out->image_id ? *out->image_id : -1;
    }

    std::string hash_of(std::int64_t id) { return text("SELECT file_hash FROM images WHERE id = " + std::to_string(id)); }
    std::int64_t files_of(std::int64_t id) {
        return count("SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(id));
    }
    std::int64_t images() { return count("SELECT COUNT(*) FROM images"); }

    void tag(std::int64_t id) {
        exec("INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (" + std::to_string(id) + ", 1, 1)");
    }

    // Replaces the file with a symbolic link to itself: its metadata then fails with ELOOP, a
    // failure that says nothing about whether the file is gone.
    static void make_unreadable(const fs::path& p) {
        fs::remove(p);
        fs::create_symlink(p.filename(), p);
    }
};

TEST_F(FileTrackerTest, ClassifiesPaths) {
    fs::create_directories(media / "sub");
    fixtures::write_file(media / "sub" / "here.png", "x");
    fs::path loop = media / "loop.png";
    make_unreadable(loop);
    struct Case {
        std::string path;
        PathAvailability expected;
    };
    for (const auto& c : std::vector<Case>{
             {(media / "sub" / "here.png").string(), PathAvailability::Available},
             {(media / "sub").string(), PathAvailability::Available},
             {(media / "sub" / "gone.png").string(), PathAvailability::Missing},
             {(media / "nowhere" / "deeper" / "gone.png").string(), PathAvailability::Missing},
             {(media / "sub" / "here.png" / "x.png").string(), PathAvailability::Missing},
             {"no-such-folder/also-missing/file.png", PathAvailability::DriveOffline},
             {"/no-such-drive-mirrowdale/file.png", PathAvailability::DriveOffline},
             {loop.string(), PathAvailability::Unknown},
         }) {
        EXPECT_EQ(classify_missing_path(c.path), c.expected) << c.path;
    }
}

TEST_F(FileTrackerTest, RemoveFileReferenceDropsTheLastReferenceWithItsImage) {
    std::int64_t a = add(media / "a.png");
    std::int64_t b = add(media / "b.png", "mandelbrot=size=64x48");
    copy_of(media / "b.png", media / "b2.png");
    tag(a);
    std::string hash_a = hash_of(a), hash_b = hash_of(b);

    EXPECT_TRUE(remove_file_reference(*library, (media / "unknown.png").string(), directory_id));
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 3);

    // The file still exists: its reference goes all the same.
    EXPECT_TRUE(remove_file_reference(*library, (media / "a.png").string(), directory_id));
    EXPECT_EQ(files_of(a), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = " + std::to_string(a)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 0);
    EXPECT_FALSE(fs::exists(thumbnail(hash_a)));

    EXPECT_TRUE(remove_file_reference(*library, (media / "b2.png").string(), directory_id));
    EXPECT_EQ(files_of(b), 1);
    EXPECT_TRUE(fs::exists(thumbnail(hash_b)));
}

// Other references that cannot be counted fail the drop, which leaves the reference and its image:
// dropping only the reference would leave an image with no file.
TEST_F(FileTrackerTest, ADropWhoseCountFailsWhileReadLeavesTheReference) {
    std::int64_t a = add(media / "a.png");
    add(media / "b.png", "mandelbrot=size=64x48");
    fail_reading_file_row(
        count("SELECT id FROM image_files WHERE original_path = '" + (media / "b.png").string() + "'"));

    auto dropped = remove_file_reference(*library, (media / "a.png").string(), directory_id);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), "Database error: malformed JSON");
    EXPECT_EQ(count("SELECT COUNT(*) FROM stored_files WHERE image_id = " + std::to_string(a)), 1);
    EXPECT_EQ(images(), 2);
}

// A deleted file loses its reference; a file that cannot be checked keeps it.
TEST_F(FileTrackerTest, CleanUpDropsOnlyFilesThatAreReallyGone) {
    std::int64_t gone = add(media / "gone.png");
    std::int64_t kept = add(media / "sub" / "kept.png", "mandelbrot=size=64x48");
    std::int64_t unreadable = add(media / "locked.png", "smptebars=size=64x48");
    std::int64_t shared = add(media / "shared.png", "testsrc2=size=64x48");
    copy_of(media / "shared.png", media / "shared-copy.png");
    for (auto id : {gone, kept, unreadable, shared}) tag(id);
    std::string gone_hash = hash_of(gone), shared_hash = hash_of(shared);

    fs::remove(media / "gone.png");
    fs::remove(media / "shared-copy.png");
    make_unreadable(media / "locked.png");

    mirrowdale::testing::LogCapture logs;
    auto counts = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->removed, 2u);
    EXPECT_EQ(counts->kept_unreadable, 1u);
    EXPECT_FALSE(counts->skipped_offline_root);
    EXPECT_EQ(images(), 3);
    EXPECT_EQ(files_of(gone), 0);
    EXPECT_FALSE(fs::exists(thumbnail(gone_hash)));
    EXPECT_EQ(files_of(unreadable), 1);
    EXPECT_EQ(files_of(kept), 1);
    EXPECT_EQ(files_of(shared), 1);
    EXPECT_TRUE(fs::exists(thumbnail(shared_hash)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 3);
    EXPECT_EQ(logs.tagged("[FileTracker] Kept 1 file references").size(), 1u);
}

// The root folder gone, or left empty as a mount point is when its drive is away: nothing is
// dropped, and verification keeps the files as on an offline drive.
class OfflineRootTest : public FileTrackerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OfflineRootTest, CostsNothing) {
    bool remove_root = GetParam();
    std::int64_t a = add(media / "a.png");
    std::int64_t b = add(media / "deep" / "b.png", "mandelbrot=size=64x48");
    tag(a);
    fs::rename(media, tmp / "away");
    if (!remove_root) fs::create_directory(media);

    mirrowdale::testing::LogCapture logs;
    auto cleaned = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_TRUE(cleaned->skipped_offline_root);
    EXPECT_EQ(cleaned->removed, 0u);
    auto warned = logs.tagged("[FileTracker] Skipping clean-up of directory");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, util::log::Level::Warn);

    // The clean-up marked them as on an offline drive; a verification leaves them so, and counts
    // them as offline.
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 2);
    auto verified = verify_directory_files(*library, directory_id);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->drive_offline, 2u);
    EXPECT_EQ(verified->deleted, 0u);
    EXPECT_EQ(images(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags WHERE image_id = " + std::to_string(a)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 2);
    EXPECT_TRUE(fs::exists(thumbnail(hash_of(b))));
}

// The root folder gone, or left empty as a mount point is when its drive is away: nothing is
// dropped, and verification keeps the files as on an offline drive.
INSTANTIATE_TEST_SUITE_P(FileTracker, OfflineRootTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RootGone" : "RootEmpty"; });

// A root that was seen as a mount point and now lies on its parent's device is a drive that is
// away, even when something was left in the bare mount point folder.
TEST_F(FileTrackerTest, AMountPointWithoutItsDriveIsRecognised) {
    if (::mount("mirrowdale-test", media.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        bool mounted = true;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{media};
    std::int64_t a = add(media / "a.png");
    tag(a);
    auto first = verify_directory_files(*library, directory_id);  // sees the mount point
    ASSERT_TRUE(first);
    EXPECT_EQ(first->verified, 1u);
    ASSERT_EQ(::umount2(media.c_str(), MNT_DETACH), 0);
    unmount.mounted = false;
    fixtures::write_file(media / "stray.txt", "left on the bare folder");

    auto cleaned = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(cleaned->skipped_offline_root);
    EXPECT_EQ(images(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 1);
}

// Most of a directory's files gone at once, its root still there: a folder unmounted below the
// root, or a drive whose mount point is not the root itself. Nothing goes; the files are marked
// as on an offline drive, and once they are back they are available again.
TEST_F(FileTrackerTest, MostFilesGoneAtOnceCountAsOffline) {
    const char* sources[] = {"testsrc", "mandelbrot", "smptebars", "testsrc2", "rgbtestsrc"};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i)
        ids.push_back(add(media / "card" / fmt::format("p{}.png", i), std::string(sources[i]) + "=size=64x48"));
    tag(ids[0]);
    exec("UPDATE images SET is_favorite = 1 WHERE id = " + std::to_string(ids[1]));
    fs::rename(media / "card", tmp / "card-away");
    fixtures::write_file(media / "stray.txt", "the root is not empty");

    mirrowdale::testing::LogCapture logs;
    auto cleaned = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(cleaned) << cleaned.error();
    EXPECT_TRUE(cleaned->skipped_offline_root);
    EXPECT_EQ(images(), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 5);
    auto warned = logs.tagged("[FileTracker] Skipping clean-up of directory");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].message.find("5 of its 5 files went missing at once"), std::string::npos) << warned[0].message;
    // Still away at the next look: still offline, and a clean-up still drops nothing.
    auto checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->offline);
    ASSERT_TRUE(clean_deleted_files(*library, directory_id));
    EXPECT_EQ(images(), 5);

    fs::rename(tmp / "card-away", media / "card");
    checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->offline);
    EXPECT_EQ(checked->restored, 5u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE file_status = 'available'"), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE is_favorite = 1"), 1);

    // One file deleted is a deletion.
    fs::remove(media / "card" / "p4.png");
    cleaned = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(cleaned);
    EXPECT_FALSE(cleaned->skipped_offline_root);
    EXPECT_EQ(cleaned->removed, 1u);
}

// A large directory is judged on a spread of its files before a scan; a spread with many gone has
// every file counted, so the verdict stays the one of the whole set.
TEST_F(FileTrackerTest, ALargeDirectoryIsJudgedOnAllItsFilesWhenManyAreGone) {
    constexpr int kFiles = 1200;
    fs::create_directories(media / "many");
    for (int i = 1; i <= kFiles; ++i) fixtures::write_file(media / "many" / fmt::format("f{}.jpg", i), "x");
    exec(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                    "INSERT INTO images (filename, file_hash) SELECT 'f' || i, 'h' || i FROM n",
                    kFiles));
    exec(fmt::format("INSERT INTO image_files (image_id, original_path) SELECT id, '{}/f' || id || '.jpg' FROM images",
                     (media / "many").string()));
    auto remove_where = [&](auto gone) {
        for (int i = 1; i <= kFiles; ++i)
            if (gone(i)) fs::remove(media / "many" / fmt::format("f{}.jpg", i));
    };

    remove_where([](int i) { return i % 100 == 0; });
    auto checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->offline);

    remove_where([](int i) { return i % 5 < 2; });  // 40%: a deletion, not a drive away
    checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->offline);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE file_status = 'drive_offline'"), 0);

    remove_where([](int i) { return i % 5 == 2; });  // 60%
    checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_TRUE(checked->offline);
    EXPECT_EQ(checked->marked_offline, static_cast<std::uint64_t>(kFiles * 3 / 5));
}

// The device is recorded when the folder is added; a drive unplugged before any clean-up or
// verification ran is still recognised by it, stray file in the bare mount point or not.
TEST_F(FileTrackerTest, TheDeviceRecordedAtAddTellsAnUnpluggedDrive) {
    if (::mount("mirrowdale-test", media.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path at;
        bool mounted = true;
        ~Unmount() {
            if (mounted) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{media};
    record_root_device(*library, directory_id);
    std::int64_t a = add(media / "a.png");
    tag(a);
    ASSERT_EQ(::umount2(media.c_str(), MNT_DETACH), 0);
    unmount.mounted = false;
    fixtures::write_file(media / "stray.txt", "left on the bare folder");

    EXPECT_TRUE(directory_is_offline(*library, directory_id));
    auto checked = check_directory_root(*library, directory_id);
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->offline);
    EXPECT_EQ(checked->marked_offline, 1u);
    auto cleaned = clean_deleted_files(*library, directory_id);
    ASSERT_TRUE(cleaned);
    EXPECT_TRUE(cleaned->skipped_offline_root);
    EXPECT_EQ(images(), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 1);
}

TEST_F(FileTrackerTest, VerifyConfirmsMarksAndDrops) {
    std::int64_t here = add(media / "here.png");
    std::int64_t gone = add(media / "gone.png", "mandelbrot=size=64x48");
    std::int64_t loop = add(media / "loop.png", "smptebars=size=64x48");
    // A reference whose folder tree is away entirely: a drive that is not there.
    exec("INSERT INTO image_files (image_id, original_path) VALUES (" + std::to_string(here) +
         ", 'no-such-drive-mirrowdale/x.png')");
    exec("UPDATE image_files SET file_status = 'unknown', file_exists = 0 WHERE original_path LIKE '%here.png'");
    fs::remove(media / "gone.png");
    make_unreadable(media / "loop.png");

    util::SystemTime at(std::chrono::seconds(1'800'000'000));
    struct Fixed : util::Clock {
        util::SystemTime t;
        util::SystemTime now() const override { return t; }
        util::SteadyTime steady_now() const override { return {}; }
    } clock;
    clock.t = at;
    auto counts = verify_directory_files(*library, directory_id, clock);
    ASSERT_TRUE(counts) << counts.error();
    EXPECT_EQ(counts->verified, 1u);
    EXPECT_EQ(counts->deleted, 1u);
    EXPECT_EQ(counts->drive_offline, 1u);
    EXPECT_EQ(counts->unchecked, 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE id = " + std::to_string(gone)), 0);
    EXPECT_EQ(files_of(loop), 1);
    EXPECT_EQ(text("SELECT file_status || file_exists FROM image_files WHERE original_path LIKE '%here.png'"),
              "available1");
    EXPECT_EQ(text("SELECT last_verified_at FROM image_files WHERE file_status = 'drive_offline'"),
              util::to_rfc3339(at));

    // References already marked as on an offline drive are not visited again, only counted.
    clock.t = at + std::chrono::hours(1);
    auto again = verify_directory_files(*library, directory_id, clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->drive_offline, 1u);
    EXPECT_EQ(again->verified + again->unchecked, 2u);
    EXPECT_EQ(text("SELECT last_verified_at FROM image_files WHERE file_status = 'drive_offline'"),
              util::to_rfc3339(at));
}

}  // namespace
}  // namespace mirrowdale::services
