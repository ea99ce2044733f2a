// Adjusting an image file through the real server: the file, its row and its thumbnail after an
// adjustment in every writable format, byte for byte what the pixel rule and the thumbnail rule
// make of the picture; a thumbnail another image holds already; refusals that change nothing; two
// adjustments of one image at once; a failure injected at each step; the start-up sweep after a
// process died in the middle of an adjustment; and the scans that remove what adjustments killed
// before they were journalled left in a watched folder.

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "routes/directories/import_support.hpp"
#include "routes/images/editing/editing.hpp"
#include "routes/images/editing/editing_fixture.hpp"
#include "services/editing/adjust_journal.hpp"
#include "services/editing/pixels.hpp"
#include "services/import/content_hash.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/thumbnails.hpp"
#include "support/files.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::testing {
namespace {

namespace fs = std::filesystem;

void editing_fault(std::string step) {
    if (step.empty()) return routes::images::editing::set_adjustment_fault_hook(nullptr);
    routes::images::editing::set_adjustment_fault_hook([step](std::string_view at) { return at == step; });
}

class AdjustRoute : public EditingRoute {
protected:
    HttpReply adjust(std::int64_t image, nlohmann::json body) {
        return send_json(server.port(), "POST", fmt::format("/api/images/{}/adjust{}", image, location()), body);
    }
};

TEST_F(AdjustRoute, EachFormatKeepsItsFormatAndTheRowAndThumbnailFollow) {
    struct Case {
        const char* name;
        std::string_view signature;
        std::string_view extension;
    };
    const Case cases[] = {{"a.JPG", "\xff\xd8\xff", "jpg"},
                          {"b.png", "\x89PNG", "png"},
                          {"c.webp", "RIFF", "webp"},
                          {"d.tiff", "II*", "tiff"}};
    for (const auto& c : cases) {
        auto image = import_picture(c.name);
        auto old_hash = lib.hash_of(dir, image);
        ASSERT_TRUE(fs::exists(lib.thumbnail(old_hash))) << c.name;
        auto reply = adjust(image, {{"brightness", 20}, {"contrast", -10}, {"expected_file_hash", old_hash}});
        ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
        auto answer = reply_json(reply);
        auto new_hash = answer["file_hash"].get<std::string>();
        EXPECT_TRUE(answer["adjusted"].get<bool>());
        EXPECT_NE(new_hash, old_hash);
        EXPECT_EQ(answer["width"], 64);
        EXPECT_EQ(answer["height"], 48);
        EXPECT_EQ(answer["filename"], fmt::format("{}.{}", new_hash.substr(0, 16), c.extension));
        EXPECT_EQ(answer["thumbnail_url"],
                  fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}", image, dir,
                              lib.library().uuid, new_hash));

        auto path = path_of(image);
        EXPECT_EQ(fs::path(path).filename(), c.name) << "the path stays";
        EXPECT_EQ(*services::fast_file_hash(path), new_hash);
        EXPECT_TRUE(read_file(path).starts_with(c.signature)) << c.name;
        EXPECT_TRUE(services::decode_image_file(path)) << c.name;
        EXPECT_EQ(lib.hash_of(dir, image), new_hash);
        EXPECT_EQ(lib.integer(dir, fmt::format("SELECT file_size FROM images WHERE id = {}", image)),
                  static_cast<std::int64_t>(fs::file_size(path)));
        EXPECT_TRUE(fs::exists(lib.thumbnail(new_hash)));
        EXPECT_FALSE(fs::exists(lib.thumbnail(old_hash))) << "no other image holds the old content";
        EXPECT_EQ(hidden_files(fs::path(path).parent_path()), std::vector<std::string>{}) << c.name;
        EXPECT_TRUE(fs::is_empty(services::editing::adjustment_journal_folder(lib.library())));
    }
}

