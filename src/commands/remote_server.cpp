#include "commands/remote_server.hpp"

#include <fmt/format.h>

#include "services/addons/loopback_client.hpp"
#include "services/remote/remote_proxy.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace mirrowdale::commands {
namespace {

using shell_logic::Call;
using shell_logic::Outcome;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kStateField = "state";
constexpr std::string_view kLogTarget = "mirrowdale_lib::commands";
constexpr std::chrono::seconds kCallLimit{5};

std::string debug_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", util::to_compact(nlohmann::json(*value)));
}

std::string status_text(const services::addons::LoopbackAnswer& answer) {
    auto space = answer.status_line.find(' ');
    std::string reason = space == std::string::npos ? std::string() : answer.status_line.substr(space + 1);
    if (reason.empty() || reason.starts_with("<")) reason = "<unknown status code>";
    return fmt::format("{} {}", answer.status, reason);
}

boost::asio::awaitable<Outcome> set_remote_proxy(Call& call) {
    auto state = call.state<state::AppState>(kStateField);
    if (!state) co_return std::unexpected(state.error());
    auto url = call.optional_arg<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    auto fallback = call.optional_arg<std::string>("fallbackUrl");
    if (!fallback) co_return std::unexpected(fallback.error());
    auto token = call.optional_arg<std::string>("token");
    if (!token) co_return std::unexpected(token.error());

    util::log::info(kLogTarget, "[Proxy] Setting remote proxy to: {} (fallback: {})", debug_text(*url),
                    debug_text(*fallback));
    // The token goes to these bases on every request: say so when one of them is reached in the clear.
    for (const auto& base : {*url, *fallback}) {
        if (base && services::remote::is_cleartext_outside_private(*base)) {
            util::log::warn(kLogTarget,
                            "[Proxy] {} is plain http:// outside this machine and the private network: the "
                            "device token travels unencrypted",
                            debug_text(base));
        }
    }
    if (!*url) {
        services::remote::remote_proxy_setting().set(std::nullopt);
    } else {
        services::remote::remote_proxy_setting().set(
            services::remote::RemoteProxyConfig{**url, std::move(*fallback), std::move(*token)});
    }
    co_return ordered(nullptr);
}

boost::asio::awaitable<Outcome> test_remote_server(Call& call) {
    auto url = call.arg<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    services::addons::LoopbackRequest request;
    request.base_url = *url;
    request.target = "/api";
    request.limit = kCallLimit;
    auto answer = co_await services::addons::loopback_request(std::move(request));
    ordered result;
    if (!answer) {
        result["success"] = false;
        result["error"] = answer.error();
    } else if (answer->status == 401) {
        result["success"] = false;
        result["error"] = "Authentication required";
    } else if (!answer->success()) {
        result["success"] = false;
        result["error"] = fmt::format("Server returned {}", status_text(*answer));
    } else {
        result["success"] = true;
    }
    co_return result;
}

boost::asio::awaitable<Outcome> verify_remote_handshake(Call& call) {
    auto url = call.arg<std::string>("url");
    if (!url) co_return std::unexpected(url.error());
    auto nonce = call.arg<std::string>("nonce");
    if (!nonce) co_return std::unexpected(nonce.error());
    services::addons::LoopbackRequest request;
    request.method = "POST";
    request.base_url = *url;
    request.target = "/api/network/verify-handshake";
    request.headers = {{"content-type", "application/json"}};
    request.body = util::to_compact(nlohmann::json{{"nonce", *nonce}});
    request.limit = kCallLimit;
    auto answer = co_await services::addons::loopback_request(std::move(request));
    ordered result;
    if (!answer) {
        result["success"] = false;
        result["error"] = answer.error();
        co_return result;
    }
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) {
        result["success"] = false;
        result["error"] = "error decoding response body: not JSON";
        co_return result;
    }
    auto text_member = [&](std::string_view key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!answer->success()) {
        std::optional<std::string> reason;
        if (body.is_object() && body.contains("detail"))
            reason = text_member("detail");
        else
            reason = text_member("error");
        result["success"] = false;
        result["error"] = reason ? *reason : fmt::format("HTTP {}", status_text(*answer));
        co_return result;
    }
    auto token = text_member("token");
    bool success = token.has_value();
    if (body.is_object() && body.contains("success") && body["success"].is_boolean())
        success = body["success"].get<bool>();
    result["success"] = success;
    if (token) result["token"] = *token;
    if (auto id = text_member("serverId")) result["serverId"] = *id;
    if (auto name = text_member("serverName")) result["serverName"] = *name;
    co_return result;
}

}  // namespace

void register_remote_server_commands(shell_logic::CommandTable& table) {
    table.add_async("set_remote_proxy", set_remote_proxy);
    table.add_async("test_remote_server", test_remote_server);
    table.add_async("verify_remote_handshake", verify_remote_handshake);
}

}  // namespace mirrowdale::commands
