/*
 * Tells real damage of an SQLite file from a passing failure, and moves damaged files aside.
 * Damage found by the quick check counts only when a second check on a fresh connection, after a
 * pause, finds it again; a check that could not run never leads to a move. The start-up probe then
 * moves only the sidecars, checks the main file alone, and keeps or undoes the move by that
 * result. `quarantine_database` does no checking of its own: it moves the main file and then its
 * sidecars, so its caller must have settled the question first.
 */
#include "db/resilience.hpp"

#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "db/error_kind.hpp"
#include "util/log.hpp"

namespace mirrowdale::db {

namespace fs = std::filesystem;

namespace {

constexpr const char* kResilienceLogTarget = "mirrowdale_lib::db::resilience";

// A missing file sets the error code as well, so false covers both a file that is absent and one
// that cannot be reached.
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

// The database's path with ".db" turned into ".db-wal" / ".db-shm", as SQLite names them.
fs::path sidecar_path(const fs::path& database, const char* kind) {
    fs::path p = database;
    p.replace_extension(fmt::format("db-{}", kind));
    return p;
}

// UTC to the whole second. Each quarantine takes the stamp once and uses it for all its names, so
// files that belong together can be matched afterwards.
std::string quarantine_stamp() {
    std::time_t now = std::time(nullptr);
    return fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(now));
}

// The connection is local and gone on return, so the caller can rename or remove sidecars straight
// after. Failing to open says nothing about damage and is kept apart from it.
ProbeOutcome probe_once(const fs::path& database) {
    auto connection = open_probe_connection(database);
    if (!connection) return ProbeOutcome::Undetermined;
    return run_quick_check(*connection);
}

// The two flags give three cases for undoing a move. Present and moved: the original is at
// `quarantined`. Present but not moved: the rename failed and the original is still at `live`. Not
// present: whatever is at `live` now was made after the quarantine began.
struct Sidecar {
    const char* kind;
    fs::path live;
    fs::path quarantined;
    bool present = false;  // existed when the quarantine began
    bool moved = false;
};

// Moves each present sidecar aside; answers whether any moved.
bool quarantine(const fs::path& database, std::vector<Sidecar>& sidecars) {
    bool any = false;
    for (auto& s : sidecars) {
        s.present = metadata_readable(s.live);
        if (!s.present) continue;
        std::error_code ec;
        fs::rename(s.live, s.quarantined, ec);
        if (ec) {
            util::log::error(kResilienceLogTarget, "[DbResilience] Could not quarantine {} sidecar {}: {}",
                             database.string(), s.kind, ec.message());
            // `moved` stays false while `present` is true, which later keeps both `restore` and
            // the final clean-up from deleting this original. The other sidecar is still tried.
            continue;
        }
        s.moved = true;
        any = true;
        util::log::error(kResilienceLogTarget, "[DbResilience] {} reports damage; quarantined {} to {}",
                         database.string(), s.kind, s.quarantined.string());
    }
    return any;
}

// The check without sidecars still failed: the main file itself is damaged, and the log may hold
// the only copy of recent commits.  Put everything back as it was.
void restore(const fs::path& database, std::vector<Sidecar>& sidecars) {
    for (auto& s : sidecars) {
        std::error_code ec;
        if (s.moved) {
            // The re-check may have made a new file at `live`; a POSIX rename replaces it with the
            // original in one step.
            fs::rename(s.quarantined, s.live, ec);
            if (ec) {
                util::log::error(kResilienceLogTarget, "[DbResilience] Could not restore {} sidecar of {} from {}: {}",
                                 s.kind, database.string(), s.quarantined.string(), ec.message());
                continue;
            }
            s.moved = false;
        } else if (!s.present) {
            // Only the re-check can have made this file; it did not exist before.
            fs::remove(s.live, ec);
        }
    }
    util::log::error(kResilienceLogTarget,
                     "[DbResilience] {} is still damaged without its sidecars; put them back in "
                     "place for repair",
                     database.string());
}

void pause_before_recheck(const ProbeOptions& options) {
    if (options.pause_before_recheck)
        options.pause_before_recheck();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

}  // namespace

bool has_database_header(const fs::path& database) {
    static constexpr char kHeader[] = "SQLite format 3";  // and its terminating zero: 16 bytes
    std::ifstream in(database, std::ios::binary);
    // A file that cannot be opened is not proof of damage. Answering false here would make
    // `confirm_database_damage` condemn it without a quick check.
    if (!in) return true;
    char head[sizeof kHeader] = {};
    in.read(head, sizeof head);
    const auto read = in.gcount();
    // SQLite treats a file of zero bytes as a new, empty database.
    if (read == 0) return true;
    // A short file fails on its length: with 7 bytes, `gcount` is 7 and not 16, so the answer is
    // false even if those bytes match the header's start.
    return read == static_cast<std::streamsize>(sizeof head) && std::memcmp(head, kHeader, sizeof head) == 0;
}

bool names_database_damage(std::string_view error_text) { return error_kind(error_text) == ErrorKind::Damaged; }

// The header is tested first because a wrong one settles the matter without a connection or a
// pause. Otherwise both probes must say Damaged; Damaged followed by Undetermined answers false.
bool confirm_database_damage(const fs::path& database, const ProbeOptions& options) {
    if (!has_database_header(database)) return true;
    if (probe_once(database) != ProbeOutcome::Damaged) return false;
    pause_before_recheck(options);
    return probe_once(database) == ProbeOutcome::Damaged;
}

Result<fs::path> quarantine_database(const fs::path& database) {
    const std::string stamp = quarantine_stamp();
    const std::string name = database.filename().string();
    const fs::path folder = database.parent_path();
    const fs::path aside = folder / fmt::format("{}.damaged-{}.bak", name, stamp);
    std::error_code ec;
    // The main file goes first. If its move fails, the function returns before touching the
    // sidecars, so the database is not parted from a log that may hold commits.
    fs::rename(database, aside, ec);
    if (ec) {
        util::log::error(kResilienceLogTarget, "[DbResilience] Could not quarantine damaged {}: {}", database.string(),
                         ec.message());
        return std::unexpected(ec.message());
    }
    util::log::error(kResilienceLogTarget, "[DbResilience] {} is damaged; quarantined it to {}", database.string(),
                     aside.string());
    // A sidecar that cannot be moved is only logged: the main file has already gone, and its new
    // path is still the answer. `ec` is reused, and each rename sets or clears it.
    for (const char* kind : {"wal", "shm"}) {
        const fs::path live = sidecar_path(database, kind);
        if (!metadata_readable(live)) continue;
        const fs::path moved = folder / fmt::format("{}.{}.damaged-{}.bak", name, kind, stamp);
        fs::rename(live, moved, ec);
        if (ec)
            util::log::error(kResilienceLogTarget, "[DbResilience] Could not quarantine {} sidecar {}: {}",
                             database.string(), kind, ec.message());
        else
            util::log::error(kResilienceLogTarget, "[DbResilience] {} reports damage; quarantined {} to {}",
                             database.string(), kind, moved.string());
    }
    return aside;
}

// Without SQLITE_OPEN_CREATE a missing file is an error. NOMUTEX turns off SQLite's own locking of
// the connection, so it must not be used by two threads at once.
Result<Connection> open_probe_connection(const fs::path& database) {
    return Connection::open(database, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// Damage can show up while preparing, while stepping or in the text of the first row, so all three
// are examined. Errors of other kinds, such as a busy database, give Undetermined.
ProbeOutcome run_quick_check(Connection& connection) {
    auto damaged_code = [&] {
        // Extended codes carry the primary code in the low byte: SQLITE_CORRUPT_VTAB is 267, and
        // 267 & 0xff is 11, SQLITE_CORRUPT.
        int primary = connection.error_code() & 0xff;
        return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? ProbeOutcome::Damaged
                                                                      : ProbeOutcome::Undetermined;
    };
    auto statement = connection.prepare("PRAGMA quick_check");
    if (!statement) return damaged_code();
    auto row = statement->step();
    if (!row) return damaged_code();
    if (!*row || statement->column_type(0) != SQLITE_TEXT) return ProbeOutcome::Undetermined;
    // A sound database gives the single row "ok"; otherwise the rows describe problems, and the
    // first is enough to decide.
    return statement->column_text(0) == "ok" ? ProbeOutcome::Healthy : ProbeOutcome::Damaged;
}

bool probe_and_quarantine_main_database(const fs::path& data_dir, const ProbeOptions& options) {
    const fs::path database = data_dir / "library.db";
    if (!metadata_readable(database)) return false;
    auto first = open_probe_connection(database);
    if (!first) return false;
    auto outcome = run_quick_check(*first);
    *first = Connection();
    // Each probe connection is replaced by an empty one as soon as its check is done, ahead of the
    // pause and of any rename.
    if (outcome != ProbeOutcome::Damaged) return false;

    pause_before_recheck(options);

    auto second = open_probe_connection(database);
    if (!second) {
        util::log::warn(kResilienceLogTarget, "[DbResilience] {} could not be re-probed; leaving sidecars in place",
                        database.string());
        return false;
    }
    outcome = run_quick_check(*second);
    *second = Connection();
    if (outcome == ProbeOutcome::Healthy) {
        util::log::info(kResilienceLogTarget, "[DbResilience] Transient quick_check failure cleared for {}",
                        database.string());
        return false;
    }
    if (outcome == ProbeOutcome::Undetermined) {
        util::log::warn(kResilienceLogTarget, "[DbResilience] {} could not be re-probed; leaving sidecars in place",
                        database.string());
        return false;
    }

    const std::string stamp = quarantine_stamp();
    const std::string name = database.filename().string();
    std::vector<Sidecar> sidecars;
    for (const char* kind : {"wal", "shm"}) {
        sidecars.push_back({kind, sidecar_path(database, kind),
                            database.parent_path() / fmt::format("{}.{}.damaged-{}.bak", name, kind, stamp)});
    }
    // With no sidecar present, or none that could be moved, nothing has changed, so there is
    // nothing to check again or put back.
    if (!quarantine(database, sidecars)) return false;

    // Keep the move only if the main file alone reads back sound.
    if (probe_once(database) == ProbeOutcome::Healthy) {
        // The read-only re-check leaves fresh, empty sidecars behind; they go too, so the first
        // writer starts clean.  One whose move failed is the damaged original and stays.
        for (const auto& s : sidecars) {
            std::error_code ec;
            if (s.moved || !s.present) fs::remove(s.live, ec);
        }
        return true;
    }
    // Reached when the check gives Undetermined as well as Damaged: only a Healthy result
    // justifies keeping the log away from its database.
    restore(database, sidecars);
    return false;
}

}  // namespace mirrowdale::db
