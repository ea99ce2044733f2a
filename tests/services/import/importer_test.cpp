/*
 * Runs the importer on real files in a temporary library and checks what it leaves behind: rows in
 * the directory's database, thumbnails named by content hash, the image count and the events sent.
 * A test makes or alters files under media, imports them one at a time through import or imported,
 * or as a batch with import_files, and then reads the results back with SQL. Many tests import the
 * same path again after a change, so the order of their steps is part of what they check.
 * Triggers, unreadable rows and a held lock bring about the failures that must leave the database
 * as it was.
 */
#include "services/import/importer.hpp"

#include <regex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/directory_db.hpp"

#include "services/import/content_hash.hpp"
#include "services/library_fixture.hpp"
#include "services/media/image_decoding.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using fixtures::Event;

// The fraction is absent or has three, six or nine digits. regex_match needs the whole text to
// fit, so a time in SQLite's own form, with a space and no offset, fails.
const std::regex kImageTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");

// Adds import shortcuts to the library fixture, which supplies the event bus, the library, the
// watched directory with its id, and the helpers that query them.
class ImporterTest : public fixtures::LibraryFixture {
protected:
    // Keeps the two kinds of bad answer apart: the error side is a failure such as a database
    // error, while a missing or unsuitable file comes back as an outcome with status Error.
    std::expected<ImportOutcome, std::string> import(const fs::path& path, bool fast = false) {
        return import_file(ImportContext{bus}, *library, path.string(), directory_id, fast);
    }

    // For imports that must answer. A failure is recorded and an empty outcome returned, so the
    // caller runs on instead of reading a value that is not there.
    ImportOutcome imported(const fs::path& path, bool fast = false) {
        auto out = import(path, fast);
        EXPECT_TRUE(out) << out.error();
        return out.value_or(ImportOutcome{});
    }

    // Another source gives other content. Tests use that both for separate images and for changing
    // a file under the same name.
    fs::path picture(const std::string& name, const std::string& source = "testsrc=size=640x480") {
        fs::path p = media / name;
        EXPECT_TRUE(fixtures::make_picture(p, source)) << name;
        return p;
    }

    // Sets access and modification time alike, to the nanosecond. It returns void because ASSERT
    // macros can only be used in functions that do.
    static void set_modified(const fs::path& path, std::int64_t seconds, long nanos) {
        const struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }

    std::string hash_of(std::int64_t image_id) {
        return text("SELECT file_hash FROM images WHERE id = " + std::to_string(image_id));
    }
};

// One file to make, with the source and extra options for making it, and the dimensions its row
// must then hold.
struct MediaKind {
    std::string name;
    std::string source;
    std::string extra;
    std::uint32_t width, height;
};

// Every supported kind gets its rows, its real dimensions and a thumbnail fitted into 400 pixels.
TEST_F(ImporterTest, ImportsEachSupportedKindWithRowsAndThumbnail) {
    // photo.JPG has its extension in capitals: it must be recognised, stored in lower case as
    // "jpg", and still keep its original name in the row.
    const std::vector<MediaKind> kinds = {
        {"alpha.png", "color=c=red@0.4:size=320x240,format=rgba", "-pix_fmt rgba", 320, 240},
        {"photo.JPG", "testsrc=size=800x600", "-q:v 3", 800, 600},
        {"pic.webp", "testsrc2=size=640x360", "-c:v libwebp -lossless 1", 640, 360},
        {"scan.tiff", "mandelbrot=size=300x500", "", 300, 500},
        {"anim.gif", "testsrc=size=200x100", "", 200, 100},
        {"old.bmp", "smptebars=size=420x420", "", 420, 420},
    };
    std::int64_t expected_count = 0;
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        fs::path p = media / kind.name;
        ASSERT_TRUE(fixtures::make_picture(p, kind.source, kind.extra));
        auto out = imported(p);
        ASSERT_EQ(out.status, ImportStatus::Imported) << out.message.value_or("");
        ASSERT_TRUE(out.image_id);
        ++expected_count;
        std::string id = std::to_string(*out.image_id);
        std::string hash = *fast_file_hash(p);
        // The expected extension is what follows the last dot, in lower case. The outcome's
        // filename is built from hash and extension, not from the name on disk.
        std::string ext = kind.name.substr(kind.name.rfind('.') + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        EXPECT_EQ(out.filename, hash + "." + ext);
        EXPECT_EQ(hash_of(*out.image_id), hash);
        EXPECT_EQ(count("SELECT width FROM images WHERE id = " + id), kind.width);
        EXPECT_EQ(count("SELECT height FROM images WHERE id = " + id), kind.height);
        EXPECT_EQ(count("SELECT file_size FROM images WHERE id = " + id), static_cast<std::int64_t>(fs::file_size(p)));
        EXPECT_EQ(text("SELECT original_filename FROM images WHERE id = " + id), kind.name);
        EXPECT_EQ(text("SELECT import_source FROM images WHERE id = " + id), media.string());
        EXPECT_EQ(count("SELECT perceptual_hash IS NOT NULL FROM images WHERE id = " + id), 1);
        EXPECT_TRUE(std::regex_match(text("SELECT created_at FROM images WHERE id = " + id), kImageTime));
        EXPECT_TRUE(std::regex_match(text("SELECT file_modified_at FROM images WHERE id = " + id), kImageTime));
        EXPECT_TRUE(std::regex_match(text("SELECT file_created_at FROM images WHERE id = " + id), kImageTime));
        EXPECT_EQ(text("SELECT file_extension FROM image_files WHERE image_id = " + id), ext);
        EXPECT_EQ(text("SELECT original_path FROM image_files WHERE image_id = " + id), p.string());

        auto dims = read_image_dimensions(thumbnail(hash));
        ASSERT_TRUE(dims) << "no thumbnail";
        // The longer side is exactly 400 for small pictures too: the 200x100 GIF is enlarged, and
        // the 300x500 TIFF is limited by its height.
        EXPECT_EQ(std::max(dims->first, dims->second), 400u);
        EXPECT_EQ(image_count(), expected_count);

        // events() hands over what has arrived since its last call, so one event per round means
        // one for this file alone.
        auto sent = events();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, "image_added");
        EXPECT_EQ(sent[0].data["image_id"], *out.image_id);
        EXPECT_EQ(sent[0].data["thumbnail"],
                  "/api/images/" + id + "/thumbnail?directory_id=" + std::to_string(directory_id));
    }
}

