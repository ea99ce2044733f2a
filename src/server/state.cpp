#include "server/state.hpp"

#include <system_error>

namespace mirrowdale::server {

std::expected<AppState, std::string> new_app_state(const std::filesystem::path& data_dir, std::uint16_t port) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    auto inner = std::make_shared<AppStateInner>();
    inner->data_dir = data_dir;
    inner->port = port;
    return AppState(std::move(inner));
}

}  // namespace mirrowdale::server
