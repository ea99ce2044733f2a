#pragma once
// The real HTTP server on an ephemeral loopback port, in this process, for one test: its own
// runtime, a data folder of its own (or the one given) and the options the test chooses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "server/listener.hpp"
#include "state/app_state.hpp"
#include "support/temp_dir.hpp"
#include "util/io_lanes.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::testing {

class RunningServer {
public:
    struct Setup {
        std::optional<std::filesystem::path> frontend_dir;
        server::ServerOptions options;
        std::uint16_t port = 0;
        // Connections on lanes of their own, as the application serves them; false keeps them
        // on the runtime's shared threads.
        bool on_lanes = true;
        // Listen on every IPv4 interface (the stored network setting switched on), for clients of
        // a network namespace the test makes.
        bool local_network = false;
    };

    RunningServer() : RunningServer(Setup{}) {}
    explicit RunningServer(Setup setup);
    ~RunningServer();

    std::uint16_t port() const { return port_; }
    state::AppState& state() { return *state_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }

private:
    TempDir data_;
    // The lanes outlive the runtime: its pending accept holds a socket of a lane.
    util::IoLanes lanes_;
    util::Runtime runtime_;
    std::optional<state::AppState> state_;
    std::uint16_t port_ = 0;
};

}  // namespace mirrowdale::testing
