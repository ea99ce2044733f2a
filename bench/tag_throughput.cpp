// Tag tasks through the real queue: the workers claim each task, the add-on client posts the
// image's file to a stand-in tagger on loopback (the tests' stub add-on, a Python HTTP server),
// and the tags it answers are stored with their post counts recounted across the directories.
//
//   bench_tag_throughput [tasks] [directories]
//
// Prints the time to queue the tasks and the tasks per second from the workers' start to the
// last task's end.  MIRROWDALE_TASK_QUEUE_WORKERS sets the number of workers.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/directory_db.hpp"
#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/task_queue/enqueue.hpp"
#include "services/task_queue/library_image_store.hpp"
#include "services/task_queue/start.hpp"
#include "support/addon_stub.hpp"
#include "support/fixed_addons.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace {

using namespace mirrowdale;
using services::task_queue::TaskType;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One canned answer for every image, with one tag lacking a category. As each image gets "cat",
// that tag's post count must end equal to the number of tasks, which the exit code checks.
constexpr std::string_view kPrediction =
    R"({"tags":[{"name":"cat","confidence":0.91,"category":"general"},{"name":"sky","confidence":0.62},)"
    R"({"name":"outdoors","confidence":0.55,"category":"general"}]})";

// `per_directory` images in each of `directories` directory databases, each with one small file.
std::vector<services::task_queue::ImageTask> generate(const db::Library& library, const std::filesystem::path& media,
                                                      int directories, int per_directory) {
    std::vector<services::task_queue::ImageTask> tasks;
    for (int d = 1; d <= directories; ++d) {
        const auto folder = media / fmt::format("d{}", d);
        std::filesystem::create_directories(folder);
        // The names f1.png, f2.png and so on must match those the SQL below builds, since the
        // database paths point at these files. The content is just the text "png", not a picture.
        for (int i = 1; i <= per_directory; ++i) std::ofstream(folder / fmt::format("f{}.png", i)) << "png";
        auto pool = db::get_directory_db(library.directory_dbs, d).value();
        // A database that cannot be opened or lent makes value() throw, which ends the run. The
        // hash in the SQL joins directory and image number in hex, so directory 2, image 5 gets
        // 0000000200000005 and no two images share one.
        auto c = pool.get().value();
        (void)c->exec(fmt::format(
            "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
            "INSERT INTO images (filename, file_hash) SELECT 'f' || i || '.png', printf('%08x%08x', {0}, i) FROM n; "
            "INSERT INTO image_files (image_id, original_path) SELECT id, '{2}/' || filename FROM images; COMMIT;",
            d, per_directory, folder.string()));
        // The ids are not read back: the insert into a new, empty table numbers its rows from 1,
        // so image i of the directory has id i.
        for (int i = 1; i <= per_directory; ++i) tasks.push_back({util::json{{"directory_id", d}, {"image_id", i}}, i});
    }
    return tasks;
}

}  // namespace

int main(int argc, char** argv) {
    util::log::set_level(util::log::Level::Warn);
    const int total = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int directories = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    // Rounded down, with at least one image each, so the number queued can differ from the number
    // asked for: 2000 over 4 gives 500 each, 10 over 4 gives 8 in all, and 3 over 4 gives 4.
    const int per_directory = std::max(1, total / directories);

    // Declared first and so destroyed last, after the library, the runtime and the context that
    // use files inside it.
    testing::TempDir tmp{"bench-tag-throughput"};
    std::filesystem::create_directories(tmp / "library");
    auto library = db::open_library(tmp / "library", "Bench");
    if (!library) {
        fmt::print(stderr, "cannot open the library: {}\n", library.error());
        return 1;
    }
    // Only constructed here: the context needs its executor, but the threads start after the queue
    // is filled.
    util::Runtime runtime;
    services::task_queue::TaskQueueContext context;
    // The opened library is moved into the registry, so later code reaches it through
    // context.primary().
    context.libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*library)));
    context.events = services::make_event_bus();
    context.handle = std::make_shared<services::task_queue::TaskQueueHandle>();
    context.executor = runtime.executor();
    context.image_store = services::task_queue::library_image_store();

    // The temporary stream closes at the end of the statement, so the answers are complete on disk
    // before the stub starts in the same folder.
    std::ofstream(tmp / "answers.json") << util::json{{"/predict", {{"status", 200}, {"body", kPrediction}}}}.dump();
    auto stub = testing::start_task_addon_stub(tmp.path());
    if (stub.port.empty()) {
        fmt::print(stderr, "the stand-in tagger did not start\n");
        return 1;
    }
    auto addons = std::make_shared<testing::FixedAddons>();
    auto& tagger = addons->entries["auto-tagger"];
    // The add-on is marked as running by hand, as the stub is a separate process that this entry
    // knows only by its URL.
    tagger.state.running = true;
    tagger.state.display = "Running";
    tagger.url = "http://127.0.0.1:" + stub.port;
    context.addons = addons;

    const auto tasks = generate(context.primary(), tmp / "media", directories, per_directory);
    // No worker runs yet, so this times the queueing alone.
    const auto queue_start = Clock::now();
    const auto queued = services::task_queue::enqueue_image_tasks(context, TaskType::Tag, tasks,
                                                                  services::task_queue::priority::kRequestedByClient);
    const double queue_seconds = seconds_since(queue_start);

    auto sql = context.primary().pool.get().value();
    auto ended = [&] {
        // Failed tasks count as ended, or one failure would keep the wait loop going for good. A
        // query that fails reads as 0 and is tried again at the next poll.
        return sql->query_int64("SELECT COUNT(*) FROM task_queue WHERE status IN ('completed', 'failed')").value_or(0);
    };
    // The threads are up before the clock starts, so their creation is not counted, while the
    // start of the task queue is.
    runtime.start();
    const auto start = Clock::now();
    // Nothing waits on the coroutine; the end is seen by polling the table every 5 ms, which can
    // add about that much to the time.
    boost::asio::co_spawn(runtime.executor(), services::task_queue::start_task_queue(context), boost::asio::detached);
    while (ended() < queued.queued) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double run_seconds = seconds_since(start);
    // A failed query gives -1 here and for the post count, a value the final check cannot take for
    // success.
    const auto failed = sql->query_int64("SELECT COUNT(*) FROM task_queue WHERE status = 'failed'").value_or(-1);
    const auto cats = sql->query_int64("SELECT post_count FROM tags WHERE name = 'cat'").value_or(-1);

    // The flag is cleared before the wake-up, so a woken waiter finds it already false. The stub
    // is killed last, once the runtime has stopped and no task can still be posting to it.
    context.handle->running = false;
    context.handle->wakeup.notify_all();
    runtime.stop();
    stub.child.kill_group();

    fmt::print("{:<44} {:>12}\n", "measurement", "value");
    fmt::print("{:<44} {:>12}\n", "tag tasks queued", queued.queued);
    fmt::print("{:<44} {:>12.1f}\n", "queueing, ms", queue_seconds * 1000);
    fmt::print("{:<44} {:>12.2f}\n", "run to the last end, s", run_seconds);
    fmt::print("{:<44} {:>12.1f}\n", "tag tasks per second", static_cast<double>(queued.queued) / run_seconds);
    fmt::print("{:<44} {:>12}\n", "failed tasks", failed);
    fmt::print("{:<44} {:>12}\n", "post count of \"cat\"", cats);
    // Success needs both no failed task and a "cat" count equal to the tasks queued: 2000 tasks
    // must leave 2000, summed over the directories.
    return failed == 0 && cats == queued.queued ? 0 : 1;
}
