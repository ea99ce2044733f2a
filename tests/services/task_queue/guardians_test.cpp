// The tag and age guardians over real library and directory databases: which pictures they queue,
// that a directory's first rows cannot starve the rest, and that the duplicate check holds.

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/directory_db.hpp"
#include "queue_fixture.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/guardians.hpp"
#include "support/log_capture.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::services::task_queue::testing {
namespace {

// Pictures and watch directories are written straight into the databases, then the guardians run
// and the payloads in task_queue are compared with what was set up. The sweeps are called
// directly, except in the last test, where the loops run on a runtime's threads and the flags here
// switch them on. finish_all() plays the worker by marking tasks completed, which lets their
// pictures be queued again. Tag sweeps share the fixture's cursor, so the order of sweeps within a
// test matters.
class RunningAddons final : public AddonAccess {
public:
    AddonRunState addon_status(std::string_view id) const override {
        // An id other than these two reads as not running.
        return {id == "auto-tagger" ? tagger.load() : id == "age-detector" ? age.load() : false, "Running"};
    }
    std::optional<std::string> addon_base_url(std::string_view) const override { return std::nullopt; }
    // Atomic because the test thread sets them while the guardian loops read them on the runtime's
    // threads.
    std::atomic<bool> tagger{false}, age{false};
};

struct GuardianTest : QueueFixture {
    GuardianTest() { std::filesystem::create_directories(folder); }

    std::int64_t add_directory(bool auto_tag, bool age, bool enabled = true) {
        // Folders are numbered from 1 in the order of the calls, and the tests rely on it: the
        // first directory added is always folder / "1". The folder is really created, since the
        // tag sweep passes over a directory whose path cannot be reached.
        const auto path = (folder / std::to_string(++directories)).string();
        std::filesystem::create_directories(path);
        db::execute_bound(
            sql(), "INSERT INTO watch_directories (path, enabled, auto_tag, auto_age_detect) VALUES (?1, ?2, ?3, ?4)",
            path, int(enabled), int(auto_tag), int(age))
            .value();
        return sql().last_insert_rowid();
    }
    db::Connection& dir(std::int64_t id) {
        // One connection per directory is kept for the whole test. add_image() needs this:
        // last_insert_rowid() belongs to a connection, so the insert and the read of its id must
        // go through the same one.
        auto& slot = dir_connections[id];
        if (!slot) {
            auto pool = db::get_directory_db(context.primary().directory_dbs, id).value();
            slot.emplace(std::move(pool.get().value()));
        }
        return **slot;
    }
    // A picture with one file record per path given; `status` applies to every record.
    std::int64_t add_image(std::int64_t directory, std::vector<std::string> paths, std::string status = "available",
                           int exists = 1) {
        auto& c = dir(directory);
        db::execute_bound(c, "INSERT INTO images (filename, file_hash) VALUES (?1, ?2)", paths.front(),
                          "h" + std::to_string(++images))
            .value();
        // Read before the file records go in, because each of those inserts changes
        // last_insert_rowid().
        const auto id = c.last_insert_rowid();
        for (const auto& p : paths)
            db::execute_bound(
                c,
                "INSERT INTO image_files (image_id, original_path, file_exists, file_status) VALUES (?1, ?2, ?3, ?4)",
                id, p, exists, status)
                .value();
        return id;
    }
    void tag(std::int64_t directory, std::int64_t image, bool manual) {
        db::execute_bound(dir(directory), "INSERT INTO image_tags (image_id, tag_id, is_manual) VALUES (?1, 1, ?2)",
                          image, int(manual))
            .value();
    }
    std::vector<util::json> queued(std::string_view type) {
        std::vector<util::json> out;
        // Rows of every status are returned, oldest first. After finish_all() the completed ones
        // are still in the list, so tests look at back() for the newest task instead of counting
        // rows.
        auto s = sql().prepare("SELECT payload FROM task_queue WHERE task_type = ?1 ORDER BY id").value();
        s.bind(1, type).value();
        while (s.step().value()) out.push_back(util::parse_json(s.column_string(0)).value());
        return out;
    }
    // The cursor carries over from call to call, so a second sweep goes on where the first one
    // stopped.
    std::uint32_t sweep() { return tag_guardian_sweep(context, cursor).value(); }
    void finish_all() { db::execute_bound(sql(), "UPDATE task_queue SET status = 'completed'").value(); }

