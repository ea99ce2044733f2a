#pragma once
// The real HTTP server on an ephemeral loopback port, in this process, for one test: its own
// runtime, a data folder of its own (or the one given) and the options the test chooses.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "server/listener.hpp"
#include "server/state.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

namespace mirrowdale::testing {

class RunningServer {
public:
    struct Setup {
        std::optional<std::filesystem::path> frontend_dir;
        server::ServerOptions options;
        std::uint16_t port = 0;
    };

    RunningServer() : RunningServer(Setup{}) {}
    explicit RunningServer(Setup setup);
    ~RunningServer();

    std::uint16_t port() const { return port_; }
    server::AppState& state() { return *state_; }
    const std::filesystem::path& data_dir() const { return data_.path(); }

private:
    TempDir data_;
    util::Runtime runtime_;
    std::optional<server::AppState> state_;
    std::uint16_t port_ = 0;
};

}  // namespace mirrowdale::testing
