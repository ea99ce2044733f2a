// The file-record services with pools of one connection each: while one of them waits on another
// pool (library.db, another directory) it holds no connection of its own directory, so readers of
// that directory are never starved by it and two such waits can never close a circle.

#include <chrono>
#include <future>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/directory_db.hpp"
#include "services/import/importer.hpp"
#include "services/library_fixture.hpp"
#include "services/task_queue/cancel_token.hpp"
#include "services/task_queue/complete_imports.hpp"
#include "services/task_queue/context.hpp"
#include "services/watch/file_reference_moves.hpp"
#include "services/watch/file_tracker.hpp"

namespace mirrowdale::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HeldConnectionsTest : public fixtures::LibraryFixture {
protected:
    // Reopens the library with one connection in each pool, each waited for up to `wait`.
    void use_single_connection_pools(std::chrono::milliseconds wait) {
        auto library_options = db::PoolOptions::library_db();
        library_options.max_size = 1;
        library_options.connection_timeout = wait;
        auto directory_options = db::PoolOptions::directory_db();
        directory_options.max_size = 1;
        directory_options.connection_timeout = wait;
        library.reset();
        auto reopened = db::open_library(tmp / "lib", "Test", library_options);
        ASSERT_TRUE(reopened) << reopened.error();
        reopened->directory_dbs = db::new_directory_db_cache(reopened->root, directory_options);
        library.emplace(std::move(*reopened));
    }

    std::int64_t add_directory(const fs::path& folder) {
        fs::create_directories(folder);
        auto conn = library->pool.get();
        EXPECT_TRUE(conn) << conn.error();
        auto st = conn->get().prepare("INSERT INTO watch_directories (path, name) VALUES (?1, 'other')");
        EXPECT_TRUE(st && st->bind(1, folder.string()) && st->run());
        return conn->get().last_insert_rowid();
    }

    // `count` different small pictures named p00.png, p01.png… in `folder`, made by one ffmpeg run.
    std::vector<fs::path> make_pictures(const fs::path& folder, int count) {
        fs::create_directories(folder);
        EXPECT_TRUE(fixtures::make_picture(folder / "p%02d.png", "testsrc2=size=64x48:rate=1",
                                           fmt::format("-frames:v {}", count)));
        std::vector<fs::path> made;
        for (int i = 0; i < count; ++i) made.push_back(folder / fmt::format("p{:02d}.png", i + 1));
        return made;
    }

    std::int64_t import_into(const fs::path& file, std::int64_t directory) {
        auto out = import_file(ImportContext{bus}, *library, file.string(), directory, false);
        EXPECT_TRUE(out && out->image_id) << (out ? out->message.value_or("") : out.error());
        return out && out->image_id ? *out->image_id : -1;
    }

    std::string hash_of_image(std::int64_t id) {
        return text(fmt::format("SELECT file_hash FROM images WHERE id = {}", id));
    }
    std::string hash_of_path(const fs::path& path) {
        return text(
            fmt::format("SELECT i.file_hash FROM images i JOIN image_files f ON f.image_id = i.id "
                        "WHERE f.original_path = '{}'",
                        path.string()));
    }

    db::DbPool directory_pool(std::int64_t directory) {
        return db::get_directory_db(library->directory_dbs, directory).value();
    }

    // Borrows and gives back the pool's one connection again and again for `window`, each borrow
    // waited for up to `wait`: false as soon as one is not had in time (someone keeps it).
    static bool stays_free(const db::DbPool& pool, std::chrono::milliseconds window, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + window;
        while (std::chrono::steady_clock::now() < end) {
            if (!pool.get(wait)) return false;
            std::this_thread::sleep_for(20ms);  // the next waiter takes it meanwhile
        }
        return true;
    }
};

TEST_F(HeldConnectionsTest, FileChecksDoNotHoldTheDirectoryWhileWaitingOnLibraryDb) {
    use_single_connection_pools(60s);
    auto pictures = make_pictures(media, 8);
    for (const auto& p : pictures) import_into(p, directory_id);
    fs::remove(pictures[0]);
    fs::remove(pictures[1]);

    struct Case {
        std::string name;
        std::function<bool()> run;
        std::int64_t images_after;
    };
    const std::vector<Case> cases{
        {"root check", [&] { return check_directory_root(*library, directory_id).has_value(); }, 8},
        {"verify", [&] { return verify_directory_files(*library, directory_id).has_value(); }, 6},
        {"clean-up", [&] { return clean_deleted_files(*library, directory_id).has_value(); }, 5},
    };
    for (const auto& c : cases) {
        if (c.name == "clean-up") fs::remove(pictures[2]);
        std::future<bool> done;
        {
            // Someone else keeps library.db busy for a while.
            auto main = library->pool.get();
            ASSERT_TRUE(main) << main.error();
            done = std::async(std::launch::async, c.run);
            EXPECT_TRUE(stays_free(directory_pool(directory_id), 3s, 1500ms))
                << c.name << " kept the directory's connection while it waited for library.db";
        }
        ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << c.name;
        EXPECT_TRUE(done.get()) << c.name;
        EXPECT_EQ(count("SELECT COUNT(*) FROM images"), c.images_after) << c.name;
    }
}