    std::filesystem::path folder = tmp / "media";
    int directories = 0, images = 0;
    std::map<std::int64_t, std::optional<db::PooledConnection>> dir_connections;
    TagGuardianCursor cursor;
};

TEST_F(GuardianTest, TagSweepQueuesUntaggedPicturesOfAutoTaggingDirectoriesOnly) {
    const auto tagging = add_directory(true, false);
    const auto manual_only = add_directory(false, false);
    const auto disabled = add_directory(true, false, false);
    const auto p = (folder / "1").string();
    const auto plain = add_image(tagging, {p + "/a.png"});
    const auto hand_tagged = add_image(tagging, {p + "/b.png"});
    tag(tagging, hand_tagged, true);
    // The upper-case extension checks that videos are recognised whatever the case of their
    // ending.
    add_image(tagging, {p + "/c.MP4"});
    add_image(tagging, {p + "/d.webm"});
    const auto two_files = add_image(tagging, {p + "/e.png", p + "/e copy.png"});
    add_image(tagging, {p + "/f.png"}, "missing", 0);
    add_image(tagging, {p + "/g.png"}, "drive_offline");
    add_image(manual_only, {(folder / "2" / "a.png").string()});
    add_image(disabled, {(folder / "3" / "a.png").string()});

    // Only a.png and the picture with two files remain: the others are tagged by hand, videos,
    // missing, on an offline drive, or in a directory that is disabled or does not tag
    // automatically.
    EXPECT_EQ(sweep(), 2u);
    auto rows = queued("tag");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (util::json{{"directory_id", tagging},
                                   {"directory_path", p},
                                   {"image_id", plain},
                                   {"image_path", p + "/a.png"},
                                   {"library_id", context.primary().uuid}}));
    EXPECT_EQ(rows[1]["image_id"], two_files);
    // A picture gets one task however many files it has. The path used here belongs to the record
    // added second, which also sorts first, as a space comes before a dot.
    EXPECT_EQ(rows[1]["image_path"], p + "/e copy.png");

    // Waiting tasks are not queued twice; once done, untagged pictures come again.
    EXPECT_EQ(sweep(), 0u);
    finish_all();
    EXPECT_EQ(sweep(), 2u);
}

TEST_F(GuardianTest, TagSweepCarriesOnPastPicturesThatStayUntagged) {
    const auto d = add_directory(true, false);
    const auto p = (folder / "1").string();
    // Sixty videos first: a sweep of the first fifty rows would never reach a picture.
    for (int i = 0; i < 60; ++i) add_image(d, {p + "/clip" + std::to_string(i) + ".mkv"});
    // Ids are kept in the order of insertion, so pictures[49] is the fiftieth picture a sweep
    // should reach.
    std::vector<std::int64_t> pictures;
    for (int i = 0; i < 120; ++i) pictures.push_back(add_image(d, {p + "/pic" + std::to_string(i) + ".png"}));

    // A sweep queues at most 50 tasks, and the sixty videos do not count towards that number.
    EXPECT_EQ(sweep(), 50u);
    EXPECT_EQ(queued("tag").back()["image_id"], pictures[49]);
    // The tasks of the first fifty ran but left their pictures untagged (the tagger failed them).
    finish_all();
    // The first fifty are untagged and no longer waiting, so they would qualify again. Only the
    // cursor makes this sweep go on with pictures 51 to 100.
    EXPECT_EQ(sweep(), 50u);
    EXPECT_EQ(queued("tag").back()["image_id"], pictures[99]);
    finish_all();
    // 120 pictures less the 100 already queued leaves 20.
    EXPECT_EQ(sweep(), 20u);
    EXPECT_EQ(queued("tag").back()["image_id"], pictures[119]);
    // The end reached, the next sweep starts over.
    finish_all();
    EXPECT_EQ(sweep(), 50u);
    EXPECT_EQ(queued("tag").back()["image_id"], pictures[49]);
}

