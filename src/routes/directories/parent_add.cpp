// POST /api/directories/add-parent: makes every immediate subfolder of one chosen folder a watched
// directory of one library, each with its database and a queued first scan, and registers the
// chosen folder as a parent, so that subfolders made later are added by the watcher's poll.
//
// Subfolders go in the byte order of their names; one that an open library already watches is
// reported in `skipped` and left as it is, and a `dumpster` folder is passed over.  A subfolder (or the folder a link in the parent leads
// to) that may never be watched — the root, a library's data folder, a folder holding one — is
// passed over.  Only the host machine may choose the folder.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/create.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/host_paths.hpp"
#include "routes/prelude.hpp"
#include "services/media/media_files.hpp"
#include "services/media/path_text.hpp"
#include "services/task_queue/task_types.hpp"
#include "services/watch/parent_polling.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "services/watch/watch_refresh.hpp"
#include "state/task_queue_access.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

constexpr std::string_view kParentsLogTarget = "mirrowdale_lib::routes::directories::parents";

const util::Record kParentDirectoryCreate{"ParentDirectoryCreate",
                                          {{"path", FieldKind::String},
                                           {"recursive", FieldKind::Boolean, Presence::Defaulted},
                                           {"auto_tag", FieldKind::Boolean, Presence::Defaulted},
                                           {"auto_age_detect", FieldKind::Boolean, Presence::Defaulted},
                                           {"library_id", FieldKind::String, Presence::Optional}}};

struct ParentRequest {
    std::string path;
    bool recursive = true, auto_tag = true, auto_age_detect = false;
    std::optional<std::string> library_id;
};

struct Added {
    std::int64_t id;
    std::string name, path;
};

struct Outcome {
    db::LibraryRef library;
    std::string parent_path;
    std::vector<Added> added;
    std::vector<std::string> skipped;
};

// The entries of `folder` that are folders, links to folders included, in the byte order of
// their names.  Entries that vanish or cannot be looked at are passed over.
ApiResult<std::vector<fs::path>> subfolders(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return std::unexpected(ApiError::internal(fmt::format("Failed to read directory: {}", std::strerror(errno))));
    std::vector<fs::path> found;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        // The app's own dumpster holds what the user discarded: never a directory to watch.
        if (name == "." || name == ".." || name == services::kDumpsterFolder) continue;
        fs::path full = folder / std::string(name);
        struct stat st {};
        if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found.push_back(std::move(full));
    }
    ::closedir(dir);
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return found;
}

std::unordered_set<std::string> watched_paths(const state::AppState& state) {
    std::unordered_set<std::string> paths;
    for (const auto& library : state->libraries->all_libraries()) {
        auto connection = library->pool.get();
        if (!connection) continue;
        auto rows = db::watch_directory_paths(connection->get());
        if (!rows) continue;
        for (auto& [path, id] : *rows) paths.insert(std::move(path));
    }
    return paths;
}

// The watcher's own way of adding a subfolder (row, database, scan), usable before the watcher
// runs: only the libraries and the queue are needed.
services::WatcherContext adding_context(const state::AppState& state) {
    services::WatcherContext context;
    context.libraries = state->libraries;
    context.enqueue_task = [state](std::string_view type_word, const json& payload,
                                   int priority) -> std::expected<std::optional<std::int64_t>, std::string> {
        auto type = services::task_queue::parse_task_type(type_word);
        if (!type) return std::unexpected(fmt::format("Unknown task type: {}", type_word));
        auto queued = state::enqueue_task(state, *type, payload, priority);
        if (!queued) return std::unexpected(queued.error().message);
        return *queued;
    };
    return context;
}

ApiResult<Outcome> add_parent_blocking(const state::AppState& state, const ParentRequest& r) {
    std::error_code ec;
    fs::path parent = fs::canonical(fs::path(r.path), ec);
    if (ec || r.path.empty())
        return std::unexpected(ApiError::bad_request(fmt::format("Path does not exist: {}", r.path)));
    if (!fs::is_directory(parent, ec) || ec) return std::unexpected(ApiError::bad_request("Path is not a directory"));
    TRY(found, subfolders(parent));
    if (found.empty()) return std::unexpected(ApiError::bad_request("No subdirectories found in the selected folder"));
    TRY(library, select_request_library(state, r.library_id));

    Outcome outcome{library, services::lossy_path_text(parent.native()), {}, {}};
    // Added again by hand: every subfolder counts, also those removed from it before.
    services::forget_parent_removals(*library, outcome.parent_path);
    const auto known = watched_paths(state);
    const auto context = adding_context(state);
    for (const auto& entry : found) {
        fs::path real = fs::canonical(entry, ec);
        if (ec) real = entry;
        std::string text = services::lossy_path_text(real.native());
        if (known.contains(text)) {
            outcome.skipped.push_back(std::move(text));
            continue;
        }
        if (auto refused = refused_place(state, real, text)) {
            util::log::warn(kParentsLogTarget, "[Directories] Not watching {}: {}", util::escape_log_text(text),
                            refused->message);
            continue;
        }
        auto last = real.filename().string();
        std::string name = services::is_valid_utf8(last) && !last.empty() ? last : "Unknown";
        TRY_DB(id, services::auto_add_subdirectory(context, text, name, outcome.parent_path, library, r.recursive,
                                                   r.auto_tag, r.auto_age_detect));
        outcome.added.push_back({id, std::move(name), std::move(text)});
    }
    return outcome;
}

}  // namespace

asio::awaitable<http::Response> add_parent_directory(http::Request& req, state::AppState& state) {
    auto body = read_record(req, kParentDirectoryCreate);
    if (!body) co_return std::move(body.error());
    if (auto refused = routes::host_path_refusal(req, state)) co_return server::api_error_response(*refused);
    ParentRequest r;
    r.path = (*body)["path"].get<std::string>();
    r.recursive = body->value("recursive", true);
    r.auto_tag = body->value("auto_tag", true);
    r.auto_age_detect = body->value("auto_age_detect", false);
    if (body->contains("library_id")) r.library_id = (*body)["library_id"].get<std::string>();

    auto work = [state, r] { return add_parent_blocking(state, r); };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    if (!*joined) co_return server::api_error_response(std::move(joined->error()));
    Outcome outcome = std::move(**joined);

    for (const auto& a : outcome.added) state::allow_asset_path(state, a.path);
    if (auto watcher = state->directory_watcher.get()) {
        auto watch = [watcher, outcome, r] {
            for (const auto& a : outcome.added)
                services::try_watch_directory(*watcher, a.id, a.path, r.recursive, outcome.library);
            services::register_parent_directory(*watcher->parents(), outcome.parent_path, r.recursive, r.auto_tag,
                                                r.auto_age_detect, outcome.library);
        };
        (void)co_await util::blocking(std::move(watch));
    }
    json added = json::array();
    for (const auto& a : outcome.added) added.push_back({{"id", a.id}, {"name", a.name}, {"path", a.path}});
    co_return server::json_result_response(json{{"added", std::move(added)},
                                                {"message", fmt::format("Added {} directories, skipped {} existing",
                                                                        outcome.added.size(), outcome.skipped.size())},
                                                {"skipped", outcome.skipped}});
}

}  // namespace mirrowdale::routes::directories