// The route's file and thumbnail against the rule worked out apart: the picture decoded whole to
// RGBA, adjusted with the dither hashed one way (the portable one), written, and its thumbnail
// made with the library's rule from those pixels. A lossless file also gives the thumbnail the
// import makes from the file itself; a JPEG cannot, since its decoded pixels are not the ones
// encoded, so the thumbnail always comes from the adjusted pixels.
TEST_F(AdjustRoute, TheFileAndThumbnailAreTheRulesOnThePicture) {
    struct Case {
        const char* name;
        std::string source;
        services::editing::ImageFormat format;
        bool lossless;
    };
    const Case cases[] = {
        {"photo.jpg", "testsrc2=size=1200x900", services::editing::ImageFormat::Jpeg, false},
        {"clear.png", "testsrc=size=640x480,format=rgba,colorchannelmixer=aa=0.4", services::editing::ImageFormat::Png,
         true},
    };
    const services::editing::Adjustments adjustments{25, -30, 40};
    for (const auto& c : cases) {
        auto image = import_picture(c.name, c.source);
        auto path = path_of(image);
        auto decoded = services::decode_image_file(path);
        ASSERT_TRUE(decoded) << decoded.error();
        auto pixels = services::editing::to_rgba8(*decoded);
        ASSERT_TRUE(pixels) << pixels.error();
        services::editing::apply_adjustment_pixels(*pixels, adjustments, services::editing::DitherHashing::Portable);
        const auto expected_file = lib.media() / "expected";
        ASSERT_TRUE(services::editing::save_image_in_format(*pixels, expected_file, c.format));
        auto picture = services::editing::to_picture(*pixels);
        ASSERT_TRUE(picture);
        const auto expected_thumbnail = lib.media() / "expected.webp";
        ASSERT_TRUE(services::save_thumbnail(*picture, expected_thumbnail, services::kImportThumbnailSize));

        auto reply = adjust(image, {{"brightness", adjustments.brightness},
                                    {"contrast", adjustments.contrast},
                                    {"gamma", adjustments.gamma},
                                    {"expected_file_hash", lib.hash_of(dir, image)}});
        ASSERT_EQ(reply.status, 200u) << c.name << ": " << reply.body;
        auto new_hash = reply_json(reply)["file_hash"].get<std::string>();
        EXPECT_TRUE(read_file(path) == read_file(expected_file)) << c.name;
        const auto thumbnail = read_file(lib.thumbnail(new_hash));
        EXPECT_TRUE(thumbnail == read_file(expected_thumbnail)) << c.name;
        if (c.lossless) {
            ASSERT_TRUE(services::generate_image_thumbnail(path, expected_thumbnail, services::kImportThumbnailSize));
            EXPECT_TRUE(thumbnail == read_file(expected_thumbnail)) << c.name << ": the import's thumbnail of the file";
        }
    }
}