TEST_F(ImporterTest, ImportsAVideoWithProbeAndFrameThumbnail) {
    fs::path clip = media / "clip.mp4";
    ASSERT_TRUE(fixtures::make_clip(clip, 640, 360, 2.0));
    auto out = imported(clip);
    ASSERT_EQ(out.status, ImportStatus::Imported);
    std::string id = std::to_string(*out.image_id);
    EXPECT_EQ(count("SELECT width FROM images WHERE id = " + id), 640);
    EXPECT_EQ(count("SELECT height FROM images WHERE id = " + id), 360);
    // The tolerance of 0.1 s allows for a container's duration that is not exactly the two seconds
    // asked for.
    EXPECT_NEAR(std::stod(text("SELECT duration FROM images WHERE id = " + id)), 2.0, 0.1);
    // A video gets no perceptual hash even in a full import.
    EXPECT_EQ(count("SELECT perceptual_hash IS NULL FROM images WHERE id = " + id), 1);
    auto dims = read_image_dimensions(thumbnail(hash_of(*out.image_id)));
    ASSERT_TRUE(dims);
    // The 640x360 frame is scaled by its width, the longer side.
    EXPECT_EQ(dims->first, 400u);
}

TEST_F(ImporterTest, FastImportLeavesSlowPartsForLater) {
    fs::path clip = media / "clip.webm";
    ASSERT_TRUE(fixtures::make_picture(media / "p.png", "testsrc=size=64x64"));
    // ffmpeg reads its standard input for key commands unless told not to; -nostdin and the
    // redirect keep it off the test's own.
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:duration=1 -c:v libvpx '" +
                      clip.string() + "' </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (const fs::path& p : {media / "p.png", clip}) {
        auto out = imported(p, true);
        ASSERT_EQ(out.status, ImportStatus::Imported);
        std::string id = std::to_string(*out.image_id);
        // Both kinds go in without perceptual hash or thumbnail, but the row and its event come at
        // once.
        EXPECT_EQ(count("SELECT perceptual_hash IS NULL FROM images WHERE id = " + id), 1);
        EXPECT_FALSE(fs::exists(thumbnail(hash_of(*out.image_id))));
        EXPECT_EQ(events().size(), 1u);
    }
    // A picture's size is still known after a fast import, while a video's dimensions and duration
    // stay NULL.
    EXPECT_EQ(count("SELECT width FROM images WHERE original_filename = 'p.png'"), 64);
    EXPECT_EQ(count("SELECT width IS NULL AND duration IS NULL FROM images WHERE original_filename = 'clip.webm'"), 1);
    EXPECT_EQ(image_count(), 2);
}

