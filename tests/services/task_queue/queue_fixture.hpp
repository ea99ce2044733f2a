#pragma once
// A primary library in a temp folder with a queue context around it, a hand-moved clock, and
// helpers to run one coroutine to its end and to read the library events sent meanwhile.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/library.hpp"
#include "db/registry.hpp"
#include "services/task_queue/context.hpp"
#include "services/task_queue/dispatch.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

#include <fmt/format.h>

namespace mirrowdale::services::task_queue::testing {

namespace asio = boost::asio;
using mirrowdale::testing::ManualClock;
using mirrowdale::testing::TempDir;

// Runs `awaitable` on a private io_context until it ends and answers its value.
template <class T>
T run_sync(asio::awaitable<T> awaitable) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(awaitable), asio::use_future);
    io.run();
    return future.get();
}

struct SentEvent {
    std::string type;
    util::json data;
};

class QueueFixture : public ::testing::Test {
protected:
    QueueFixture() {
        auto library = db::open_library(tmp.path(), "Local Library");
        EXPECT_TRUE(library.has_value()) << library.error();
        context.libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*library)));
        context.events = make_event_bus();
        context.handle = std::make_shared<TaskQueueHandle>();
        context.clock = &clock;
        context.runners = std::shared_ptr<const RunnerTable>(std::shared_ptr<void>(), &runners);
        events.emplace(context.events->library_events.subscribe());
    }

    db::Connection& sql() {
        if (!connection_) connection_.emplace(std::move(context.primary().pool.get().value()));
        return **connection_;
    }

    // Inserts a row as an old version or another party might have left it.
    std::int64_t insert_row(std::string_view task_type, std::optional<std::string> payload, int priority,
                            std::string_view created_at, std::optional<std::string> next_attempt_at = std::nullopt,
                            std::string_view status = "pending") {
        auto s = sql().prepare(
            "INSERT INTO task_queue (task_type, payload, status, priority, created_at, next_attempt_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        EXPECT_TRUE(s.has_value());
        s->bind(1, task_type).value();
        payload ? s->bind(2, *payload).value() : s->bind_null(2).value();
        s->bind(3, status).value();
        s->bind(4, priority).value();
        s->bind(5, created_at).value();
        next_attempt_at ? s->bind(6, *next_attempt_at).value() : s->bind_null(6).value();
        EXPECT_TRUE(s->run().has_value());
        return sql().last_insert_rowid();
    }

    // One column of a row as text ("NULL" for null).
    std::string column(std::int64_t id, std::string_view name) {
        auto s = sql().prepare(fmt::format("SELECT {} FROM task_queue WHERE id = ?1", name)).value();
        s.bind(1, id).value();
        if (!s.step().value()) return "<no row>";
        return s.column_is_null(0) ? "NULL" : s.column_string(0);
    }

    std::int64_t count_rows(std::string_view where = "1") {
        return sql().query_int64(fmt::format("SELECT COUNT(*) FROM task_queue WHERE {}", where)).value();
    }

    // The events sent on the library channel since the last call.
    std::vector<SentEvent> take_events() {
        std::vector<SentEvent> out;
        for (;;) {
            auto r = events->try_receive();
            if (r.kind != util::Received::Kind::Frame) break;
            std::string_view text = *r.frame;
            text.remove_prefix(6);  // "data: "
            auto parsed = util::parse_json(text.substr(0, text.size() - 2)).value();
            out.push_back({parsed["type"].get<std::string>(), parsed["data"]});
        }
        return out;
    }

    // Replaces one runner of the built-in table.
    void use_runner(TaskType type, TaskRunner runner) { runners.set(type, std::move(runner)); }

    TempDir tmp{"task-queue"};
    ManualClock clock{util::parse_sqlite_datetime("2026-03-01 12:00:00").value()};
    RunnerTable runners = RunnerTable::built_in();
    TaskQueueContext context;
    std::optional<util::Subscriber> events;

private:
    std::optional<db::PooledConnection> connection_;
};

// A runner that answers `outcome` every time and counts its runs.
inline TaskRunner answering(TaskOutcome outcome, std::shared_ptr<int> runs = std::make_shared<int>(0)) {
    return [outcome, runs](const TaskQueueContext&, const TaskRun&) -> asio::awaitable<TaskOutcome> {
        ++*runs;
        co_return outcome;
    };
}

}  // namespace mirrowdale::services::task_queue::testing