// The adjusted content is one another image of the library holds already: its thumbnail stays as
// it is, the one made for this adjustment goes, and the old content's goes once no image has it.
TEST_F(AdjustRoute, AThumbnailTheLibraryHoldsAlreadyIsKept) {
    auto other = lib.add_directory("other");
    const std::string source = "testsrc=size=320x240";
    auto first = import_picture("a.png", source);
    make_picture(lib.folder("other") / "a.png", source);
    auto second = lib.import(lib.folder("other") / "a.png", other);
    const auto old_hash = lib.hash_of(dir, first);
    ASSERT_EQ(lib.hash_of(other, second), old_hash);
    const nlohmann::json body{{"gamma", 30}, {"expected_file_hash", old_hash}};

    auto reply = adjust(first, body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto new_hash = reply_json(reply)["file_hash"].get<std::string>();
    const auto thumbnail = lib.thumbnail(new_hash);
    const auto made = read_file(thumbnail);
    ASSERT_FALSE(made.empty());
    EXPECT_TRUE(fs::exists(lib.thumbnail(old_hash))) << "the other image still holds the old content";
    auto modified = fs::last_write_time(thumbnail);

    reply = send_json(server.port(), "POST",
                      fmt::format("/api/images/{}/adjust?library_id=primary&directory_id={}", second, other), body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply_json(reply)["file_hash"], new_hash);
    EXPECT_TRUE(read_file(thumbnail) == made);
    EXPECT_EQ(fs::last_write_time(thumbnail), modified) << "the thumbnail in place is not written again";
    EXPECT_FALSE(fs::exists(lib.thumbnail(old_hash)));
    EXPECT_EQ(hidden_files(lib.library().root / "thumbnails"), std::vector<std::string>{});
    EXPECT_EQ(hidden_files(lib.folder("other")), std::vector<std::string>{});
}

TEST_F(AdjustRoute, RefusalsChangeNothing) {
    auto image = import_picture("a.png");
    auto gif = import_picture("g.gif");
    auto hash = lib.hash_of(dir, image);
    auto bytes = read_file(path_of(image));
    auto upper = hash;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::int64_t image;
        nlohmann::json body;
        unsigned status;
        std::string detail;
    };
    const Case cases[] = {
        {image,
         {{"brightness", 201}, {"contrast", 200}, {"expected_file_hash", hash}},
         400,
         "Brightness must be between -200 and +200"},
        {image, {{"contrast", -101}, {"expected_file_hash", hash}}, 400, "Contrast must be between -100 and +100"},
        {image, {{"gamma", 101}, {"expected_file_hash", hash}}, 400, "Gamma must be between -100 and +100"},
        {image,
         {{"brightness", 10}, {"expected_file_hash", upper}},
         400,
         "Image changed since the adjustment operation started"},
        {gif, {{"brightness", 10}, {"expected_file_hash", lib.hash_of(dir, gif)}}, 400, "Cannot adjust .gif files"},
        {image, {{"expected_file_hash", hash}}, 200, ""},
        {image, {{"brightness", 10}}, 422, ""},
        {image, {{"brightness", "10"}, {"expected_file_hash", hash}}, 422, ""},
        {999,
         {{"brightness", 10}, {"expected_file_hash", hash}},
         404,
         fmt::format("Image 999 not found in library '{}' directory {}", lib.library().uuid, dir)},
    };
    for (const auto& c : cases) {
        auto reply = adjust(c.image, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.dump() << ": " << reply.body;
        if (!c.detail.empty()) {
            EXPECT_EQ(detail_of(reply), c.detail) << c.body.dump();
        }
    }
    auto none = reply_json(adjust(image, {{"brightness", 0}, {"expected_file_hash", hash}}));
    EXPECT_EQ(none, (nlohmann::json{{"adjusted", false}, {"message", "No adjustments needed"}}));
    EXPECT_TRUE(read_file(path_of(image)) == bytes);
    EXPECT_EQ(lib.hash_of(dir, image), hash);
}

// The check for a twin in the directory that cannot be read is a database error: the adjustment
// is not written on the strength of it.
TEST_F(AdjustRoute, ADuplicateCheckThatCannotBeReadWritesNothing) {
    auto image = import_picture("a.png");
    auto other = import_picture("b.png");
    auto hash = lib.hash_of(dir, image);
    auto bytes = read_file(path_of(image));
    fail_reading(lib.dir_db(dir), "images", "file_hash", fmt::format("id = {}", other));
    auto reply = adjust(image, {{"brightness", 10}, {"expected_file_hash", hash}});
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(detail_of(reply), "Database error: malformed JSON");
    EXPECT_TRUE(read_file(path_of(image)) == bytes);
    EXPECT_EQ(lib.hash_of(dir, image), hash);
}

TEST_F(AdjustRoute, TwoFilesOfOneImageAreAmbiguousAndALinkIsNotFollowed) {
    auto image = import_picture("a.png");
    auto second = lib.folder("photos") / "copy.png";
    fs::copy_file(path_of(image), second);
    lib.exec(dir, fmt::format("INSERT INTO image_files (image_id, original_path, file_exists) VALUES ({}, '{}', 1)",
                              image, second.string()));
    auto hash = lib.hash_of(dir, image);
    auto reply = adjust(image, {{"brightness", 10}, {"expected_file_hash", hash}});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(detail_of(reply), "Image adjustment is ambiguous because multiple existing file paths share this image");

    auto linked = import_picture("b.png");
    auto target = lib.folder("photos") / "real.png";
    fs::rename(path_of(linked), target);
    fs::create_symlink(target, path_of(linked));
    reply = adjust(linked, {{"brightness", 10}, {"expected_file_hash", lib.hash_of(dir, linked)}});
    EXPECT_EQ(detail_of(reply), "Image adjustments do not follow symbolic links");
}

TEST_F(AdjustRoute, OfTwoAdjustmentsAtOnceExactlyOneWins) {
    auto image = import_picture("a.png", "testsrc=size=640x480");
    auto hash = lib.hash_of(dir, image);
    HttpReply replies[2];
    std::thread a([&] { replies[0] = adjust(image, {{"brightness", 30}, {"expected_file_hash", hash}}); });
    std::thread b([&] { replies[1] = adjust(image, {{"gamma", -40}, {"expected_file_hash", hash}}); });
    a.join();
    b.join();
    int won = replies[0].status == 200 ? 0 : 1;
    ASSERT_EQ(replies[won].status, 200u) << replies[0].body << " / " << replies[1].body;
    EXPECT_EQ(replies[1 - won].status, 400u) << replies[1 - won].body;
    auto winner = reply_json(replies[won])["file_hash"].get<std::string>();
    EXPECT_EQ(lib.hash_of(dir, image), winner);
    EXPECT_EQ(*services::fast_file_hash(path_of(image)), winner);
    EXPECT_EQ(hidden_files(lib.folder("photos")), std::vector<std::string>{});
}

TEST_F(AdjustRoute, AFailureAtAnyStepLeavesTheOriginalFileAndRow) {
    auto image = import_picture("a.png");
    auto hash = lib.hash_of(dir, image);
    auto path = path_of(image);
    auto bytes = read_file(path);
    for (std::string step : {"decode", "save", "update", "thumbnail", "backup", "publish", "commit"}) {
        editing_fault(step);
        auto reply = adjust(image, {{"brightness", 40}, {"expected_file_hash", hash}});
        EXPECT_EQ(reply.status, 500u) << step << ": " << reply.body;
        EXPECT_TRUE(read_file(path) == bytes) << step;
        EXPECT_EQ(lib.hash_of(dir, image), hash) << step;
        EXPECT_EQ(hidden_files(lib.folder("photos")), std::vector<std::string>{}) << step;
        EXPECT_TRUE(fs::exists(lib.thumbnail(hash))) << step;
    }
    editing_fault("");
    EXPECT_EQ(adjust(image, {{"brightness", 40}, {"expected_file_hash", hash}}).status, 200u);
}

// The process dies at each step of an adjustment: what the disk held at that moment is put back
// after the failed request has tidied up (the database holds what a dead process left, its open
// transaction gone), and the start-up sweep then leaves no hidden file in the user's folder or in
// the thumbnails folder, and the image as it was.
TEST_F(AdjustRoute, AProcessKilledAtAnyStepLeavesNoHiddenFileAfterTheStartUpSweep) {
    auto image = import_picture("a.png");
    auto hash = lib.hash_of(dir, image);
    auto path = fs::path(path_of(image));
    auto bytes = read_file(path);
    const auto journal = services::editing::adjustment_journal_folder(lib.library());
    const auto thumbnails = lib.library().root / "thumbnails";
    using Disk = std::map<fs::path, std::string>;
    // The user's folder, the journal and the thumbnails' hidden files.
    auto take = [&](bool remove) {
        Disk disk;
        std::error_code ec;
        for (const auto& folder : {lib.folder("photos"), journal, thumbnails})
            for (const auto& entry : fs::directory_iterator(folder, ec)) {
                if (!entry.is_regular_file()) continue;
                const bool hidden = entry.path().filename().string().starts_with(".");
                if (folder == thumbnails && !hidden) continue;
                disk[entry.path()] = read_file(entry.path());
                if (remove && (hidden || folder == journal)) fs::remove(entry.path());
            }
        return disk;
    };
    for (std::string step : {"save", "update", "thumbnail", "backup", "publish", "commit"}) {
        Disk at_death;
        routes::images::editing::set_adjustment_fault_hook([&](std::string_view at) {
            if (at != step) return false;
            at_death = take(false);
            return true;
        });
        EXPECT_EQ(adjust(image, {{"brightness", 40}, {"expected_file_hash", hash}}).status, 500u) << step;
        editing_fault("");
        (void)take(true);
        for (const auto& [file, content] : at_death) write_file(file, content);

        services::editing::sweep_interrupted_adjustments(lib.library());
        EXPECT_EQ(hidden_files(lib.folder("photos")), std::vector<std::string>{}) << step;
        EXPECT_EQ(hidden_files(thumbnails), std::vector<std::string>{}) << step;
        EXPECT_TRUE(!fs::exists(journal) || fs::is_empty(journal)) << step;
        EXPECT_TRUE(read_file(path) == bytes) << step;
        EXPECT_EQ(lib.hash_of(dir, image), hash) << step;
    }
}

// The files and record an adjustment leaves when its process dies after the swap and before the
// commit: the new content at the path, the old one in the backup, the row still saying old.
TEST_F(AdjustRoute, TheStartUpSweepUndoesAnAdjustmentCutShortBeforeItsCommit) {
    auto image = import_picture("a.png");
    auto old_hash = lib.hash_of(dir, image);
    auto path = fs::path(path_of(image));
    auto original = read_file(path);
    auto backup = path.parent_path() / ".mirrowdale-backup-1-2.mirrowdale-backup";
    fs::copy_file(path, backup);
    make_picture(path, "testsrc=size=64x48:rate=1:duration=1,negate");  // the "new" content
    auto new_hash = *services::fast_file_hash(path);
    services::editing::AdjustmentIntent intent{
        dir, image, path, backup, path.parent_path() / ".mirrowdale-adjust-1-1.x", {}, old_hash, new_hash};
    ASSERT_TRUE(services::editing::record_adjustment_intent(lib.library(), intent));

    auto summary = services::editing::sweep_interrupted_adjustments(lib.library());
    EXPECT_EQ(summary.records, 1);
    EXPECT_EQ(summary.restored, 1);
    EXPECT_TRUE(read_file(path) == original);
    EXPECT_EQ(lib.hash_of(dir, image), old_hash);
    EXPECT_EQ(hidden_files(path.parent_path()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(services::editing::adjustment_journal_folder(lib.library())));

    // Without a sound backup the row is re-hashed to describe the file that stands there.
    make_picture(path, "testsrc=size=64x48:rate=1:duration=1,negate");
    ASSERT_TRUE(services::editing::record_adjustment_intent(lib.library(), intent));
    summary = services::editing::sweep_interrupted_adjustments(lib.library());
    EXPECT_EQ(summary.rehashed, 1);
    EXPECT_EQ(lib.hash_of(dir, image), new_hash);

    // A record of an adjustment cut short before its swap only loses its hidden files.
    fs::copy_file(path, backup);
    std::string kept = read_file(path);
    intent.old_hash = *services::fast_file_hash(backup);
    ASSERT_TRUE(services::editing::record_adjustment_intent(lib.library(), intent));
    services::editing::sweep_interrupted_adjustments(lib.library());
    EXPECT_TRUE(read_file(path) == kept);
    EXPECT_EQ(hidden_files(path.parent_path()), std::vector<std::string>{});

    // So does a backup that the end of the process cut short while it was being written.
    write_file(backup, kept.substr(0, kept.size() / 2));
    ASSERT_TRUE(services::editing::record_adjustment_intent(lib.library(), intent));
    services::editing::sweep_interrupted_adjustments(lib.library());
    EXPECT_TRUE(read_file(path) == kept);
    EXPECT_EQ(hidden_files(path.parent_path()), std::vector<std::string>{});
}

// Hidden files of adjustments killed before adjustments were journalled, left in a watched folder
// by processes long gone: the scans of the folder remove those no adjustment will finish, and
// leave the program's own, those the journal names, backups and every other name alone.
TEST(AdjustLeftovers, ScansRemoveTheTemporariesNoAdjustmentWillFinish) {
    TempDir media("mirrowdale-leftover-media"), data("mirrowdale-leftover-data");
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ASSERT_GT(ended, 0);
    ::waitpid(ended, nullptr, 0);
    const auto temporary = [](pid_t pid, int n) {
        return fmt::format(".mirrowdale-adjust-{}-{}.mirrowdale-adjusting", pid, n);
    };
    const auto folder = media.path(), sub = media.path() / "2024";
    // Left by an ended process, in the folder and below it, and by a live one that is not the
    // program (this test).
    const std::vector<fs::path> left_over{folder / temporary(ended, 1), sub / temporary(ended, 2),
                                          folder / temporary(::getpid(), 3)};
    const std::vector<fs::path> others{folder / fmt::format(".mirrowdale-backup-{}-1.mirrowdale-backup", ended),
                                       folder / "notes.mirrowdale-adjusting",
                                       folder / fmt::format(".mirrowdale-adjust-{}-x.mirrowdale-adjusting", ended)};
    for (const auto& path : left_over) write_file(path, "half a picture");
    for (const auto& path : others) write_file(path, "the user's");
    ASSERT_TRUE(routes::directories::ffmpeg("-f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1", folder / "a.png"));

    ServerProcess server(data.path());
    const auto library_db = data.path() / "library.db";
    const auto scans_done = [&](int scans) {
        return routes::directories::eventually([&] {
            return routes::directories::query_int(library_db,
                                                  "SELECT COUNT(*) FROM task_queue WHERE task_type = "
                                                  "'scan_directory' AND status = 'completed'") == scans;
        });
    };
    ASSERT_EQ(routes::directories::add_directory(server.port(), folder).status, 200u);
    ASSERT_TRUE(scans_done(1)) << server.output();
    for (const auto& path : left_over) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : others) EXPECT_EQ(read_file(path), "the user's") << path;
    EXPECT_EQ(routes::directories::query_int(data.path() / "directories" / "1.db", "SELECT COUNT(*) FROM images"), 1);

    // The program's own temporary and one its journal names as in flight stay through a scan.
    const auto own = folder / temporary(server.pid(), 4), journaled = folder / temporary(ended, 5);
    write_file(own, "being written");
    write_file(journaled, "being written");
    write_file(data.path() / "adjustments_in_progress" / "1-1.json",
               nlohmann::json{{"directory_id", 1},
                              {"image_id", 1},
                              {"image_path", (folder / "a.png").string()},
                              {"backup_path", (folder / ".mirrowdale-backup-1-1.mirrowdale-backup").string()},
                              {"temp_path", journaled.string()},
                              {"old_hash", "0"},
                              {"new_hash", ""}}
                   .dump());
    ASSERT_EQ(send_json(server.port(), "POST", "/api/directories/1/scan", nlohmann::json::object()).status, 200u);
    ASSERT_TRUE(scans_done(2)) << server.output();
    EXPECT_TRUE(fs::exists(own));
    EXPECT_TRUE(fs::exists(journaled));
}

}  // namespace
}  // namespace mirrowdale::testing
