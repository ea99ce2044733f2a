#pragma once
// `run_migration`: the background run that copies the listed watched directories, one after
// the other, into the primary library's main database, keeping `MigrationState` and the
// migration channel of the event bus up to date.  The start routes spawn it and nobody awaits it.

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/migration/migration_state.hpp"

namespace mirrowdale::services::migration {

inline constexpr std::string_view kLogTarget = "mirrowdale_lib::routes::migration";

struct RunContext {
    db::LibraryRef library;
    std::shared_ptr<EventBus> events;
    std::shared_ptr<MigrationState> state;
};

// Runs the copy of `ids` (in order; an id listed twice is copied twice) as run `generation`,
// which `MigrationState::begin_run` handed out.  A stop ends it before the next batch of images;
// it then sends nothing more and leaves the cancelled record as the stop wrote it.
boost::asio::awaitable<void> run_migration(RunContext context, std::uint64_t generation, std::vector<std::int64_t> ids);

}  // namespace mirrowdale::services::migration
