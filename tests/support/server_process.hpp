#pragma once
// The stand-alone test server (tests/programs/http_test_server) as a process of its own over a
// data folder the test keeps, so a test can kill it and start it again on the same data.  Its
// output goes to a file beside the data folder, never to a pipe nobody drains.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace mirrowdale::testing {

class ServerProcess {
public:
    // Starts the program on port 0 and waits for the port it announces; `environment` is added
    // to the test's own.  `launcher` is a command the program is run under ("ip netns exec NAME"
    // to start it in a network namespace).
    explicit ServerProcess(std::filesystem::path data_dir,
                           std::vector<std::pair<std::string, std::string>> environment = {},
                           std::vector<std::string> launcher = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    // The program's process id (the launcher's when there is one).
    pid_t pid() const { return pid_; }
    // Ends the process at once, as a crash would.
    void kill();
    // Everything the process wrote so far.
    std::string output() const;

private:
    std::filesystem::path log_file_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace mirrowdale::testing