TEST_F(GuardianTest, TagSweepReportsABrokenLibraryAndSkipsOfflineDrives) {
    // Without the column the sweep's query fails, and that must come back as an error, not as a
    // sweep that found nothing.
    db::execute_bound(sql(), "ALTER TABLE watch_directories RENAME COLUMN auto_tag TO auto_tag_old").value();
    auto failed = tag_guardian_sweep(context, cursor);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().to_string().starts_with("Internal error: Database error: "))
        << failed.error().to_string();
    db::execute_bound(sql(), "ALTER TABLE watch_directories RENAME COLUMN auto_tag_old TO auto_tag").value();

    // Inserted by hand because add_directory() would create the folder, and this one must not
    // exist.
    db::execute_bound(sql(), "INSERT INTO watch_directories (path, auto_tag) VALUES ('/nonexistent-drive/pictures', 1)")
        .value();
    // The file record says "available", so the unreachable folder is what keeps the picture out of
    // the queue.
    add_image(sql().last_insert_rowid(), {"/nonexistent-drive/pictures/a.png"});
    EXPECT_EQ(sweep(), 0u);
}

TEST_F(GuardianTest, AgeDetectionQueuesPicturesWithoutAResultInAgeDetectingDirectories) {
    const auto on = add_directory(false, true);
    // This directory tags automatically but does not detect ages, which shows that one setting
    // does not switch on the other.
    const auto off = add_directory(true, false);
    const auto p = (folder / "1").string();
    const auto fresh = add_image(on, {p + "/a.png", p + "/a2.png", p + "/a3.png"});
    const auto done = add_image(on, {p + "/b.png"});
    // Setting the column marks the picture as done, so b.png gets no task.
    db::execute_bound(dir(on), "UPDATE images SET age_detection_data = '' WHERE id = ?1", done).value();
    add_image(on, {p + "/c.mov"});
    add_image(on, {p + "/d.png"}, "drive_offline");
    add_image(off, {(folder / "2" / "a.png").string()});

    EXPECT_EQ(queue_age_detection(context, context.primary(), off).value(), 0);
    // Of the four pictures only a.png counts, once for its three files: b.png has a result, c.mov
    // is a video and d.png is on an offline drive.
    EXPECT_EQ(queue_age_detection(context, context.primary(), on).value(), 1);
    auto rows = queued("age_detect");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["image_id"], fresh);
    EXPECT_FALSE(rows[0].contains("directory_path"));
    EXPECT_EQ(rows[0]["library_id"], context.primary().uuid);
    ASSERT_TRUE(age_guardian_sweep(context));
    EXPECT_EQ(queued("age_detect").size(), 1u) << "the waiting task is not queued again";

    // An unknown directory id is an error, unlike a directory with age detection off, which gives
    // 0.
    auto missing = queue_age_detection(context, context.primary(), 999);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().to_string().starts_with("Internal error: Database error: "));
}

