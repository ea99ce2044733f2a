// POST /api/library/tag-untagged[?directory_id=]: one tagging task per image without a tag.
// POST /api/library/detect-ages: one age-detection task per image.
//
// Both walk the primary library's directory databases and answer how many tasks they queued.
// A task already waiting or running for the same image is not queued again.  The waiting work is
// read once per request and the new rows go in in batches of one transaction each, so queueing a
// hundred thousand images costs a few seconds whatever the queue already holds, and the workers
// are woken after each batch.  A directory named by the client that has no database is no work:
// nothing is opened or created for it.

#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/directory_db.hpp"
#include "db/transaction.hpp"
#include "routes/maintenance/jobs.hpp"
#include "server/api_error.hpp"
#include "server/query_fields.hpp"
#include "services/task_queue/task_types.hpp"
#include "state/lookups.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::routes::maintenance {

using util::db_error;

namespace {

using util::ApiError;
using util::ApiResult;
using util::json;

constexpr std::size_t kBatch = 5000;

// (library, directory, image) of every waiting or running task of the type.
using TaskKey = std::tuple<std::string, std::optional<std::int64_t>, std::int64_t>;

std::optional<TaskKey> key_of(std::string_view payload) {
    auto parsed = util::parse_json(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto image = parsed->find("image_id");
    if (image == parsed->end() || !image->is_number_integer()) return std::nullopt;
    std::optional<std::int64_t> directory;
    if (auto d = parsed->find("directory_id"); d != parsed->end()) {
        if (!d->is_number_integer()) return std::nullopt;
        directory = d->get<std::int64_t>();
    }
    std::string library = "primary";
    if (auto l = parsed->find("library_id"); l != parsed->end()) {
        if (!l->is_string()) return std::nullopt;
        library = l->get<std::string>();
    }
    return TaskKey{library, directory, image->get<std::int64_t>()};
}

ApiResult<std::set<TaskKey>> waiting_keys(db::Connection& c, std::string_view type) {
    std::set<TaskKey> keys;
    auto s = c.prepare("SELECT payload FROM task_queue WHERE task_type = ?1 AND status IN ('pending', 'processing')");
    if (!s) return std::unexpected(db_error(s.error()));
    if (auto bound = s->bind(1, type); !bound) return std::unexpected(db_error(bound.error()));
    for (auto row = s->step(); row && *row; row = s->step())
        if (!s->column_is_null(0))
            if (auto key = key_of(s->column_text(0))) keys.insert(std::move(*key));
    return keys;
}

// Inserts the payloads in transactions of `kBatch` rows; answers how many went in.
std::int64_t insert_tasks(const state::AppState& state, db::Connection& c, std::string_view type,
                          const std::vector<std::string>& payloads) {
    std::int64_t inserted = 0;
    for (std::size_t start = 0; start < payloads.size(); start += kBatch) {
        auto tx = db::Transaction::begin(c);
        if (!tx) break;
        auto s = c.prepare("INSERT INTO task_queue (task_type, payload, status, priority, attempts, created_at) "
                           "VALUES (?1, ?2, 'pending', ?3, 0, datetime('now'))");
        if (!s) break;
        std::int64_t in_batch = 0;
        const auto end = std::min(payloads.size(), start + kBatch);
        for (std::size_t i = start; i < end; ++i) {
            s->reset();
            if (s->bind(1, type) && s->bind(2, std::string_view(payloads[i])) &&
                s->bind(3, services::task_queue::priority::kRequestedByClient) && s->run())
                ++in_batch;
        }
        *s = db::Statement();
        if (!tx->commit()) break;
        inserted += in_batch;
        state->task_queue->wakeup.notify_all();
    }
    return inserted;
}

ApiResult<> queue_for_images(const state::AppState& state, std::string_view type, std::string_view select,
                             std::optional<std::int64_t> only) {
    const auto& primary = *state->libraries->primary();
    const auto& folder = primary.directory_dbs.directories_folder();
    std::vector<std::int64_t> ids;
    if (only) {
        if (state::directory_db_exists(folder, *only)) ids.push_back(*only);
    } else {
        ids = db::list_directory_db_ids(folder);
    }
    auto main = primary.pool.get();
    if (!main) return std::unexpected(util::pool_error(main.error()));
    auto waiting = waiting_keys(main->get(), type);
    if (!waiting) return std::unexpected(std::move(waiting.error()));

    std::int64_t queued = 0;
    for (auto directory : ids) {
        std::vector<std::string> payloads;
        {
            auto pool = db::get_directory_db(primary.directory_dbs, directory);
            if (!pool) continue;
            auto connection = pool->get();
            if (!connection) continue;
            auto s = connection->get().prepare(select);
            if (!s) return std::unexpected(db_error(s.error()));
            for (auto row = s->step(); row && *row; row = s->step()) {
                if (sqlite3_column_type(s->handle(), 0) != SQLITE_INTEGER) continue;
                const auto image = s->column_int64(0);
                if (!waiting->insert(TaskKey{"primary", directory, image}).second) continue;
                payloads.push_back(json{{"directory_id", directory}, {"image_id", image}}.dump());
            }
        }
        queued += insert_tasks(state, main->get(), type, payloads);
    }
    return json{{"queued", queued}};
}

http::Response finish(util::Joined<ApiResult<>> joined) {
    if (!joined) return server::api_error_response(ApiError::internal(joined.error()));
    return server::json_result_response(std::move(*joined));
}

boost::asio::awaitable<http::Response> queue_tag_untagged(http::Request& request, state::AppState& state) {
    auto fields = server::QueryFields::read(request, {"directory_id"});
    if (!fields) co_return std::move(fields.error());
    auto directory = fields->integer("directory_id");
    if (!directory) co_return std::move(directory.error());
    auto work = [state, only = *directory] {
        return queue_for_images(state, "tag",
                                "SELECT id FROM images WHERE id NOT IN (SELECT DISTINCT image_id FROM image_tags)", only);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

boost::asio::awaitable<http::Response> queue_detect_ages(http::Request&, state::AppState& state) {
    auto work = [state] { return queue_for_images(state, "age_detect", "SELECT id FROM images", std::nullopt); };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace

void register_job_routes(server::Router& router) {
    router.post("/api/library/tag-untagged", queue_tag_untagged);
    router.post("/api/library/detect-ages", queue_detect_ages);
}

}  // namespace mirrowdale::routes::maintenance