TEST_F(HeldConnectionsTest, AnImportMakesItsThumbnailAndCountWithoutHoldingTheDirectory) {
    use_single_connection_pools(60s);
    auto pictures = make_pictures(media, 1);
    std::future<std::int64_t> done;
    {
        auto main = library->pool.get();
        ASSERT_TRUE(main) << main.error();
        done = std::async(std::launch::async, [&] { return import_into(pictures[0], directory_id); });
        EXPECT_TRUE(stays_free(directory_pool(directory_id), 3s, 1500ms))
            << "the import kept the directory's connection while it waited for library.db";
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    const auto id = done.get();
    EXPECT_TRUE(fs::exists(thumbnail(hash_of_image(id))));
    EXPECT_EQ(image_count(), 1);
}

TEST_F(HeldConnectionsTest, ARenameOverARecordedFileNeedsOneConnection) {
    use_single_connection_pools(1500ms);
    auto pictures = make_pictures(media, 6);
    std::vector<std::int64_t> ids;
    for (const auto& p : pictures) ids.push_back(import_into(p, directory_id));
    const auto replaced_thumbnail = thumbnail(hash_of_image(ids[1]));
    ASSERT_TRUE(fs::exists(replaced_thumbnail));

    // Three renames at once, each over another recorded file, on a pool of one connection.
    std::vector<std::future<std::expected<MoveOutcome, std::string>>> moves;
    for (int i = 0; i < 3; ++i) {
        const auto from = pictures[2 * i], to = pictures[2 * i + 1];
        fs::rename(from, to);
        moves.push_back(std::async(std::launch::async, [this, from, to] {
            return move_file_reference(*library, directory_id, from.string(), to.string());
        }));
    }
    for (auto& m : moves) {
        auto moved = m.get();
        ASSERT_TRUE(moved) << moved.error();
        EXPECT_EQ(*moved, MoveOutcome::Moved);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 3);
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM image_files WHERE image_id = {} AND original_path = '{}'", ids[0],
                                pictures[1].string())),
              1);
    EXPECT_FALSE(fs::exists(replaced_thumbnail));
}

TEST_F(HeldConnectionsTest, CompletionLooksIntoOtherDirectoriesWithoutHoldingItsOwn) {
    use_single_connection_pools(60s);
    const auto other = add_directory(tmp / "other");
    auto pictures = make_pictures(tmp / "made", 2);
    for (const auto& p : pictures) {
        fs::copy_file(p, media / p.filename());
        fs::copy_file(p, tmp / "other" / p.filename());
        import_into(media / p.filename(), directory_id);
        import_into(tmp / "other" / p.filename(), other);
    }
    exec("UPDATE images SET perceptual_hash = NULL");
    {
        auto o = directory_pool(other).get();
        ASSERT_TRUE(o);
        ASSERT_TRUE(o->get().exec("UPDATE images SET perceptual_hash = 'borrowed-' || id"));
    }

    task_queue::TaskQueueContext context;
    context.events = std::shared_ptr<EventBus>(std::shared_ptr<void>(), &bus);
    task_queue::CancelToken token;
    std::future<util::ApiResult<void>> done;
    {
        // The other directory's own completion task holds its connection meanwhile.
        auto held = directory_pool(other).get();
        ASSERT_TRUE(held) << held.error();
        done = std::async(std::launch::async, [&] {
            return task_queue::run_complete_directory_imports(context, *library, token, directory_id);
        });
        EXPECT_TRUE(stays_free(directory_pool(directory_id), 3s, 1500ms))
            << "the completion kept its directory's connection while it waited for another directory";
    }
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    auto ran = done.get();
    ASSERT_TRUE(ran) << ran.error().to_string();
    EXPECT_EQ(count("SELECT COUNT(*) FROM images WHERE perceptual_hash LIKE 'borrowed-%'"), 2);
}

// Counts the times a file is opened while it is watched. Its closes are watched too: the kernel
// folds an event into an unread one just like it, and an open then a close never look alike.
class OpenCounter {
public:
    explicit OpenCounter(const fs::path& file) : fd_(inotify_init1(IN_NONBLOCK)) {
        wd_ = inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_CLOSE);
    }
    ~OpenCounter() { ::close(fd_); }
    bool watching() const { return fd_ >= 0 && wd_ >= 0; }
    int opens() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            auto n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                if (event->mask & IN_OPEN) ++opens_;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return opens_;
    }

private:
    int fd_;
    int wd_ = -1;
    int opens_ = 0;
};

TEST_F(HeldConnectionsTest, ManyDroppedImagesAreCheckedForSharedThumbnailsOnce) {
    const auto other = add_directory(tmp / "other");
    auto pictures = make_pictures(media, 16);
    for (const auto& p : pictures) import_into(p, directory_id);
    ASSERT_TRUE(fixtures::make_picture(tmp / "other" / "red.png", "color=c=red:size=64x48"));
    import_into(tmp / "other" / "red.png", other);
    const fs::path other_db = library->directory_dbs.directories_folder() / fmt::format("{}.db", other);
    // No connection of this process keeps the other database open (SQLite would hand a new
    // connection the file that an old one left open, unseen by the counter).
    library->directory_dbs = db::new_directory_db_cache(library->root);

    struct Case {
        std::string name;
        std::function<bool()> run;
    };
    const std::vector<Case> cases{
        {"verify", [&] { return verify_directory_files(*library, directory_id).has_value(); }},
        {"clean-up", [&] { return clean_deleted_files(*library, directory_id).has_value(); }},
    };
    std::size_t next = 0;
    for (const auto& c : cases) {
        // Five images lose their one file; most of the directory stays, so it is not offline.
        std::vector<fs::path> thumbnails;
        for (int i = 0; i < 5; ++i, ++next) {
            thumbnails.push_back(thumbnail(hash_of_path(pictures[next])));
            fs::remove(pictures[next]);
        }
        OpenCounter counter(other_db);
        ASSERT_TRUE(counter.watching());
        ASSERT_TRUE(c.run()) << c.name;
        EXPECT_EQ(counter.opens(), 1) << c.name << ": the other directory's database is read once for all five";
        for (const auto& t : thumbnails) EXPECT_FALSE(fs::exists(t)) << c.name << " " << t;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM images"), 6);
}

}  // namespace
}  // namespace mirrowdale::services