TEST_F(GuardianTest, DuplicateCheckMatchesImageDirectoryAndLibraryOnly) {
    const util::json base{{"directory_id", 3}, {"image_id", 7}, {"library_id", "lib-a"}};
    ASSERT_TRUE(enqueue_task(context, TaskType::Tag, base, 0, true, 7).value());
    // SQLite's json_extract() raises an error on malformed JSON, so this waiting row would break
    // every later duplicate check that did not test the payload first.
    insert_row("tag", "not json", 0, "2026-01-01 00:00:00");
    struct Case {
        const char* what;
        util::json payload;
        std::int64_t image;
        bool inserted;
    };
    // Each case after the first changes a single field of the base payload, so a check that
    // ignored that field would fail on exactly one line.
    const std::vector<Case> cases = {
        {"the same task", base, 7, false},
        {"another image", {{"directory_id", 3}, {"image_id", 8}, {"library_id", "lib-a"}}, 8, true},
        {"another directory", {{"directory_id", 4}, {"image_id", 7}, {"library_id", "lib-a"}}, 7, true},
        {"another library", {{"directory_id", 3}, {"image_id", 7}, {"library_id", "lib-b"}}, 7, true},
    };
    // Tasks inserted by earlier cases stay waiting, but no two cases share all three fields, so
    // they do not block one another. An empty optional inside a successful result means the task
    // was held back as a duplicate.
    for (const auto& c : cases)
        EXPECT_EQ(enqueue_task(context, TaskType::Tag, c.payload, 0, true, c.image).value().has_value(), c.inserted)
            << c.what;
    // Another type for the same picture is no duplicate; a finished task no longer blocks.
    EXPECT_TRUE(enqueue_task(context, TaskType::AgeDetect, base, 10, true, 7).value());
    finish_all();
    EXPECT_TRUE(enqueue_task(context, TaskType::Tag, base, 0, true, 7).value());
    // The check is a look-up on the image's index, not a pass over the waiting tasks.
    auto plan = sql().prepare(
        "EXPLAIN QUERY PLAN SELECT 1 FROM task_queue WHERE task_type = 'tag' AND status IN ('pending', 'processing') "
        "AND (CASE WHEN json_valid(payload) THEN json_extract(payload, '$.image_id') END) = 7");
    ASSERT_TRUE(plan);
    ASSERT_TRUE(plan->step().value());
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, which names the index used. SQLite
    // uses an index on an expression only when the query repeats that expression, so the CASE
    // above has to match the index definition.
    EXPECT_NE(plan->column_string(3).find("idx_task_queue_image"), std::string::npos) << plan->column_string(3);
}

TEST_F(GuardianTest, LoopsSweepOnlyWhileTheirAddonRuns) {
    mirrowdale::testing::LogCapture log;
    // Kept under its own type as well, so the test can flip the flags on the object the context
    // holds.
    auto addons = std::make_shared<RunningAddons>();
    context.addons = addons;
    const auto d = add_directory(true, true);
    add_image(d, {(folder / "1" / "a.png").string()});
    // Set before the loops are spawned, since they stop once it is false.
    context.handle->running = true;
    GuardianTimings fast{std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(20)};

    util::Runtime runtime(2);
    runtime.start();
    asio::co_spawn(runtime.executor(), tag_guardian_loop(context, fast), asio::detached);
    asio::co_spawn(runtime.executor(), age_guardian_loop(context, fast), asio::detached);
    // With intervals of 20 ms this leaves time for several rounds, so the empty queues show that
    // the loops held back and not merely that they had not started.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(queued("tag").empty());
    EXPECT_TRUE(queued("age_detect").empty());
    addons->tagger = true;
    addons->age = true;
    // Waits for both guardians, which run independently and may finish their first sweep in either
    // order.
    while (log.count("[TagGuardian] Queued 1 tag tasks for untagged images") == 0 || queued("age_detect").empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    context.handle->running = false;
    // The loops are spawned detached, so their log lines are the only sign that they have ended;
    // the runtime is stopped after that.
    while (log.count("[TaskQueue] Tag guardian stopped") == 0 || log.count("[TaskQueue] Age guardian stopped") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime.stop();
    // Further rounds may have run before the stop, and the waiting task kept each of them from
    // adding a second one.
    EXPECT_EQ(queued("tag").size(), 1u);
    EXPECT_EQ(queued("age_detect").size(), 1u);
}

}  // namespace
}  // namespace mirrowdale::services::task_queue::testing
