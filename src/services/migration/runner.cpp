/*
 * Carries one migration run from its first count to its closing event. `run_migration` is a
 * coroutine that hands counting, name look-ups and copying to blocking jobs, awaits each before
 * starting the next, and adds their results to local counters. Those totals reach the shared
 * `MigrationState` through calls that carry the run number, so a stopped run cannot alter the
 * record. Listeners hear of each directory found before its copy begins, and of the outcome only
 * after `finish` has settled the record.
 */
#include "services/migration/runner.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "services/migration/directory_copy.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/time.hpp"

namespace mirrowdale::services::migration {
namespace {

// The display name of a watched directory, or nothing when it has no row or the look-up fails.
std::optional<std::string> look_up_directory(const db::Library& library, std::int64_t id) {
    auto main = library.pool.get();
    if (!main) return std::nullopt;
    auto found = db::query_one(
        main->get(), "SELECT path, name FROM watch_directories WHERE id = ?1",
        [](db::Statement& st) -> std::optional<std::string> {
            // A row whose path is not text is treated as no directory at all, so the run reports
            // it as not found.
            if (st.column_type(0) != SQLITE_TEXT) return std::nullopt;
            return directory_display_name(st.column_text(0), st.column_optional_text(1));
        },
        id);
    if (!found || !*found) return std::nullopt;
    return std::move(**found);
}

struct Counters {
    std::uint64_t total = 0;
    std::uint64_t migrated = 0;
    std::uint64_t skipped = 0;
    std::uint64_t directories_completed = 0;
};

}  // namespace

// The context and the ids come by value because nobody awaits the run: the coroutine's own copies
// keep the library, the event bus and the state alive until it ends.
boost::asio::awaitable<void> run_migration(RunContext context, std::uint64_t generation,
                                           std::vector<std::int64_t> ids) {
    auto& state = *context.state;
    const db::LibraryRef library = context.library;
    Counters run;
    // The copy job calls this from its own thread. The captured reference stays valid there
    // because the coroutine, which owns `context`, waits for each job before it goes on.
    auto stopped = [&state, generation] { return !state.is_current(generation); };

    auto count_job = [library, ids] { return count_source_images(*library, ids); };
    // A failed count leaves the total at 0 and the run goes on to copy.
    if (auto counted = co_await util::blocking(std::move(count_job))) run.total = *counted;
    state.set_total(generation, run.total);

    // Lent to each directory's copy in turn (the jobs run one after the other).
    auto buffers = std::make_shared<CopyBuffers>();
    bool cancelled = false;
    for (auto id : ids) {
        if (stopped()) {
            util::log::info(kLogTarget, "[Migration] Cancelled by user");
            cancelled = true;
            break;
        }
        auto lookup_job = [library, id] { return look_up_directory(*library, id); };
        auto found = co_await util::blocking(std::move(lookup_job));
        // The outer check catches a look-up job that failed, the inner one a look-up without an
        // answer. Either way the directory counts as completed, so the tally still moves on.
        if (!found || !*found) {
            auto text = fmt::format("Directory {} not found, skipping", id);
            util::log::warn(kLogTarget, "[Migration] {}", text);
            state.add_errors(generation, {text});
            ++run.directories_completed;
            continue;
        }
        const std::string name = **found;
        state.set_current_directory(generation, name, id);
        // The figures are those before this directory. If the first of two directories brought 120
        // of 200 images, the second event says 120 completed and 1 directory completed.
        broadcast_event(context.events->migration_events, "migration_progress",
                        util::json{{"directory_id", id},
                                   {"directory_name", name},
                                   {"total", run.total},
                                   {"completed", run.migrated},
                                   {"directories_completed", run.directories_completed}});

        auto copy_job = [library, name, id, stopped, buffers] {
            return migrate_directory(*library, name, id, stopped, buffers.get());
        };
        auto copied = co_await util::blocking(std::move(copy_job));
        // This branch is for a job that failed as a whole, which adds nothing to the image counts.
        // Errors on single images arrive in `copied->errors` beside the counts of what did
        // succeed.
        if (!copied) {
            auto text = fmt::format("Migration task for directory '{}' panicked: {}", name, copied.error());
            util::log::error(kLogTarget, "[Migration] {}", text);
            state.add_errors(generation, {text});
        } else {
            run.migrated += copied->migrated;
            run.skipped += copied->skipped;
            if (!copied->errors.empty()) state.add_errors(generation, copied->errors);
        }
        ++run.directories_completed;
        state.set_counts(generation, run.migrated, run.directories_completed);
        util::log::info(kLogTarget, "[Migration] Completed directory '{}' ({}/{})", name, run.directories_completed,
                        ids.size());
    }

    // A run whose copies failed must not read as done: one that kept nothing of what it was
    // given has failed, and one that kept part of it says how much.
    std::optional<std::string> failure;
    const bool any_errors = !state.snapshot().errors.empty();
    // With 50 images and at least one error, 0 migrated makes the run failed, 30 lets it complete
    // with a note that only 30 of the 50 were copied, and 50 adds no note.
    if (any_errors && run.migrated == 0 && run.total > 0) {
        failure = fmt::format("Migration failed: none of the {} images could be copied", run.total);
    } else if (any_errors && run.migrated < run.total) {
        state.add_errors(generation, {fmt::format("Only {} of the {} images were copied", run.migrated, run.total)});
    }
    // The cancelled path has to come through here too: until `finish` is called the run counts as
    // winding down and new starts are refused. It also precedes the closing events, so a listener
    // that asks for the status on hearing one finds the final record.
    if (!state.finish(generation, util::now_rfc3339(), failure)) {
        // Stopped during the last directory: the record stays cancelled, and the stop already told
        // the listeners.
        if (!cancelled) util::log::info(kLogTarget, "[Migration] Cancelled by user");
        co_return;
    }
    if (failure) {
        broadcast_event(context.events->migration_events, "migration_error", util::json{{"error", *failure}});
        util::log::error(kLogTarget, "[Migration] {}", *failure);
        co_return;
    }
    broadcast_event(context.events->migration_events, "migration_completed",
                    util::json{{"total_migrated", run.migrated},
                               {"total_skipped", run.skipped},
                               {"directories_completed", run.directories_completed}});
    util::log::info(kLogTarget, "[Migration] Complete: {} migrated, {} skipped, {} directories", run.migrated,
                    run.skipped, run.directories_completed);
}

}  // namespace mirrowdale::services::migration
