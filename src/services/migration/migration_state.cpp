/*
 * Keeps the record of one migration run behind a mutex, admits or refuses new work, and turns the
 * record into JSON. A run starts with begin_run, whose generation number the worker passes to each
 * later update, so that updates from an outdated run are dropped. A stop only marks the record
 * cancelled; the run keeps its slot until the worker calls finish. Maintenance and runs exclude
 * each other through the same checks. Readers take a snapshot and format that, so no lock is held
 * while JSON is built.
 */
#include "services/migration/migration_state.hpp"

namespace mirrowdale::services::migration {

std::string_view status_text(MigrationStatus status) {
    switch (status) {
        case MigrationStatus::Idle:
            return "idle";
        case MigrationStatus::Running:
            return "running";
        case MigrationStatus::Completed:
            return "completed";
        case MigrationStatus::Failed:
            return "failed";
        case MigrationStatus::Cancelled:
            return "cancelled";
    }
    // Reached only when the value matches no enumerator, as after a cast from an integer.
    return "idle";
}

std::string_view direction_text(MigrationDirection direction) {
    return direction == MigrationDirection::ToPerDirectory ? "to_per_directory" : "to_main_db";
}

// Returns a copy made under the lock, so the caller sees one consistent moment and later updates
// don't touch it.
MigrationRecord MigrationState::snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
}

// A refusal returns the reason with generation 0 and leaves the record as it was. The checks and
// the claim share one lock, so two callers cannot both be admitted.
MigrationState::Admission MigrationState::begin_run(MigrationMode mode, std::vector<std::int64_t> ids,
                                                    std::string started_at) {
    std::lock_guard lock(mutex_);
    if (record_.status == MigrationStatus::Running) return {Busy::Running, 0};
    if (run_active_) return {Busy::WindingDown, 0};
    if (maintenance_) return {Busy::Maintenance, 0};
    MigrationProgress progress;
    // Must be read before ids is moved into the record below. Duplicates count: ids 4, 4, 7 give a
    // total of 3.
    progress.directories_total = ids.size();
    record_.status = MigrationStatus::Running;
    record_.direction = MigrationDirection::ToMainDb;
    record_.mode = mode;
    record_.directory_ids = std::move(ids);
    record_.progress = progress;
    record_.errors.clear();
    record_.started_at = std::move(started_at);
    record_.completed_at.reset();
    run_active_ = true;
    // Incremented before it is returned, so the caller holds the new current number: if it was 2,
    // this run gets 3 and updates carrying 2 no longer match.
    return {Busy::None, ++generation_};
}

// Leaves run_active_ set, so begin_run answers WindingDown until the worker calls finish.
bool MigrationState::stop(std::string completed_at) {
    std::lock_guard lock(mutex_);
    if (record_.status != MigrationStatus::Running) return false;
    record_.status = MigrationStatus::Cancelled;
    record_.completed_at = std::move(completed_at);
    return true;
}

// Takes no lock itself; the caller must already hold mutex_, and locking again here would lock it
// twice on one thread.
bool MigrationState::writable(std::uint64_t generation) const {
    return generation == generation_ && record_.status == MigrationStatus::Running;
}

bool MigrationState::is_current(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return writable(generation);
}

void MigrationState::set_total(std::uint64_t generation, std::uint64_t total) {
    std::lock_guard lock(mutex_);
    if (writable(generation) && record_.progress) record_.progress->total = total;
}

void MigrationState::set_current_directory(std::uint64_t generation, std::string name, std::int64_t id) {
    std::lock_guard lock(mutex_);
    if (!writable(generation) || !record_.progress) return;
    record_.progress->current_directory = std::move(name);
    record_.progress->current_directory_id = id;
}

void MigrationState::add_errors(std::uint64_t generation, const std::vector<std::string>& errors) {
    std::lock_guard lock(mutex_);
    // The texts of the directory that was being copied when the stop came still belong to the
    // stopped run's record.
    if (generation != generation_) return;
    record_.errors.insert(record_.errors.end(), errors.begin(), errors.end());
}

// Checks the generation but not the status, unlike set_total, so work committed around a stop
// still reaches the cancelled record.
void MigrationState::set_counts(std::uint64_t generation, std::uint64_t completed,
                                std::uint64_t directories_completed) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || !record_.progress) return;
    record_.progress->completed = completed;
    record_.progress->directories_completed = directories_completed;
}

bool MigrationState::finish(std::uint64_t generation, std::string completed_at, std::optional<std::string> failure) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return false;
    // Cleared before the status check so that a cancelled run also frees its slot; such a run
    // returns false and keeps its Cancelled status and the completion time set by stop.
    run_active_ = false;
    if (record_.status != MigrationStatus::Running) return false;
    record_.status = failure ? MigrationStatus::Failed : MigrationStatus::Completed;
    if (failure) record_.errors.push_back(std::move(*failure));
    record_.completed_at = std::move(completed_at);
    if (record_.progress) {
        record_.progress->current_directory.reset();
        record_.progress->current_directory_id.reset();
    }
    return true;
}

Busy MigrationState::begin_maintenance() {
    std::lock_guard lock(mutex_);
    if (record_.status == MigrationStatus::Running) return Busy::Running;
    if (run_active_) return Busy::WindingDown;
    if (maintenance_) return Busy::Maintenance;
    maintenance_ = true;
    return Busy::None;
}

void MigrationState::end_maintenance() {
    std::lock_guard lock(mutex_);
    maintenance_ = false;
}

// Replaces only the record: the generation, the active-run flag and the maintenance flag stay, so
// a worker still winding down continues to block a new run.
void MigrationState::reset() {
    std::lock_guard lock(mutex_);
    record_ = MigrationRecord{};
}

namespace {
util::json optional_json(const auto& value) { return value ? util::json(*value) : util::json(nullptr); }
}  // namespace

util::json status_json(const MigrationRecord& record) {
    const MigrationProgress empty;
    // Without progress, the reference binds to the local default, so the keys are present either
    // way.
    const MigrationProgress& p = record.progress ? *record.progress : empty;
    return util::json{{"status", status_text(record.status)},
                      {"total", p.total},
                      {"completed", p.completed},
                      {"current_directory", optional_json(p.current_directory)},
                      {"current_directory_id", optional_json(p.current_directory_id)},
                      {"directories_total", p.directories_total},
                      {"directories_completed", p.directories_completed},
                      {"errors", record.errors},
                      {"started_at", optional_json(record.started_at)},
                      {"completed_at", optional_json(record.completed_at)}};
}

// Missing progress gives a JSON null for the whole value, whereas status_json fills in defaults.
util::json progress_json(const std::optional<MigrationProgress>& progress) {
    if (!progress) return nullptr;
    return util::json{{"total", progress->total},
                      {"completed", progress->completed},
                      {"current_directory", optional_json(progress->current_directory)},
                      {"current_directory_id", optional_json(progress->current_directory_id)},
                      {"directories_total", progress->directories_total},
                      {"directories_completed", progress->directories_completed}};
}

}  // namespace mirrowdale::services::migration
