/*
 * Builds the shared application state in steps that each depend on the last: data folder, library,
 * signing secret. The first failure returns its message and drops the partly filled state.
 */
#include "server/state.hpp"

#include <system_error>

#include "server/credentials.hpp"

namespace mirrowdale::server {

std::expected<AppState, std::string> new_app_state(const std::filesystem::path& data_dir, std::uint16_t port) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto inner = std::make_shared<AppStateInner>();
    inner->data_dir = data_dir;
    inner->port = port;
    auto primary = db::open_library(data_dir, "Local Library");
    if (!primary) return std::unexpected(primary.error());
    inner->library_pool = primary->pool;
    // The pool is taken from `primary` on the line before because this move empties it.
    inner->libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*primary)));
    auto secret = resolve_signing_secret(data_dir);
    if (!secret) return std::unexpected(secret.error());
    inner->signing_secret = std::move(*secret);
    return AppState(std::move(inner));
}

}  // namespace mirrowdale::server
