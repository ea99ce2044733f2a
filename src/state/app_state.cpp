#include "state/app_state.hpp"

#include "services/addons/manager.hpp"
#include "services/models/downloads.hpp"
#include "services/upnp/port_mappings.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "server/auth/credentials.hpp"
#include "util/log.hpp"
#include "util/log_text.hpp"

namespace mirrowdale::state {

void allow_asset_path(const AppState& state, const std::string& path) {
    auto grant = state->asset_scope.get();
    if (!grant) return;
    constexpr std::string_view kLogTarget = "mirrowdale_lib::server::state";
    if (auto granted = grant(path); !granted) {
        util::log::warn(kLogTarget, "[AssetScope] Failed to allow '{}': {}", util::escape_log_text(path),
                        util::escape_log_text(granted.error()));
    } else {
        util::log::debug(kLogTarget, "[AssetScope] Allowed asset access to '{}'", util::escape_log_text(path));
    }
}

bool family_mode_locked_at_start(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "settings.json", std::ios::binary);
    if (!in) return false;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto settings = nlohmann::json::parse(text, nullptr, false);
    if (!settings.is_object()) return false;
    auto section = settings.find("family_mode");
    if (section == settings.end() || !section->is_object()) return false;
    auto flag = [&](const char* key, bool fallback) {
        auto member = section->find(key);
        return member != section->end() && member->is_boolean() ? member->get<bool>() : fallback;
    };
    return flag("enabled", false) && flag("auto_lock_on_start", true);
}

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
    inner->libraries = std::make_shared<db::LibraryRegistry>(std::make_shared<const db::Library>(std::move(*primary)));
    auto secret = server::resolve_signing_secret(data_dir);
    if (!secret) return std::unexpected(secret.error());
    inner->signing_secret = std::move(*secret);
    inner->family_mode_locked = family_mode_locked_at_start(data_dir);
    inner->addons = std::make_shared<services::addons::AddonManager>(inner->data_dir);
    inner->shutdown_once.add_step("add-ons", [addons = std::weak_ptr(inner->addons)] {
        if (auto manager = addons.lock()) manager->stop_all_addons();
    });
    inner->shutdown_once.add_step(
        "model downloads",
        [downloads = services::models::model_downloads_for(inner->data_dir)] { downloads->stop_all(); });
    inner->shutdown_once.add_step("transcode streams", [transcodes = inner->transcodes] { transcodes->shutdown(); });
    inner->shutdown_once.add_step("port mappings", [] { services::upnp::port_mappings().remove_all(); });
    return AppState(std::move(inner));
}

}  // namespace mirrowdale::state
