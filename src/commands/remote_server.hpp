#pragma once
// The page's commands for remote library servers: `set_remote_proxy` chooses where /remote goes,
// `test_remote_server` asks whether a server answers at a base URL, and `verify_remote_handshake`
// redeems a QR handshake nonce of another server for a device token there.

#include "shell_logic/dispatcher.hpp"

namespace mirrowdale::commands {

void register_remote_server_commands(shell_logic::CommandTable& table);

}  // namespace mirrowdale::commands
