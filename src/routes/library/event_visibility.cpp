/*
 * Decides for each library event whether one streaming client may receive it. Events that name a
 * directory are checked against a snapshot of what each open library holds and shows to the
 * client's zone; the others pass once they parse as objects. The snapshot is kept between events
 * and retaken on the blocking pool when it is too old or the family lock has changed. Where the
 * answer cannot be established, the event is withheld.
 */
#include "routes/library/event_visibility.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "routes/prelude.hpp"
#include "state/visibility.hpp"

namespace mirrowdale::routes::library {
namespace {

using server::ClientZone;
using Clock = std::chrono::steady_clock;

// What one library lets the client see, or nothing when it could not be read.
struct LibraryView {
    // Set only after both queries succeed, so a half-read library never looks like one with
    // nothing hidden.
    bool readable = false;
    state::DirectoryVisibility visible;
    // Every directory id the library holds, visible or not; admits() needs it to tell a hidden
    // directory from one that belongs to another library.
    std::unordered_set<std::int64_t> present;
};

struct Snapshot {
    Clock::time_point taken;
    bool family_locked = false;
    std::string primary_uuid;
    std::unordered_map<std::string, LibraryView> libraries;  // by uuid
};

// Returns nothing on any failed step rather than the ids read so far, because a partial set would
// make existing directories look absent.
std::optional<std::unordered_set<std::int64_t>> all_directory_ids(db::Connection& connection) {
    auto statement = connection.prepare("SELECT id FROM watch_directories");
    if (!statement) return std::nullopt;
    std::unordered_set<std::int64_t> ids;
    for (auto row = statement->step();; row = statement->step()) {
        if (!row) return std::nullopt;
        if (!*row) break;
        ids.insert(statement->column_int64(0));
    }
    return ids;
}

LibraryView read_view(const db::Library& library, ClientZone zone, bool locked) {
    LibraryView view;
    auto connection = library.pool.get();
    if (!connection) return view;
    auto visible = state::query_visible_directories(connection->get(), zone, locked);
    auto present = all_directory_ids(connection->get());
    if (!visible || !present) return view;
    view.readable = true;
    view.visible = std::move(*visible);
    view.present = std::move(*present);
    return view;
}

Snapshot take_snapshot(const state::AppState& state, ClientZone zone, bool locked) {
    Snapshot snapshot;
    // Stamped before the libraries are read, so the time spent reading counts towards the
    // snapshot's age.
    snapshot.taken = Clock::now();
    snapshot.family_locked = locked;
    if (!state->libraries) return snapshot;
    snapshot.primary_uuid = state->libraries->primary()->uuid;
    for (const auto& library : state->libraries->all_libraries())
        snapshot.libraries.emplace(library->uuid, read_view(*library, zone, locked));
    return snapshot;
}

// The directory an event names, and the library it names if any.
struct NamedDirectory {
    std::int64_t id = 0;
    std::optional<std::string> library_id;
};

// Returns nothing when the event names no directory, which decide() treats as open to everyone.
std::optional<NamedDirectory> named_directory(const util::json& event) {
    auto data = event.find("data");
    if (data == event.end() || !data->is_object()) return std::nullopt;
    auto type = event.find("type");
    // A directory_added event carries the directory itself, so its id is under "id"; other events
    // refer to it as "directory_id".
    bool added = type != event.end() && type->is_string() && *type == "directory_added";
    auto id = data->find(added ? "id" : "directory_id");
    if (id == data->end() || !id->is_number_integer()) return std::nullopt;
    NamedDirectory named{id->get<std::int64_t>(), std::nullopt};
    if (auto lib = data->find("library_id"); lib != data->end() && lib->is_string()) named.library_id = lib->get<std::string>();
    return named;
}

// With a library named, only that library counts, and an unknown or unreadable one refuses.
// Without one, the id may exist in several libraries, so each that holds it must show it: if id 7
// is visible in one and hidden in another, the event is withheld. An id found nowhere is refused
// too.
bool admits(const Snapshot& snapshot, const NamedDirectory& named) {
    auto sees = [&](const LibraryView& view) { return view.present.contains(named.id) && view.visible.admits(named.id); };
    if (named.library_id) {
        std::string uuid = *named.library_id == "primary" ? snapshot.primary_uuid : *named.library_id;
        auto it = snapshot.libraries.find(uuid);
        return it != snapshot.libraries.end() && it->second.readable && sees(it->second);
    }
    bool seen = false;
    for (const auto& [uuid, view] : snapshot.libraries) {
        if (!view.readable) return false;
        if (!view.present.contains(named.id)) continue;
        if (!view.visible.admits(named.id)) return false;
        seen = true;
    }
    return seen;
}

struct FilterState {
    state::AppState state;
    ClientZone zone;
    std::chrono::milliseconds refresh;
    std::optional<Snapshot> snapshot;
};

// Takes the state and the payload by value, so both outlive any suspension at the co_await below.
asio::awaitable<bool> decide(std::shared_ptr<FilterState> f, std::string payload) {
    bool locked = f->state->family_mode_locked.load();
    // The host machine with the lock off receives everything, so no parsing or snapshot is needed.
    if (f->zone == ClientZone::Localhost && !locked) co_return true;
    auto event = util::parse_json(payload);
    // Frames that are not an event object never come from the bus's sender: not for this client.
    if (!event || !event->is_object()) co_return false;
    auto named = named_directory(*event);
    if (!named) co_return true;
    // A changed lock makes the snapshot stale at once, whatever its age, because visibility was
    // computed for the old lock state.
    bool stale = !f->snapshot || f->snapshot->family_locked != locked ||
                 Clock::now() - f->snapshot->taken >= f->refresh;
    if (stale) {
        auto work = [state = f->state, zone = f->zone, locked] { return take_snapshot(state, zone, locked); };
        auto taken = co_await util::blocking(std::move(work));
        // A failed refresh withholds the event and leaves the old snapshot in place; it is still
        // stale, so the next event that names a directory tries again.
        if (!taken) co_return false;
        f->snapshot = std::move(*taken);
    }
    co_return admits(*f->snapshot, *named);
}

}  // namespace

// Each call makes its own state, so streams do not share snapshots, while copies of one filter do.
// The payload is copied because the view may not last as long as the coroutine.
server::FrameFilter event_visibility_filter(state::AppState state, ClientZone zone, std::chrono::milliseconds refresh) {
    auto f = std::make_shared<FilterState>(FilterState{std::move(state), zone, refresh, std::nullopt});
    return [f](std::string_view payload) { return decide(f, std::string(payload)); };
}

}  // namespace mirrowdale::routes::library
