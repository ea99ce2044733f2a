/*
 * Runs the directory watcher on folders in a temporary tree and checks what reaches the library's
 * database, the task queue and the log. Tests change files through shell commands or open
 * descriptors and then wait for the outcome, since events are handled on another thread. To show
 * that something did not happen, they pause, or wait for a later file that proves the watcher got
 * that far. The list of watches is shared with the watcher and is read under its mutex, while the
 * hub's descriptor count shows how many folders are really being watched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "services/watch/arrivals.hpp"
#include "services/watch/directory_watcher.hpp"
#include "services/watch/watch_events.hpp"
#include "services/watch/watch_refresh.hpp"
#include "services/watcher_fixture.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using fixtures::eventually;
using fixtures::quoted;
using fixtures::sample_picture;
using fixtures::sh;

// Gives each test a recorded media folder with one subfolder but starts no watch. A test first
// arranges what must already be there and then calls watch().
class DirectoryWatcherTest : public fixtures::WatcherFixture {
protected:
    void SetUp() override {
        // The base goes first, because the temporary folder and the primary library are used right
        // after it.
        WatcherFixture::SetUp();
        media = tmp / "media";
        fs::create_directories(media / "sub");
        id = add_directory(primary(), media);
    }

    void watch(bool recursive = true) {
        auto watched = watch_directory(*watcher, id, media.string(), recursive, primary());
        ASSERT_TRUE(watched) << watched.error();
    }

    // The raw bytes let a test write a picture in two parts and later compare the recorded size
    // with the whole.
    static std::string read_sample(int sample) {
        std::ifstream in(sample_picture(sample), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // cp creates the target under its final name and fills it there, so the watcher sees a
    // creation, writes and a close, not a rename.
    void copy_in(int sample, const fs::path& to) { sh("cp " + quoted(sample_picture(sample)) + " " + quoted(to)); }

    std::int64_t files(const fs::path& path) { return files_at(primary(), id, path); }
    // Counts images apart from the file records that point to them, since one can be right while
    // the other is not.
    std::int64_t images() { return dir_int(primary(), id, "SELECT COUNT(*) FROM images"); }

    fs::path media;
    std::int64_t id = 0;
};

TEST_F(DirectoryWatcherTest, CopiedFileIsImportedOnceWithOneCompletionTask) {
    watch();
    copy_in(1, media / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    // One copy raises several events, yet a single import line is expected.
    EXPECT_TRUE(eventually([&] { return logs.count("[Watcher] Imported: a.png") == 1; }));

    copy_in(2, media / "sub" / "b.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "sub" / "b.png"));
    EXPECT_EQ(images(), 2);

    // Both new images share the directory's one pending completion task.
    auto completions = queue.of_type("complete_directory_imports");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].priority, 200);
    // The library's uuid goes along because a directory id is unique only within its own library.
    EXPECT_EQ(completions[0].payload, (nlohmann::json{{"directory_id", id}, {"library_id", primary()->uuid}}));
}

TEST_F(DirectoryWatcherTest, FileRenamedWhileItsWriterIsAtWorkWaitsForTheWriter) {
    watch();
    const auto bytes = read_sample(3);
    // A writer renames the file it is still writing and goes on.
    int fd = ::open((media / "incoming.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Only the first 40 bytes go in, so an import at this point would record a truncated picture.
    ASSERT_EQ(::write(fd, bytes.data(), 40), 40);
    // The pause gives the watcher time to take up the file under its first name, so the rename
    // meets a wait already begun.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Renaming does not disturb the open descriptor: later writes go to the same file, now called
    // a.png.
    fs::rename(media / "incoming.png", media / "a.png");
    // Many settle and recheck times later, the file is still not recorded.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(files(media / "a.png"), 0);
    ASSERT_EQ(::write(fd, bytes.data() + 40, bytes.size() - 40), static_cast<ssize_t>(bytes.size() - 40));
    ::close(fd);
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    // The full size shows the record was made after the last write; a half-way import would have
    // stored 40.
    EXPECT_EQ(dir_int(primary(), id, "SELECT file_size FROM images"), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(images(), 1);
}

// A download written whole under a name the library does not take, then renamed to its own: the
// rename ends the writer's work, and the file is imported at once (its wait is armed from the
// watcher's own thread, which must not start it inline under the arrivals' lock).
TEST_F(DirectoryWatcherTest, DownloadRenamedToItsNameIsImported) {
    watch();
    const auto bytes = read_sample(4);
    {
        // The block closes the stream, so the writer is done before the rename and no write or
        // close is ever reported under the name a.png.
        std::ofstream out(media / "a.png.part", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Lets the events of the .part file be dealt with before the rename comes as one of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    fs::rename(media / "a.png.part", media / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    EXPECT_EQ(dir_int(primary(), id, "SELECT file_size FROM images"), static_cast<std::int64_t>(bytes.size()));
    // A second one after it: the watcher still answers.
    {
        std::ofstream out(media / "b.png.part", std::ios::binary);
        const auto other = read_sample(5);
        out.write(reinterpret_cast<const char*>(other.data()), static_cast<std::streamsize>(other.size()));
    }
    // There is no pause this time, so the rename may be read together with the events of the .part
    // file.
    fs::rename(media / "b.png.part", media / "b.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "b.png"));
    EXPECT_EQ(images(), 2);
}

// A camera folder copied or moved in while a file in it is still being written: the file was
// there when the folder appeared, so the watch saw no creation, and its writer pauses for longer
// than the settle time.
TEST_F(DirectoryWatcherTest, FileFoundInAFolderThatAppearsWaitsForItsWriter) {
    watch();
    const auto bytes = read_sample(5);
    // The folder starts beside the watched one, so nothing that happens in it before the move is
    // reported.
    const auto card = tmp / "DCIM";
    fs::create_directories(card);
    int fd = ::open((card / "a.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), 40), 40);
    // Moving the folder reports the folder alone. The picture in it has to be found by looking
    // inside, and the open descriptor still writes to it.
    fs::rename(card, media / "DCIM");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(files(media / "DCIM" / "a.png"), 0) << "imported half-way while its writer paused";
    ASSERT_EQ(::write(fd, bytes.data() + 40, bytes.size() - 40), static_cast<ssize_t>(bytes.size() - 40));
    ::close(fd);
    ASSERT_TRUE(wait_for_file(primary(), id, media / "DCIM" / "a.png"));
    // More than 40 bytes in the record means the import waited for the second write and the close.
    EXPECT_EQ(dir_int(primary(), id, "SELECT file_size FROM images"), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(images(), 1);
    // The import is logged just after its record is written.
    EXPECT_TRUE(eventually([&] { return logs.count("[Watcher] Imported: a.png") == 1; }));
}

// A writer that never closes its file: after the give-up time the file is let go, never imported
// half-way, and the close that comes at last takes it in.
class GivingUp : public DirectoryWatcherTest {
protected:
    // Shortens the wait so that the test can reach its end. Tests that hold a file open for 400 or
    // 500 ms would run past this limit too, so the setting has a fixture of its own.
    void adjust(WatcherContext& context) override { context.timings.give_up = std::chrono::milliseconds(300); }
};

TEST_F(GivingUp, AFileNeverClosedIsLetGoAndItsLateCloseTakesItIn) {
    watch();
    const auto bytes = read_sample(6);
    int fd = ::open((media / "slow.png").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), 40), 40);
    // Looks for the fixed front part of the message in every line collected so far, leaving open
    // what follows "after".
    const auto let_go = [&] {
        for (const auto& line : logs.lines())
            if (line.message.find("slow.png is still being written after") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(eventually(let_go));
    // Nothing may still be waiting once the message is out. The import further down must therefore
    // be set off by the late close, not by a timer left running.
    EXPECT_EQ(context->arrivals->waiting(), 0u);
    EXPECT_EQ(files(media / "slow.png"), 0);
    // The descriptor was never closed, so the writer can simply go on; the watcher giving up does
    // not affect it.
    ASSERT_EQ(::write(fd, bytes.data() + 40, bytes.size() - 40), static_cast<ssize_t>(bytes.size() - 40));
    ::close(fd);
    ASSERT_TRUE(wait_for_file(primary(), id, media / "slow.png"));
    EXPECT_EQ(dir_int(primary(), id, "SELECT file_size FROM images"), static_cast<std::int64_t>(bytes.size()));
}

TEST_F(DirectoryWatcherTest, RemovedFileLosesItsRecordAndImage) {
    watch();
    copy_in(1, media / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    sh("rm " + quoted(media / "a.png"));
    // The last argument is the number of records to wait for, here none.
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png", 0));
    // The image may go a moment after its file record, so it gets a wait of its own.
    EXPECT_TRUE(eventually([&] { return images() == 0; }));
}

TEST_F(DirectoryWatcherTest, RenameInsideTheTreeKeepsTagsFavouriteAndRating) {
    watch();
    copy_in(1, media / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    // The id is kept to prove that the same row survives. Deleting and importing again could
    // restore the picture but not the tags, favourite mark and rating set next.
    std::int64_t image = dir_int(primary(), id, "SELECT image_id FROM image_files");
    dir_exec(primary(), id,
             "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(image) + ", 7), (" +
                 std::to_string(image) + ", 9); UPDATE images SET is_favorite = 1, rating = 'r'");

    // Within one file system mv is a rename, reported as a departure and an arrival that have to
    // be joined into one move.
    sh("mv " + quoted(media / "a.png") + " " + quoted(media / "sub" / "renamed.png"));
    ASSERT_TRUE(wait_for_file(primary(), id, media / "sub" / "renamed.png"));
    EXPECT_EQ(files(media / "a.png"), 0);

    // A folder renamed with the file in it carries the record along as well.
    sh("mv " + quoted(media / "sub") + " " + quoted(media / "moved"));
    ASSERT_TRUE(wait_for_file(primary(), id, media / "moved" / "renamed.png"));

    EXPECT_EQ(images(), 1);
    EXPECT_EQ(dir_int(primary(), id, "SELECT id FROM images"), image);
    EXPECT_EQ(dir_int(primary(), id, "SELECT COUNT(*) FROM image_tags WHERE image_id = " + std::to_string(image)), 2);
    EXPECT_EQ(dir_int(primary(), id, "SELECT is_favorite FROM images"), 1);
    EXPECT_EQ(dir_text(primary(), id, "SELECT rating FROM images"), "r");
    // The import source follows the file to the folder it now lies in.
    EXPECT_EQ(dir_text(primary(), id, "SELECT import_source FROM images"), (media / "moved").string());
    EXPECT_TRUE(eventually([&] { return logs.count("[Watcher] Moved: ") >= 1; }));
}

// The target name already has a record with its own image. After the move the image of a.png must
// own the name b.png, and the image it replaced must be gone.
TEST_F(DirectoryWatcherTest, RenameOverARecordedFileKeepsTheMovedImage) {
    watch();
    copy_in(1, media / "a.png");
    copy_in(2, media / "b.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    ASSERT_TRUE(wait_for_file(primary(), id, media / "b.png"));
    // The image is looked up by the end of its path, before the move, so that it can be recognised
    // under the other name.
    std::int64_t kept = dir_int(primary(), id, "SELECT image_id FROM image_files WHERE original_path LIKE '%/a.png'");
    dir_exec(primary(), id, "INSERT INTO image_tags (image_id, tag_id) VALUES (" + std::to_string(kept) + ", 3)");

    sh("mv " + quoted(media / "a.png") + " " + quoted(media / "b.png"));
    // Both conditions are awaited together, because either may come true before the other: the old
    // path losing its record and the overwritten image going.
    ASSERT_TRUE(eventually([&] { return files(media / "a.png") == 0 && images() == 1; }));
    EXPECT_EQ(dir_int(primary(), id, "SELECT image_id FROM image_files WHERE original_path LIKE '%/b.png'"), kept);
    EXPECT_EQ(dir_int(primary(), id, "SELECT COUNT(*) FROM image_tags"), 1);
}

TEST_F(DirectoryWatcherTest, MovesAcrossTheTreeBoundaryRemoveAndImport) {
    fs::create_directories(tmp / "outside");
    watch();
    copy_in(1, media / "a.png");
    copy_in(2, tmp / "outside" / "c.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));

    // The target is not watched, so only the departure is seen. With no arrival to join it to, it
    // counts as a removal.
    sh("mv " + quoted(media / "a.png") + " " + quoted(tmp / "outside" / "a.png"));
    // The reverse case: an arrival without a departure, which is a new file to import.
    sh("mv " + quoted(tmp / "outside" / "c.png") + " " + quoted(media / "c.png"));
    EXPECT_TRUE(wait_for_file(primary(), id, media / "a.png", 0));
    EXPECT_TRUE(wait_for_file(primary(), id, media / "c.png"));

    // A folder moved in brings the files that were already in it.
    fs::create_directories(tmp / "outside" / "album");
    // The picture is in the album before the move, so no event names it and the folder has to be
    // searched when it arrives.
    copy_in(3, tmp / "outside" / "album" / "d.png");
    sh("mv " + quoted(tmp / "outside" / "album") + " " + quoted(media / "album"));
    EXPECT_TRUE(wait_for_file(primary(), id, media / "album" / "d.png"));
}

TEST_F(DirectoryWatcherTest, DumpsterFoldersAndUnsupportedFilesAreLeftOut) {
    // Made before the watch begins, so the exclusion must hold for a folder met at the start and
    // not just for a new one.
    fs::create_directories(media / "dumpster");
    watch();
    copy_in(1, media / "dumpster" / "x.png");
    sh("echo text > " + quoted(media / "notes.txt"));
    // Copied last, so that its record shows the watcher had already reached the two files before
    // it.
    copy_in(2, media / "kept.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "kept.png"));
    EXPECT_EQ(files(media / "dumpster" / "x.png"), 0);
    // Counting all records covers notes.txt and any other path that should not be there.
    EXPECT_EQ(dir_int(primary(), id, "SELECT COUNT(*) FROM image_files"), 1);

    // Thrown into the dumpster: the record goes and nothing new comes in.
    sh("mv " + quoted(media / "kept.png") + " " + quoted(media / "dumpster" / "kept.png"));
    // Seen from the library the move is a removal: the file still exists, but under a path that is
    // left out.
    EXPECT_TRUE(eventually([&] { return images() == 0; }));
}

TEST_F(DirectoryWatcherTest, FlatWatchTakesOnlyTheRootsOwnFiles) {
    // The subfolder exists when the watch begins and still must not be watched. The file in it is
    // copied first, so the arrival of top.png gives the zero below its meaning.
    watch(false);
    copy_in(1, media / "sub" / "deep.png");
    copy_in(2, media / "top.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "top.png"));
    EXPECT_EQ(files(media / "sub" / "deep.png"), 0);
}

// Folders made after the watch began are watched; a link that leads out of the root is not
// followed, so nothing outside the watched folder comes in through it.
TEST_F(DirectoryWatcherTest, FoldersThatAppearLaterAreWatchedAndLinksOutOfTheRootAreNot) {
    fs::create_directories(tmp / "elsewhere");
    fs::create_symlink(tmp / "elsewhere", media / "link");
    fs::create_directory_symlink(media, media / "sub" / "loop");  // must not trap the walk
    watch();
    copy_in(1, tmp / "elsewhere" / "linked.png");

    fs::create_directories(media / "new");
    // Media, sub and new make three. Waiting for the third means the copy below happens in a
    // folder already under watch, instead of being found when the folder is searched.
    ASSERT_TRUE(eventually([&] { return watcher->hub()->descriptor_count() >= 3; }));
    copy_in(2, media / "new" / "later.png");
    EXPECT_TRUE(wait_for_file(primary(), id, media / "new" / "later.png"));
    EXPECT_EQ(files(media / "link" / "linked.png"), 0);
    // One record in the whole library: linked.png came in neither through the link nor under its
    // real path.
    EXPECT_EQ(dir_int(primary(), id, "SELECT COUNT(*) FROM image_files"), 1);
}

// A link that leads out of the watched folder ("/proc/self/root", "/", a drive elsewhere) adds no
// watch at all, when the watch begins or when a folder holding one moves in; a link to a folder
// inside is followed as before, and each folder costs one watch.
TEST_F(DirectoryWatcherTest, LinksOutOfTheFolderAddNoWatches) {
    // Thirty folders with one inside each, plus their parent, would add 61 watches if a link to
    // them were followed, far too many to miss in the counts below.
    for (int i = 0; i < 30; ++i) fs::create_directories(tmp / "outside" / std::to_string(i) / "deeper");
    fs::create_directory_symlink(tmp / "outside", media / "out_link");
    fs::create_directories(media / "inner" / "kept");
    // This link stays inside the root, but its target is already watched under its own path, so it
    // adds nothing to the count.
    fs::create_directory_symlink(media / "inner", media / "sub" / "in_link");
    watch();
    EXPECT_EQ(watcher->hub()->descriptor_count(), 4u);  // media, sub, inner, kept

    fs::create_directories(tmp / "later" / "x");
    fs::create_directory_symlink(tmp / "outside", tmp / "later" / "x" / "link");
    sh("mv " + quoted(tmp / "later") + " " + quoted(media / "later"));
    // The folder that moved in and its subfolder add two to the four. At least six is awaited
    // here, which alone would also accept a followed link.
    ASSERT_TRUE(eventually([&] { return watcher->hub()->descriptor_count() >= 6; }));
    copy_in(1, media / "later" / "x" / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "later" / "x" / "a.png"));
    // The exact count comes after the import, when the new folders have been searched, and so
    // rules out watches gained through the link.
    EXPECT_EQ(watcher->hub()->descriptor_count(), 6u);
}

// An operation of the program claims the paths it moves; the watcher leaves their records to it,
// also for the events it reads only after the claim's release began.
TEST_F(DirectoryWatcherTest, AClaimedPathIsLeftToTheOperationThatMovesIt) {
    watch();
    copy_in(1, media / "a.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    {
        auto claim = watcher->claim_paths();
        // Each place the file passes through is claimed before the first move: its old path, the
        // dumpster and the final path outside the tree.
        claim.add(media / "a.png");
        claim.add(media / "dumpster" / "a.png");
        claim.add(tmp / "away.png");
        sh("mkdir " + quoted(media / "dumpster") + " && mv " + quoted(media / "a.png") + " " +
           quoted(media / "dumpster" / "a.png"));
        sh("mv " + quoted(media / "dumpster" / "a.png") + " " + quoted(tmp / "away.png"));
        EXPECT_TRUE(context->claims->is_claimed((media / "a.png").string()));
    }
    // The claim is released at the end of the block, and no path may stay claimed after it.
    EXPECT_TRUE(context->claims->empty());
    // The watcher has caught up when a later file is in; the claimed record was not touched.
    copy_in(2, media / "b.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "b.png"));
    // The file itself is now away.png, yet its record still names a.png. The claiming operation is
    // expected to update it, and this test leaves that out to show that the watcher did not.
    EXPECT_EQ(files(media / "a.png"), 1);
    EXPECT_EQ(images(), 2);
    // Paths no claim holds are the watcher's as before.
    sh("mv " + quoted(media / "b.png") + " " + quoted(media / "sub" / "b.png"));
    EXPECT_TRUE(wait_for_file(primary(), id, media / "sub" / "b.png"));
    EXPECT_TRUE(watcher->hub()->sync(std::chrono::seconds(5)));
}

TEST_F(DirectoryWatcherTest, DisappearingRootDeletesNothing) {
    watch();
    copy_in(1, media / "a.png");
    copy_in(2, media / "sub" / "b.png");
    ASSERT_TRUE(wait_for_file(primary(), id, media / "a.png"));
    ASSERT_TRUE(wait_for_file(primary(), id, media / "sub" / "b.png"));

    // As good as an unmounted drive: the files are gone from the watched path all at once.
    sh("mv " + quoted(media) + " " + quoted(tmp / "unplugged"));
    // One line for the whole folder, not one for each missing file.
    ASSERT_TRUE(eventually([&] { return logs.count("[Watcher] Watched directory " + std::to_string(id)) == 1; }));
    EXPECT_EQ(logs.tagged("[Watcher] Watched directory ")[0].level, util::log::Level::Warn);
    EXPECT_EQ(dir_int(primary(), id, "SELECT COUNT(*) FROM image_files"), 2);
    EXPECT_EQ(images(), 2);
    // The list is shared with the watcher's threads, so the mutex is held until the test body
    // ends.
    std::lock_guard lock(watcher->watches()->mutex);
    // This test has a single watch, so the first entry is the right one. It stays in the list, but
    // its watcher has stopped.
    EXPECT_FALSE(watcher->watches()->entries.begin()->second.watcher->alive());
}

// Calls the check directly, with no watch running. A missing path counts as gone only while the
// root is still a directory on the device it was on at the start.
TEST_F(DirectoryWatcherTest, RemovalCheckDropsOnlyWhatIsReallyGone) {
    copy_in(1, media / "present.png");
    sh("echo x > " + quoted(media / "plain"));
    struct stat st {};
    ASSERT_EQ(::stat(media.c_str(), &st), 0);
    WatchHandlerState state;
    state.root = media.string();
    // Remembers the root's device, as the check needs it to notice that another file system has
    // taken the root's place.
    state.root_device = static_cast<std::uint64_t>(st.st_dev);

    struct Case {
        const char* name;
        std::string path;
        // Alters the state for one case; a null function leaves it as prepared above.
        std::function<void(WatchHandlerState&)> change;
        RemovalCheck want;
    };
    // A path below a plain file fails with "not a directory" instead of "not found" and still
    // counts as gone. The last case asks about that same path but makes the plain file the root,
    // and the answer becomes RootAway: the state of the root outweighs that of the path.
    const Case cases[] = {
        {"gone", (media / "gone.png").string(), nullptr, RemovalCheck::Gone},
        {"still there", (media / "present.png").string(), nullptr, RemovalCheck::StillThere},
        {"below a file", (media / "plain" / "x.png").string(), nullptr, RemovalCheck::Gone},
        {"root on another device", (media / "gone.png").string(),
         [](WatchHandlerState& s) { s.root_device += 1; }, RemovalCheck::RootAway},
        {"root missing", (tmp / "nowhere" / "x.png").string(),
         [&](WatchHandlerState& s) { s.root = (tmp / "nowhere").string(); }, RemovalCheck::RootAway},
        {"root is a file now", (media / "plain" / "x.png").string(),
         [&](WatchHandlerState& s) { s.root = (media / "plain").string(); }, RemovalCheck::RootAway},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so a changed root or device does not carry over to the
        // next.
        WatchHandlerState s = state;
        if (c.change) c.change(s);
        EXPECT_EQ(check_removal(s, c.path), c.want) << c.name;
    }
}

TEST_F(DirectoryWatcherTest, TwoLibrariesWithTheSameDirectoryIdStayApart) {
    auto second = mount_library("second");
    fs::create_directories(tmp / "other");
    std::int64_t other_id = add_directory(second, tmp / "other");
    ASSERT_EQ(other_id, id);  // each library numbers its directories itself

    watch();
    ASSERT_TRUE(watch_directory(*watcher, other_id, (tmp / "other").string(), true, second));
    {
        std::lock_guard lock(watcher->watches()->mutex);
        // Two entries although the directory ids are equal, since the key also holds the library's
        // uuid.
        EXPECT_EQ(watcher->watches()->entries.size(), 2u);
    }
    copy_in(1, tmp / "other" / "x.png");
    ASSERT_TRUE(wait_for_file(second, other_id, tmp / "other" / "x.png"));
    // Asks the primary library, which must not have received the file under the shared id.
    EXPECT_EQ(files(tmp / "other" / "x.png"), 0);

    // Ends the primary's watch only. If the key were the id alone, the second library's watch
    // could end with it and y.png would never come in.
    unwatch_directory(*watcher->watches(), WatchKey{primary()->uuid, id});
    copy_in(2, tmp / "other" / "y.png");
    EXPECT_TRUE(wait_for_file(second, other_id, tmp / "other" / "y.png"));
}

// Linux shows each open descriptor as a link in this folder, and one that belongs to inotify reads
// "anon_inode:inotify".
int inotify_instances() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can be closed between listing and reading. The error code then gives an
        // empty path, which does not match, instead of an exception.
        if (fs::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

TEST_F(DirectoryWatcherTest, ManyDirectoriesShareOneInotifyInstance) {
    // Taken before any folder is added, so whatever the fixture has already opened is part of the
    // baseline.
    int before = inotify_instances();
    for (int i = 0; i < 140; ++i) {
        auto folder = tmp / "many" / std::to_string(i);
        fs::create_directories(folder);
        auto dir_id = add_directory(primary(), folder, false);
        ASSERT_TRUE(watch_directory(*watcher, dir_id, folder.string(), false, primary())) << i;
    }
    EXPECT_EQ(inotify_instances(), before);
    // Each flat watch costs one descriptor. The fixture's media folder is not among them, because
    // this test never calls watch().
    EXPECT_EQ(watcher->hub()->descriptor_count(), 140u);
    {
        std::lock_guard lock(watcher->watches()->mutex);
        // Dropping the entries must give their descriptors back at once: the count below is read
        // without waiting.
        watcher->watches()->entries.clear();
    }
    EXPECT_EQ(watcher->hub()->descriptor_count(), 0u);
}

TEST_F(DirectoryWatcherTest, StartJobWatchesEnabledDirectoriesAndQueuesTheirScans) {
    fs::create_directories(tmp / "off");
    // The last argument switches this directory off, so the start job must pass it over.
    add_directory(primary(), tmp / "off", true, false);
    auto missing = add_directory(primary(), tmp / "missing");
    // This one names a parent folder, which accounts for the one parent registered below. Neither
    // it nor the missing directory exists on disk.
    add_directory(primary(), tmp / "kid", true, true, (tmp / "parent").string());
    // Two images, one of them a favourite, give the counts of 2 and 1 expected at the end.
    dir_exec(primary(), id,
             "INSERT INTO images (filename, file_hash, is_favorite) VALUES ('a', 'h1', 1), ('b', 'h2', 0);"
             "INSERT INTO image_files (image_id, original_path) SELECT id, filename FROM images");

    start_directory_watchers(watcher);

    // The three are media, missing and kid; the disabled one is not counted.
    EXPECT_EQ(logs.count("[Watcher] Starting watches for 3 directories"), 1u);
    auto failed = logs.tagged("[Watcher] Failed to watch directory " + std::to_string(missing));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("Directory does not exist: " + (tmp / "missing").string()), std::string::npos);
    EXPECT_EQ(logs.count("[Watcher] Registering 1 parent directories for polling"), 1u);

    auto scans = queue.of_type("scan_directory");
    ASSERT_EQ(scans.size(), 1u);  // the missing folders get none
    EXPECT_EQ(scans[0].priority, 300);
    EXPECT_EQ(scans[0].payload, (nlohmann::json{{"clean_deleted", true},
                                                {"directory_id", id},
                                                {"directory_path", media.string()},
                                                {"fast_import", true},
                                                {"library_id", primary()->uuid},
                                                {"recursive", true}}));
    // The counts may be written after the start returns, so the first is awaited. The second is
    // then read directly and must be there by that time.
    EXPECT_TRUE(eventually([&] {
        return main_int(primary(), "SELECT image_count FROM watch_directories WHERE id = " + std::to_string(id)) == 2;
    }));
    EXPECT_EQ(main_int(primary(), "SELECT favorited_count FROM watch_directories WHERE id = " + std::to_string(id)), 1);

    // A second start finds its scan pending and queues none.
    queue_startup_reconciliation(*context, WatchTarget{media.string(), id, true, primary()});
    EXPECT_EQ(queue.of_type("scan_directory").size(), 1u);
}

TEST_F(DirectoryWatcherTest, ServiceIsPublishedOnce) {
    // An empty slot of the test's own, so the first call has to publish a service and the second
    // has to find it.
    WatcherSlot slot;
    start_directory_watcher_service(context, slot);
    auto first = slot.get();
    ASSERT_NE(first, nullptr);
    start_directory_watcher_service(context, slot);
    EXPECT_EQ(slot.get(), first);
    ASSERT_TRUE(first->start_job().valid());
    // The job has to finish before its log lines are counted; a single line then shows that the
    // second call did not start the watches again.
    first->start_job().wait();
    EXPECT_EQ(logs.count("[Watcher] Watching directory " + std::to_string(id)), 1u);
    first->stop();
}

}  // namespace
}  // namespace mirrowdale::services
