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
    auto pool = db::open_library_pool(data_dir);
    if (!pool) return std::unexpected(pool.error());
    inner->library_pool = std::move(*pool);
    auto secret = resolve_signing_secret(data_dir);
    if (!secret) return std::unexpected(secret.error());
    inner->signing_secret = std::move(*secret);
    return AppState(std::move(inner));
}

}  // namespace mirrowdale::server
