// GET /api/directories/parents: the parent folders of one or every open library, with their
// child counts and combined flags.
// DELETE /api/directories/parents: stops treating a folder as a parent, removing its child
// directories or keeping them as ordinary watched directories.
//
// The parent stops being polled before anything else, and the removal waits until no pass is
// still adding a folder of it, so no child appears behind the removal's back. A removal then
// deletes the child rows, in one statement, and only then drops their watches, deletes their
// databases and cancels their waiting tasks, so a failure never leaves rows that point at deleted
// databases.

#include <algorithm>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/directories/log_target.hpp"
#include "routes/prelude.hpp"
#include "services/watch/file_tracker.hpp"
#include "services/watch/parent_polling.hpp"
#include "services/watch/removed_subfolders.hpp"
#include "services/watch/watch_refresh.hpp"
#include "state/lookups.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kParentDirectoryDelete{"ParentDirectoryDelete",
                                          {{"path", FieldKind::String},
                                           {"library_id", FieldKind::String, Presence::Optional},
                                           {"remove_children", FieldKind::Boolean, Presence::Optional}}};

// A client sees a parent folder only through the children it may see: one with none is left out,
// and the count is of those it sees.
ApiResult<void> list_parents_of(const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                const db::Library& library, json& into) {
    TRY(visible, visible_directories(state, peer, library));
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(parents, db::parent_folders(connection.get()));
    for (auto& parent : parents) {
        if (!visible.unrestricted) {
            TRY_DB(children, db::children_of_parent(connection.get(), parent.path));
            parent.child_count =
                std::count_if(children.begin(), children.end(), [&](std::int64_t id) { return visible.admits(id); });
            if (parent.child_count == 0) continue;
        }
        into.push_back(json{{"auto_age_detect", parent.auto_age_detect},
                            {"auto_tag", parent.auto_tag},
                            {"child_count", parent.child_count},
                            {"library_id", library.uuid},
                            {"library_name", library.name},
                            {"path", std::move(parent.path)},
                            {"recursive", parent.recursive}});
    }
    return {};
}

// A client that may not see every child of the folder may not remove it: a hidden child is
// "Directory not found", and nothing is changed.
ApiResult<> require_visible_children(const state::AppState& state,
                                     const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                     const db::Library& library, const std::string& path) {
    TRY(visible, visible_directories(state, peer, library));
    if (visible.unrestricted) return json();
    TRY_WITH(connection, library.pool.get(), pool_error);
    TRY_DB(ids, db::children_of_parent(connection.get(), path));
    for (auto id : ids)
        if (!visible.admits(id)) return std::unexpected(ApiError::not_found("Directory not found"));
    return json();
}

ApiResult<> remove_parent(const state::AppState& state, const db::LibraryRef& library, const std::string& path,
                          bool remove_children) {
    TRY_WITH(connection, library->pool.get(), pool_error);
    auto& c = connection.get();
    // The folder is no parent any more: what was removed from it need not be remembered.
    services::forget_parent_removals(*library, path);
    if (!remove_children) {
        TRY_DB(cleared, db::clear_parent(c, path));
        return json{{"cleared", cleared},
                    {"message", fmt::format("Stopped watching parent directory ({} directories kept)", cleared)},
                    {"removed", 0}};
    }
    TRY_DB(ids, db::children_of_parent(c, path));
    TRY_DB(removed, db::delete_children_of_parent(c, path));
    connection.release();  // the tasks' update takes its own
    if (auto watcher = state->directory_watcher.get())
        for (auto id : ids) services::unwatch_directory(*watcher->watches(), {library->uuid, id});
    cancel_waiting_tasks(state, *library, ids);
    for (auto id : ids) {
        services::forget_root_device(*library, id);
        if (auto deleted = db::retire_directory_database(library->directory_dbs, id); !deleted)
            util::log::warn(kLogTarget, "[ParentDir] Failed to delete DB for dir {}: {}", id, deleted.error());
    }
    return json{{"cleared", 0},
                {"message", fmt::format("Removed parent directory and {} child directories", removed)},
                {"removed", removed}};
}

}  // namespace

asio::awaitable<http::Response> list_parent_directories(http::Request& req, state::AppState& state) {
    auto library_id = query_library_id(req);
    if (!library_id) co_return std::move(library_id.error());
    std::vector<db::LibraryRef> chosen;
    if (!*library_id) {
        chosen = state->libraries->all_libraries();
    } else {
        auto library = select_request_library(state, *library_id);
        if (!library) co_return server::api_error_response(std::move(library.error()));
        chosen.push_back(*library);
    }
    auto work = [state, peer = req.peer, chosen = std::move(chosen)]() -> ApiResult<> {
        json parents = json::array();
        for (const auto& library : chosen) TRY_OK(list_parents_of(state, peer, *library, parents));
        return json{{"parents", std::move(parents)}};
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> delete_parent_directory(http::Request& req, state::AppState& state) {
    auto body = read_record(req, kParentDirectoryDelete);
    if (!body) co_return std::move(body.error());
    std::optional<std::string> library_id;
    if (body->contains("library_id")) library_id = (*body)["library_id"].get<std::string>();
    auto library = select_request_library(state, library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    const std::string path = (*body)["path"];
    const bool remove_children = body->value("remove_children", false);
    auto check = [state, peer = req.peer, library = *library, path] {
        return require_visible_children(state, peer, *library, path);
    };
    auto checked = co_await util::blocking(std::move(check));
    if (!checked || !*checked) co_return finish(std::move(checked));
    if (auto watcher = state->directory_watcher.get())
        co_await services::retire_parent_directory(watcher->parents(), path);
    auto work = [state, library = *library, path, remove_children] {
        return remove_parent(state, library, path, remove_children);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
