/*
 * Answers the page's questions about the embedded server from the shared application state. The
 * status, health and port commands look that state up on each call, so there is nothing cached to
 * refresh. The other commands give fixed answers and need no state.
 */
#include "commands/backend_status.hpp"

#include "state/app_state.hpp"
#include "services/media/path_text.hpp"

#include "util/try.hpp"

namespace mirrowdale::commands {

namespace {

using shell_logic::Call;
using shell_logic::Outcome;
using json = nlohmann::ordered_json;

constexpr std::string_view kStateField = "state";

// The ordered JSON type keeps the keys in the order they are assigned here. `running` and
// `healthy` are constants; the listening flag is read by backend_health_check alone.
Outcome backend_status(Call& call) {
    TRY(state, call.state<state::AppState>(kStateField));
    const auto& s = *state;
    json status;
    status["running"] = true;
    status["port"] = s->port;
    status["healthy"] = true;
    status["mode"] = "embedded";
    // The path goes through a lossy conversion because a native path may hold bytes that are not
    // valid UTF-8, which JSON text cannot carry.
    status["data_dir"] = services::lossy_path_text(s->libraries->primary()->root.native());
    return status;
}

Outcome backend_health_check(Call& call) {
    TRY(state, call.state<state::AppState>(kStateField));
    return json((*state)->server_listening.load());
}

Outcome backend_get_port(Call& call) {
    TRY(state, call.state<state::AppState>(kStateField));
    return json((*state)->port);
}

// A null answer counts as success, so a page that asks for a start or stop sees no error.
Outcome nothing(Call&) { return nullptr; }

}  // namespace

void register_backend_commands(shell_logic::CommandTable& table) {
    table.add_task("backend_start", nothing);
    table.add_task("backend_stop", nothing);
    table.add_task("backend_restart", nothing);
    table.add_task("backend_status", backend_status);
    table.add_task("backend_health_check", backend_health_check);
    table.add_task("backend_get_port", backend_get_port);
    table.add_task("backend_get_local_ip", [](Call&) -> Outcome { return json("127.0.0.1"); });
    // Sorted keys, as every object the program assembles key by key; the real network settings
    // are the settings routes' to serve.
    table.add_task("backend_get_network_settings", [](Call&) -> Outcome {
        return json{{"local_network_enabled", false}, {"public_network_enabled", false}};
    });
}

}  // namespace mirrowdale::commands
