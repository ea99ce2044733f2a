#pragma once
// `MigrationState`: the one record of the library migration, shared by its routes and the run
// that copies per-directory image rows into the main database.  It lives in memory only.
//
// What it promises: one run at a time.  Every start takes a new run number (the generation) in
// the same locked step as its running check, and a run writes the record only while its number is
// still the current one; a run that was stopped (or superseded) ends at its next check and leaves
// the record alone.  A start is also refused while a stopped run is still winding down, and while
// a cleanup or a source deletion is working, so two jobs never touch the same rows at once.
//
// The lock is held only for short reads and writes of the record, never across database work or
// an await, so a plain mutex serves readers and writers without holding up a thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace mirrowdale::services::migration {

enum class MigrationStatus { Idle, Running, Completed, Failed, Cancelled };
enum class MigrationDirection { ToMainDb, ToPerDirectory };
enum class MigrationMode { Full, Selective };

std::string_view status_text(MigrationStatus status);
std::string_view direction_text(MigrationDirection direction);

struct MigrationProgress {
    std::uint64_t total = 0;
    std::uint64_t completed = 0;
    std::optional<std::string> current_directory;
    std::optional<std::int64_t> current_directory_id;
    std::uint64_t directories_total = 0;
    std::uint64_t directories_completed = 0;
};

struct MigrationRecord {
    MigrationStatus status = MigrationStatus::Idle;
    MigrationDirection direction = MigrationDirection::ToMainDb;
    std::optional<MigrationMode> mode;
    std::optional<std::vector<std::int64_t>> directory_ids;
    std::optional<MigrationProgress> progress;
    std::vector<std::string> errors;
    std::optional<std::string> started_at;
    std::optional<std::string> completed_at;
};

// What keeps a start from being admitted; none when it may go.
enum class Busy { None, Running, WindingDown, Maintenance };

class MigrationState {
public:
    // A copy of the record, taken under the lock.
    MigrationRecord snapshot() const;

    // The running check and the preparation of the record for a new run, in one step.  Answers the
    // new run's number, or what keeps it from starting (the record is then unchanged).
    struct Admission {
        Busy busy = Busy::None;
        std::uint64_t generation = 0;
    };
    Admission begin_run(MigrationMode mode, std::vector<std::int64_t> ids, std::string started_at);

    // Stops the running run: status cancelled, the completion time set.  False when nothing runs.
    bool stop(std::string completed_at);

    // A run's own writes; each does nothing once `generation` is no longer current or the run was
    // stopped (the record then belongs to the stop, or to the next run).
    bool is_current(std::uint64_t generation) const;
    void set_total(std::uint64_t generation, std::uint64_t total);
    void set_current_directory(std::uint64_t generation, std::string name, std::int64_t id);
    void add_errors(std::uint64_t generation, const std::vector<std::string>& errors);
    void set_counts(std::uint64_t generation, std::uint64_t completed, std::uint64_t directories_completed);
    // The end of a run.  A run that is still running becomes completed, or failed with `failure`
    // appended to its errors when one is given, and answers true; a stopped one keeps its cancelled
    // status (and answers false).  Either way the run has ended, so the next start may go.
    bool finish(std::uint64_t generation, std::string completed_at, std::optional<std::string> failure = std::nullopt);

    // A cleanup or source deletion: refused while a run is running or winding down, or another
    // such job works (what keeps it is answered; None when admitted); while held, starts are refused.
    Busy begin_maintenance();
    void end_maintenance();
    // Back to the record of process start (after a successful cleanup).
    void reset();

private:
    bool writable(std::uint64_t generation) const;  // under the lock

    mutable std::mutex mutex_;
    MigrationRecord record_;
    std::uint64_t generation_ = 0;
    bool run_active_ = false;
    bool maintenance_ = false;
};

// The status object of GET /api/settings/migration/status: zeros and nulls where the record has
// no progress.
util::json status_json(const MigrationRecord& record);
// The progress object of the overview, or null.
util::json progress_json(const std::optional<MigrationProgress>& progress);

}  // namespace mirrowdale::services::migration
