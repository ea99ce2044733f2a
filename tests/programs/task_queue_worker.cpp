// Works the task queue of one library until nothing is left, then exits: the crash tests start it
// as a child, kill it part-way and start it again, as a restarted program would.
//
// Usage: task_queue_worker LIBRARY_ROOT

#include <cstdio>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/task_queue/start.hpp"
#include "services/task_queue/worker.hpp"

namespace asio = boost::asio;
using namespace mirrowdale;
using namespace mirrowdale::services::task_queue;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY_ROOT\n", argv[0]);
        return 2;
    }
    auto library = db::open_library(argv[1], "Local Library");
    if (!library) {
        std::fprintf(stderr, "%s\n", library.error().c_str());
        return 1;
    }
    asio::io_context io;
    TaskQueueContext context;
    context.libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*library)));
    context.events = services::make_event_bus();
    context.handle = std::make_shared<TaskQueueHandle>();
    context.executor = io.get_executor();
    if (auto reset = reset_stuck_tasks(context); !reset) {
        std::fprintf(stderr, "%s\n", reset.error().to_string().c_str());
        return 1;
    }
    auto work = [&]() -> asio::awaitable<int> {
        for (;;) {
            auto processed = co_await process_next_task(context);
            if (!processed) {
                std::fprintf(stderr, "%s\n", processed.error().to_string().c_str());
                co_return 1;
            }
            if (!*processed) co_return 0;
        }
    };
    auto done = asio::co_spawn(io, work(), asio::use_future);
    io.run();
    return done.get();
}
