/*
 * Decides what only the person at the host machine may do, and vets the folder chosen as a
 * dumpster. The refusal functions share one test of the request and differ only in their message;
 * an empty optional means the request may go on. The folder check stands apart from that test: it
 * looks only at the path, so a caller that needs both must ask for both.
 */
#include "routes/host_paths.hpp"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "db/watched_path.hpp"
#include "server/auth/access_control.hpp"
#include "server/auth/client_zone.hpp"

namespace mirrowdale::routes {

namespace {

// The person at the machine: a loopback peer without a paired device's credential.
bool from_the_host(const http::Request& request, const state::AppState& state) {
    // A request with no recorded peer address counts as remote.
    if (!request.peer || server::classify_client_zone(request.peer->address()) != server::ClientZone::Localhost) {
        return false;
    }
    // Being on loopback is not enough: a token that decodes with the signing secret and carries a
    // device id marks a paired device. A loopback request without a token passes.
    if (auto token = server::bearer_token(request.headers.get("authorization"))) {
        auto claims = server::decode_claims(*token, state->signing_secret);
        if (claims && claims->device_id) return false;
    }
    return true;
}

}  // namespace

std::optional<server::ApiError> host_path_refusal(const http::Request& request, const state::AppState& state) {
    if (from_the_host(request, state)) return std::nullopt;
    return server::ApiError::forbidden("Choosing folders on this computer is only allowed from this computer");
}

std::optional<server::ApiError> addon_install_refusal(const http::Request& request, const state::AppState& state) {
    if (from_the_host(request, state)) return std::nullopt;
    return server::ApiError::forbidden("Add-ons are installed from this computer only");
}

// The directory update asks for this up front but returns the refusal only when a flag really goes
// from off to on, so other clients can still change the remaining settings.
std::optional<server::ApiError> exposure_refusal(const http::Request& request, const state::AppState& state) {
    if (from_the_host(request, state)) return std::nullopt;
    return server::ApiError::forbidden("Only this computer can open a directory to other devices");
}

util::ApiResult<std::filesystem::path> resolve_dumpster_folder(const state::AppState& state, const std::string& sent) {
    namespace fs = std::filesystem;
    using util::ApiError;
    fs::path given(sent);
    // Checked before resolving, because a relative path would otherwise be taken from the
    // process's working directory. An empty string is refused here too.
    if (!given.is_absolute())
        return std::unexpected(ApiError::bad_request(fmt::format("Dumpster path must be absolute: {}", sent)));
    std::error_code ec;
    // Follows symlinks in the part that exists and normalizes the rest, so a link into a data
    // folder is compared by its real location.
    auto resolved = fs::weakly_canonical(given, ec);
    if (ec) return std::unexpected(ApiError::bad_request(fmt::format("Invalid dumpster path: {}", sent)));
    std::vector<fs::path> data_folders;
    auto add = [&](const fs::path& folder) {
        // Resolved the same way as the chosen folder, so that both sides compare alike; a folder
        // that fails to resolve is left out of the comparison.
        auto real = fs::weakly_canonical(folder, ec);
        if (!ec) data_folders.push_back(std::move(real));
    };
    add(state->data_dir);
    for (const auto& library : state->libraries->all_libraries()) add(library->root);
    auto reason = db::unwatchable_folder(resolved, data_folders);
    // Only these two reasons refuse the folder; any other result goes on to the existence check.
    if (reason == db::UnwatchableFolder::Root || reason == db::UnwatchableFolder::InsideDataFolder)
        return std::unexpected(ApiError::bad_request(fmt::format("Cannot use this folder as a dumpster: {}", sent)));
    // Only folders below the chosen one are ever made: a chosen folder that is not there may be on
    // a drive that is unplugged, and its missing parents would be made on the disk beneath the
    // bare mount point.
    if (!fs::is_directory(resolved, ec))
        return std::unexpected(ApiError::bad_request(fmt::format("Dumpster folder does not exist: {}", sent)));
    // Callers get the resolved path, not the text sent: with plain folders, /mnt/a/../b comes back
    // as /mnt/b.
    return resolved;
}

}  // namespace mirrowdale::routes