TEST_F(ImporterTest, PathsThatAreNoFileAnswerAnOutcome) {
    fs::create_directory(media / "folder.png");
    // The link itself exists but its target does not, and the importer is expected to answer for
    // the target.
    fs::create_symlink(media / "gone.png", media / "dangling.png");
    // Content that starts as no picture or video does: not recorded, whatever its name says.
    fixtures::write_file(media / "short.png", "abc");
    fixtures::write_file(media / "empty.mp4", "");
    fixtures::write_file(media / "notes.jpg", "This is a shopping list, not a photograph.\n");
    struct Case {
        fs::path path;
        std::string_view message;
    };
    for (const auto& c : std::vector<Case>{{media / "missing.png", import_messages::kFileNotFound},
                                           {media / "dangling.png", import_messages::kFileNotFound},
                                           {media / "folder.png", import_messages::kNotAFile},
                                           {media / "short.png", import_messages::kNotMedia},
                                           {media / "empty.mp4", import_messages::kNotMedia},
                                           {media / "notes.jpg", import_messages::kNotMedia}}) {
        // These are outcomes with a message, not failures, so imported() must find a value for
        // them. None carries an image id.
        auto out = imported(c.path);
        EXPECT_EQ(out.status, ImportStatus::Error) << c.path;
        EXPECT_EQ(out.message, std::string(c.message));
        EXPECT_EQ(out.directory_id, directory_id);
        EXPECT_FALSE(out.image_id);
    }
    // Not even a reference may be written for a refused path.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 0);
}

TEST_F(ImporterTest, SameContentUnderTwoPathsIsOneImageWithTwoFiles) {
    fs::path a = picture("a.png");
    fs::create_directory(media / "sub");
    fs::path b = media / "sub" / "b.png";
    fs::copy_file(a, b);
    auto first = imported(a);
    // Empties the event queue, so the check below speaks of the second import alone.
    events();
    auto second = imported(b);
    EXPECT_EQ(second.status, ImportStatus::Duplicate);
    EXPECT_EQ(second.message, std::string(import_messages::kDuplicateAdded));
    // The second path joins the image found by its content: one image row, two reference rows, no
    // new event and no change in the count.
    EXPECT_EQ(second.image_id, first.image_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(*first.image_id)), 2);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(image_count(), 1);
}

