#pragma once
// An application state over a fresh data folder with the main schema, its router, and a way to
// put one request through the router as if it came from a given peer address: the zones other
// than the host machine cannot be produced over loopback sockets, so they are injected here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.hpp"
#include "server/auth/jwt.hpp"
#include "server/router.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::testing {

struct SentRequest {
    std::string method = "GET";
    std::string target = "/";
    std::string peer = "127.0.0.1";  // empty: the connection carries no peer address
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
};

class ApiHarness {
public:
    ApiHarness();
    ~ApiHarness();

    state::AppState& state() { return *state_; }
    const std::filesystem::path& data_dir() const { return dir_.path(); }

    http::Response send(const SentRequest& request);
    // JSON body with its content type.
    http::Response send_json(std::string method, std::string target, const util::json& body,
                             std::string peer = "127.0.0.1", std::optional<std::string> bearer = std::nullopt);

    // Inserts a user row directly (hashing the password) and answers its id.
    std::int64_t add_user(std::string_view username, std::string_view password, std::string_view access_level,
                          bool can_write, bool active = true);
    void add_device(std::string_view device_id, bool revoked);
    void set_user_active(std::int64_t id, bool active);
    void exec(std::string_view sql);

    std::string token_for(const server::Claims& claims) const;
    void write_settings(std::string_view json_text);

private:
    TempDir dir_{"mirrowdale-api"};
    std::optional<state::AppState> state_;
    std::optional<server::AppRouter> router_;
    util::Runtime runtime_{2};
};

std::string body_text(const http::Response& response);
util::json body_json(const http::Response& response);

}  // namespace mirrowdale::testing