TEST_F(ImporterTest, ReimportOfAnUnchangedFileWritesNothing) {
    fs::path p = picture("a.jpg");
    auto first = imported(p);
    events();
    // SQLite changes data_version on a connection when another connection commits to the same
    // database. Values compare only within one connection, so both reads go through dir_db().
    auto before = dir_db().query_int64("PRAGMA data_version");
    // Seeing the same time again after the second import shows that the thumbnail was not made
    // anew.
    auto thumb_time = fs::last_write_time(thumbnail(hash_of(*first.image_id)));

    auto again = imported(p);
    EXPECT_EQ(again.status, ImportStatus::Duplicate);
    EXPECT_EQ(again.message, std::string(import_messages::kAlreadyImported));
    EXPECT_EQ(again.image_id, first.image_id);
    EXPECT_EQ(dir_db().query_int64("PRAGMA data_version"), before);  // no other connection wrote
    EXPECT_EQ(fs::last_write_time(thumbnail(hash_of(*first.image_id))), thumb_time);
    EXPECT_TRUE(events().empty());

    // A touched file with the same content keeps its image and records the new time.
    set_modified(p, 1'700'000'000, 250'000'000);
    // Only the time differs now. 1,700,000,000 s is 22:13:20 on 14 November 2023, and the
    // 250,000,000 ns become .250.
    auto touched = imported(p);
    EXPECT_EQ(touched.message, std::string(import_messages::kAlreadyImported));
    EXPECT_EQ(text("SELECT file_modified_at FROM images"), "2023-11-14T22:13:20.250+00:00");
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
}

// A library written before kept whole seconds in SQLite's form. Once its database is migrated,
// a rescan of a file that did not change finds it unchanged and writes nothing, though the file's
// own time has a fraction the old text never held; the readers take the old form as well.
TEST_F(ImporterTest, AnUnchangedFileOfAMigratedLibraryIsStillUnchanged) {
    fs::path p = picture("a.jpg");
    // The nine digits are all significant, so the row first holds a fraction that the old form
    // below cannot express.
    set_modified(p, 1'700'000'000, 123'456'789);
    auto first = imported(p);
    EXPECT_EQ(text("SELECT file_modified_at FROM images"), "2023-11-14T22:13:20.123456789+00:00");
    // Puts the row into the old form. created_at gets a time of its own, so a rewrite that mixed
    // up the columns would show in the final comparison.
    exec(
        "UPDATE images SET created_at = '2023-11-15 08:00:00', file_created_at = '2023-11-14 22:13:20', "
        "file_modified_at = '2023-11-14 22:13:20'");
    events();

    // The first round imports against the old text, the second against the rewritten one. In both
    // the row says 22:13:20 while the file says 22:13:20.123456789, and that must count as
    // unchanged.
    for (bool migrated : {false, true}) {
        SCOPED_TRACE(migrated ? "migrated" : "old form");
        if (migrated) {
            ASSERT_TRUE(db::rewrite_image_times(dir_db()));
        }
        // Read after the rewrite, so the comparison below shows what the import did and not what
        // the migration did.
        const std::string stored = text("SELECT file_modified_at FROM images");
        auto before = dir_db().query_int64("PRAGMA data_version");
        auto again = imported(p);
        EXPECT_EQ(again.status, ImportStatus::Duplicate);
        EXPECT_EQ(again.message, std::string(import_messages::kAlreadyImported));
        EXPECT_EQ(again.image_id, first.image_id);
        EXPECT_EQ(dir_db().query_int64("PRAGMA data_version"), before);
        EXPECT_EQ(text("SELECT file_modified_at FROM images"), stored);
        EXPECT_TRUE(events().empty());
    }
    // The rewrite changes the form and not the moment: no fraction is made up, and the file's own
    // is not filled in by the two imports.
    EXPECT_EQ(text("SELECT created_at || ' ' || file_created_at || ' ' || file_modified_at FROM images"),
              "2023-11-15T08:00:00+00:00 2023-11-14T22:13:20+00:00 2023-11-14T22:13:20+00:00");

    // A later second is a change: the content is read again and the new time stored in full.
    set_modified(p, 1'700'000'001, 5);
    // One second and five nanoseconds past the round time; the 5 ns need all nine digits,
    // .000000005.
    auto touched = imported(p);
    EXPECT_EQ(touched.message, std::string(import_messages::kAlreadyImported));
    EXPECT_EQ(text("SELECT file_modified_at FROM images"), "2023-11-14T22:13:21.000000005+00:00");
}

// The only reference of an image changes content: the image takes the new content and keeps
// what the user gave it.
TEST_F(ImporterTest, ChangedContentUpdatesTheImageInPlace) {
    fs::path p = picture("a.png", "testsrc=size=640x480");
    auto first = imported(p);
    std::string id = std::to_string(*first.image_id);
    // Kept now because the row is updated in place, after which the old hash can no longer be read
    // from it.
    std::string old_hash = hash_of(*first.image_id);
    // Rating, favourite mark and tag stand for what a user added. An import that deleted the row
    // and inserted a new one would lose them.
    exec("UPDATE images SET rating = 'r', is_favorite = 1 WHERE id = " + id);
    exec("INSERT INTO image_tags (image_id, tag_id, confidence, is_manual) VALUES (" + id + ", 7, 0.9, 1)");
    std::string created = text("SELECT created_at FROM images WHERE id = " + id);
    events();

    // Overwrites the same path with a picture of another size and content, while it is still the
    // image's only reference.
    ASSERT_TRUE(fixtures::make_picture(p, "mandelbrot=size=300x200"));
    auto changed = imported(p);
    ASSERT_EQ(changed.status, ImportStatus::Imported);
    EXPECT_EQ(changed.image_id, first.image_id);
    EXPECT_EQ(changed.message, std::string(import_messages::kContentUpdated));
    // Looked up under the first id, so this also shows that the existing row took the new hash.
    std::string new_hash = hash_of(*first.image_id);
    EXPECT_EQ(new_hash, *fast_file_hash(p));
    EXPECT_EQ(changed.filename, new_hash + ".png");
    EXPECT_EQ(count("SELECT width FROM images WHERE id = " + id), 300);
    EXPECT_EQ(count("SELECT file_size FROM images WHERE id = " + id), static_cast<std::int64_t>(fs::file_size(p)));
    EXPECT_EQ(text("SELECT rating FROM images WHERE id = " + id), "r");
    EXPECT_EQ(count("SELECT is_favorite FROM images WHERE id = " + id), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags WHERE image_id = " + id), 1);
    EXPECT_EQ(text("SELECT created_at FROM images WHERE id = " + id), created);
    // No image uses the old hash any more, so its thumbnail has to go.
    EXPECT_FALSE(fs::exists(thumbnail(old_hash)));
    EXPECT_TRUE(read_image_dimensions(thumbnail(new_hash)));
    EXPECT_EQ(image_count(), 1);

    auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, "image_updated");
    // Compared as a whole object: an extra or missing key in the event fails as well.
    EXPECT_EQ(sent[0].data, (nlohmann::json{{"directory_id", directory_id},
                                            {"image_id", *first.image_id},
                                            {"thumbnail_ready", true}}));
}

TEST_F(ImporterTest, ChangedContentOfOneOfTwoReferencesMakesANewImage) {
    fs::path a = picture("a.png");
    fs::path b = media / "b.png";
    fs::copy_file(a, b);
    auto first = imported(a);
    imported(b);
    // The tag belongs to the first image. It must neither be lost nor be copied when b.png leaves
    // that image.
    exec("INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(*first.image_id) + ", 3)");

    ASSERT_TRUE(fixtures::make_picture(b, "mandelbrot=size=300x200"));
    auto changed = imported(b);
    ASSERT_EQ(changed.status, ImportStatus::Imported);
    // a.png still refers to the first image, so that one cannot take b.png's new content.
    EXPECT_NE(changed.image_id, first.image_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(*first.image_id)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_tags"), 1);
    // The first image still needs its thumbnail, unlike the case of a single reference.
    EXPECT_TRUE(fs::exists(thumbnail(hash_of(*first.image_id))));
    EXPECT_EQ(image_count(), 2);

    // Its content becoming that of the other image drops its own image: one image is left.
    fs::copy_file(a, b, fs::copy_options::overwrite_existing);
    // b.png's own image had no other reference. Once the content equals a.png's again, the
    // reference moves to the first image and the empty one is dropped, taking the count from 2
    // back to 1.
    auto merged = imported(b);
    EXPECT_EQ(merged.status, ImportStatus::Duplicate);
    EXPECT_EQ(merged.image_id, first.image_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(image_count(), 1);
}

// Two files of one size with equal first and last 64 KiB share a content hash; the whole-file
// comparison tells them apart, and the second becomes an image of its own under the hash of its
// whole content, which its copies then join. The first keeps its key.
TEST_F(ImporterTest, AContentHashCollisionGetsItsOwnImageUnderItsWholeContentKey) {
    // The PNG signature gets the file past the check of its first bytes; the rest is filler that
    // no decoder can read, and the import must still succeed.
    std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(300 * 1024, 'x');
    fs::path a = media / "a.png", b = media / "b.png";
    fixtures::write_file(a, bytes);
    // The files are 307208 bytes long. Offset 153600 lies past the first 65536 bytes and before
    // the last block, which starts at 241672, so the fast hash does not see the change.
    bytes[150 * 1024] = 'y';
    fixtures::write_file(b, bytes);
    ASSERT_EQ(*fast_file_hash(a), *fast_file_hash(b));

    auto first = imported(a);
    ASSERT_EQ(first.status, ImportStatus::Imported);
    // Capturing starts after the first import, so the single warning expected below must come from
    // the second.
    mirrowdale::testing::LogCapture logs;
    auto second = imported(b);
    EXPECT_EQ(second.status, ImportStatus::Imported);
    ASSERT_TRUE(second.image_id);
    EXPECT_NE(second.image_id, first.image_id);
    EXPECT_EQ(hash_of(*first.image_id), *fast_file_hash(a)) << "the stored image keeps its key";
    EXPECT_EQ(hash_of(*second.image_id), *full_file_hash(b));
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(image_count(), 2);
    auto warned = logs.tagged("[Importer] Content hash collision");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, util::log::Level::Warn);

    // True copies of either join their own image; the second import of a known file changes nothing.
    fs::path c = media / "c.png", d = media / "d.png";
    fs::copy_file(a, c);
    fs::copy_file(b, d);
    // c.png has the shared hash and equals a.png. d.png has it too but differs from a.png, so it
    // has to be found under the hash of its whole content.
    auto of_a = imported(c), of_b = imported(d);
    EXPECT_EQ(of_a.status, ImportStatus::Duplicate);
    EXPECT_EQ(of_a.image_id, first.image_id);
    EXPECT_EQ(of_b.status, ImportStatus::Duplicate);
    EXPECT_EQ(of_b.image_id, second.image_id);
    // Importing b.png once more must lead to its own image again, although its fast hash still
    // belongs to the first.
    EXPECT_EQ(imported(b).image_id, second.image_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    // a and c on one image, b and d on the other.
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 4);
}

// The same pair in two directories: the second directory's file is told apart from the first's by
// its whole content, whether it comes alone or in a batch, while a true copy of the first there
// shares its key (and so its thumbnail). The first keeps its key.
TEST_F(ImporterTest, AContentHashCollisionAcrossDirectoriesGetsItsOwnWholeContentKey) {
    std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(300 * 1024, 'x');
    fs::path a = media / "a.png";
    fixtures::write_file(a, bytes);
    // Outside the fixture's own directory, so that it can be registered as a second one.
    const fs::path other = tmp / "other";
    fs::create_directories(other);
    fs::path copy = other / "copy.png", b = other / "b.png", b_alone = other / "b-alone.png";
    fs::copy_file(a, copy);
    bytes[150 * 1024] = 'y';
    fixtures::write_file(b, bytes);
    // A third variant at the same unsampled offset: x, y and z give three contents under one fast
    // hash.
    bytes[150 * 1024] = 'z';
    fixtures::write_file(b_alone, bytes);
    const auto hash = *fast_file_hash(a);
    ASSERT_EQ(*fast_file_hash(b), hash);
    ASSERT_EQ(*fast_file_hash(b_alone), hash);
    auto first = imported(a);
    ASSERT_EQ(first.status, ImportStatus::Imported);

    std::int64_t second_directory = 0;
    {
        // The row id has to be read from the connection that made the insert. The braces end the
        // use of that connection before the imports begin.
        auto conn = library->pool.get();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(
            conn->get().exec("INSERT INTO watch_directories (path, name) VALUES ('" + other.string() + "', 'other')"));
        second_directory = conn->get().last_insert_rowid();
    }
    ImportContext context{bus};
    // Imported while the second directory has no image yet, so the collision can only be noticed
    // by looking at the first directory.
    auto alone = import_file(context, *library, b_alone.string(), second_directory, false);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(alone->status, ImportStatus::Imported);
    // One colliding file and one true copy in a single batch: the first needs a key of its own,
    // the second must share the stored one.
    const std::vector<std::string> batch = {b.string(), copy.string()};
    auto answers = import_files(context, *library, batch, second_directory, false);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) ASSERT_TRUE(answer) << answer.error();

    // The fixture's query helpers read the first directory's database. The second has its own
    // file, named by its id, which is opened here directly.
    auto keys =
        db::Connection::open(library->directory_dbs.directories_folder() / fmt::format("{}.db", second_directory));
    ASSERT_TRUE(keys);
    // Finds the key through the reference row of the given path. A failed query gives "none",
    // which matches no digest.
    auto key_of = [&](const fs::path& path) {
        return keys
            ->query_text(
                "SELECT i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id "
                "WHERE f.original_path = '" +
                path.string() + "'")
            .value_or("none");
    };
    EXPECT_EQ(key_of(b), *full_file_hash(b));
    EXPECT_EQ(key_of(b_alone), *full_file_hash(b_alone));
    EXPECT_EQ(key_of(copy), hash) << "a true copy shares the key";
    EXPECT_EQ(hash_of(*first.image_id), hash) << "the stored image keeps its key";
    // b-alone.png, b.png and copy.png are three contents and so three images in this directory.
    EXPECT_EQ(keys->query_int64("SELECT COUNT(*) FROM images").value_or(-1), 3);
}

// The references of an image that cannot be read are no grounds to trust a shared content hash:
// the file must not join an image whose bytes it was never compared with.
TEST_F(ImporterTest, ReferencesThatFailWhileReadRefuseTheImport) {
    std::string bytes = "\x89PNG\r\n\x1a\n" + std::string(300 * 1024, 'x');
    fs::path a = media / "a.png", b = media / "b.png";
    fixtures::write_file(a, bytes);
    bytes[150 * 1024] = 'y';
    fixtures::write_file(b, bytes);
    ASSERT_EQ(imported(a).status, ImportStatus::Imported);
    // Only one file is imported so far, so the query gives the id of its single reference row.
    // From here a read that reaches this row ends in the malformed JSON error.
    fail_reading_file_row(count("SELECT id FROM image_files"));

    // Uses import and not imported, because here a failure is the expected answer.
    auto out = import(b);
    ASSERT_FALSE(out) << "answered " << import_status_text(out->status);
    EXPECT_EQ(out.error(), "Database error: malformed JSON");
    // The one reference left is that of a.png; b.png was neither joined to its image nor recorded
    // by itself.
    EXPECT_EQ(count("SELECT COUNT(*) FROM stored_files"), 1);
}

// A changed file whose image's references cannot be counted changes nothing: neither its image
// nor its reference goes on a guess.
TEST_F(ImporterTest, AReferenceCountThatFailsWhileReadLeavesTheChangedFileAsItWas) {
    fs::path a = picture("a.png");
    fs::path c = picture("c.png", "mandelbrot=size=300x200");
    auto first = imported(a);
    imported(c);
    // The failing row belongs to c.png, not to the file that is imported again below, so a.png's
    // own row can still be read.
    fail_reading_file_row(count("SELECT id FROM image_files WHERE original_path = '" + c.string() + "'"));
    ASSERT_TRUE(fixtures::make_picture(a, "smptebars=size=320x240"));

    auto out = import(a);
    ASSERT_FALSE(out) << "answered " << import_status_text(out->status);
    EXPECT_EQ(out.error(), "Database error: malformed JSON");
    // The old reference must still point to the old image: it is neither moved nor deleted before
    // the failure is answered.
    EXPECT_EQ(count("SELECT image_id FROM stored_files WHERE original_path = '" + a.string() + "'"), *first.image_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 2);
    EXPECT_EQ(image_count(), 2);
}

// A failing write half-way leaves the database as it was: the image row goes with its reference.
TEST_F(ImporterTest, AFailedReferenceInsertLeavesNoImageBehind) {
    fs::path a = picture("a.png");
    // RAISE(ABORT) undoes the refused statement only; what the transaction wrote before stays
    // pending. The image row is gone afterwards only if the importer rolls back.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON image_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto out = import(a);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().find("Database error: refused"), std::string::npos) << out.error();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 0);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(image_count(), 0);

    // The same for a changed file: its old reference and image stay.
    exec("DROP TRIGGER refuse");
    fs::path b = media / "b.png";
    fs::copy_file(a, b);
    // With the trigger dropped both files join one image, which gives the changed file an old
    // reference that can be lost.
    auto first = imported(a);
    imported(b);
    exec("CREATE TRIGGER refuse BEFORE INSERT ON image_files BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(fixtures::make_picture(b, "mandelbrot=size=300x200"));
    // Its new content calls for a new image and a new reference row, and the trigger refuses that
    // row.
    ASSERT_FALSE(import(b));
    // Both references are back on the first image, b.png's among them, and no second image is
    // left.
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE image_id = " + std::to_string(*first.image_id)), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
}

TEST_F(ImporterTest, ConcurrentImportsOfOneContentMakeOneImage) {
    fs::path a = picture("a.png");
    std::vector<fs::path> paths;
    // Only the six copies are imported, not a.png itself, hence six references at the end.
    for (int i = 0; i < 6; ++i) {
        paths.push_back(media / ("copy" + std::to_string(i) + ".png"));
        fs::copy_file(a, paths.back());
    }
    // Sized before the threads start, so that they write to separate elements and nothing is
    // reallocated under them.
    std::vector<ImportOutcome> outs(paths.size());
    {
        // The end of this scope joins the threads; only then is outs complete to read. The index
        // is captured by value because the loop goes on changing it.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < paths.size(); ++i) threads.emplace_back([&, i] { outs[i] = imported(paths[i]); });
    }
    int imports = 0;
    for (const auto& out : outs) imports += out.status == ImportStatus::Imported;
    // Whichever thread comes first makes the image, and the other five must find it. A lookup and
    // an insert that were not tied together could give two.
    EXPECT_EQ(imports, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files"), 6);
    EXPECT_EQ(image_count(), 1);
}

TEST_F(ImporterTest, BusyWritesAreRetried) {
    // A database of its own, so that the held lock touches nothing else in the library.
    fs::path file = library->directory_dbs.directories_folder() / "busy.db";
    auto holder = db::Connection::open(file);
    auto writer = db::Connection::open(file);
    ASSERT_TRUE(holder && writer);
    ASSERT_TRUE(holder->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x INTEGER)"));
    // BEGIN IMMEDIATE takes the write lock at once, and WAL allows one writer at a time, so the
    // second connection's insert finds the database busy.
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    // Lets go after about 150 ms, so the writer's first attempt meets the lock and a later one can
    // succeed.
    std::jthread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        (void)holder->exec("COMMIT");
    });
    mirrowdale::testing::LogCapture logs;
    auto done = with_busy_retry(*writer, "test write", [&] { return writer->exec("INSERT INTO t VALUES (2)"); });
    // Joined before the count, so the holder's commit is complete and its connection no longer in
    // use by the thread.
    release.join();
    EXPECT_TRUE(done) << done.error();
    auto warned = logs.tagged("Database busy during test write, retrying in 100ms (attempt 1/3)");
    EXPECT_EQ(warned.size(), 1u);
    // The holder's row and the writer's: the retried insert went in exactly once.
    EXPECT_EQ(writer->query_int64("SELECT COUNT(*) FROM t").value_or(0), 2);

    // Other failures are answered at once.
    logs.clear();
    // A missing table is no busy error. Trying again would not help, so no retry may be logged.
    EXPECT_FALSE(with_busy_retry(*writer, "bad", [&] { return writer->exec("INSERT INTO missing VALUES (1)"); }));
    EXPECT_EQ(logs.tagged("Database busy").size(), 0u);
}

// A batch imports as one import per file would, with its writes in one transaction: a file whose
// writes fail loses only itself, and a commit that fails rolls the whole batch back and announces
// nothing.
TEST_F(ImporterTest, ABatchImportsEachFileAndAnnouncesOnlyAfterItsCommit) {
    // The last argument asks for fast imports, so the files need only begin like a JPEG.
    auto batch = [&](std::vector<std::string> names) {
        std::vector<std::string> paths;
        for (const auto& name : names) paths.push_back((media / name).string());
        return import_files(ImportContext{bus}, *library, paths, directory_id, true);
    };
    // JPEG's mark, then bytes no decoder needs here (fast imports make no thumbnail).
    const std::string mark = "\xff\xd8\xff";
    // The content holds the file's own name, so these seven get different hashes; copy.jpg below
    // repeats the bytes of a.jpg on purpose.
    for (std::string name : {"a.jpg", "b.jpg", "c.jpg", "bad.jpg", "d.jpg", "e.jpg", "poison.jpg"})
        mirrowdale::testing::write_file(media / name, mark + "bytes of " + name);
    mirrowdale::testing::write_file(media / "copy.jpg", mark + "bytes of a.jpg");

    // Answers come in the order of the paths. copy.jpg has to find the image of a.jpg, which was
    // inserted earlier in the same batch and is not committed yet. missing.jpg answers with an
    // outcome and does not disturb the others.
    auto first = batch({"a.jpg", "b.jpg", "copy.jpg", "missing.jpg"});
    ASSERT_EQ(first.size(), 4u);
    ASSERT_TRUE(first[0] && first[1] && first[2] && first[3]);
    EXPECT_EQ(first[0]->status, ImportStatus::Imported);
    EXPECT_EQ(first[1]->status, ImportStatus::Imported);
    EXPECT_EQ(first[2]->message, std::string(import_messages::kDuplicateAdded));
    EXPECT_EQ(first[2]->image_id, first[0]->image_id);
    EXPECT_EQ(first[3]->message, std::string(import_messages::kFileNotFound));
    auto sent = events();
    // Two new images make two events, in the order of the files; the added duplicate and the
    // missing file send none.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, "image_added");
    EXPECT_EQ(sent[0].data["image_id"], *first[0]->image_id);
    EXPECT_EQ(sent[1].data["image_id"], *first[1]->image_id);
    EXPECT_EQ(sent[1].data["thumbnail"],
              fmt::format("/api/images/{}/thumbnail?directory_id={}", *first[1]->image_id, directory_id));
    EXPECT_EQ(image_count(), 2);

    // Refuses the image row of one named file, so the failure falls in the middle of the next
    // batch.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON images WHEN NEW.original_filename = 'bad.jpg' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // c.jpg was written before the failure and d.jpg comes after it. Both must be kept, so the
    // writes of bad.jpg have to be undone on their own and not with the whole transaction.
    auto second = batch({"c.jpg", "bad.jpg", "d.jpg"});
    ASSERT_TRUE(second[0] && second[2]);
    EXPECT_EQ(second[0]->status, ImportStatus::Imported);
    EXPECT_EQ(second[2]->status, ImportStatus::Imported);
    ASSERT_FALSE(second[1]);
    EXPECT_EQ(second[1].error(), "Database error: refused");
    EXPECT_EQ(events().size(), 2u);
    // Two images from the first batch and two from this one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 4);
    EXPECT_EQ(image_count(), 4);

    // A row that breaks a deferred rule only fails at the commit.
    exec(
        "CREATE TABLE parent (id INTEGER PRIMARY KEY); "
        "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED); "
        "CREATE TRIGGER poison AFTER INSERT ON images WHEN NEW.original_filename = 'poison.jpg' "
        "BEGIN INSERT INTO child VALUES (7); END");
    // The trigger adds a child row that points to parent 7, which does not exist. A deferred
    // foreign key is checked at the commit, so both files look written until then, and both must
    // answer with the commit's error.
    auto third = batch({"e.jpg", "poison.jpg"});
    for (const auto& answer : third) {
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("FOREIGN KEY constraint failed"), std::string::npos) << answer.error();
    }
    // An event sent before the commit would announce an image that the rollback has removed.
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 4);
    // e.jpg had nothing wrong with it, yet its reference goes with the rest of the batch.
    EXPECT_EQ(count("SELECT COUNT(*) FROM image_files WHERE original_path LIKE '%e.jpg'"), 0);
    // The recorded count must not run ahead of the commit either: it stays at 4.
    EXPECT_EQ(image_count(), 4);
}

TEST(ImportOutcomeJson, WritesEveryKeyInOrder) {
    // In order these are status, image id 4, directory id 2, no filename and the message. The
    // missing filename must be written as null, not left out, and the keys come out in
    // alphabetical order.
    ImportOutcome out{ImportStatus::Duplicate, 4, 2, std::nullopt, "Path already imported"};
    EXPECT_EQ(util::to_compact(import_outcome_json(out)),
              R"({"directory_id":2,"filename":null,"image_id":4,"message":"Path already imported","status":"duplicate"})");
}

TEST(FileTimeText, UsesTheImageTimeForm) {
    using namespace std::chrono;
    EXPECT_EQ(file_time_text(util::SystemTime(seconds(1'700'000'000) + milliseconds(250))),
              "2023-11-14T22:13:20.250+00:00");
    // A time before 1970, here five seconds before it, gives no text at all.
    EXPECT_FALSE(file_time_text(util::SystemTime(seconds(-5))));
}

}  // namespace
}  // namespace mirrowdale::services
