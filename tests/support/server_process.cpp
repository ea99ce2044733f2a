/*
 * Runs the test server as a child process and learns its port by reading its log. The constructor
 * spawns the program with both output streams sent to one file, then polls that file through
 * output() until the port line appears. kill() ends and reaps the child, and the destructor relies
 * on it before removing the log.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace mirrowdale::testing {

ServerProcess::ServerProcess(std::filesystem::path data_dir,
                             std::vector<std::pair<std::string, std::string>> environment,
                             std::vector<std::string> launcher) {
    static int serial = 0;
    // The counter gives each start its own log, even on the same data: the third process over a
    // folder named data writes data-server-3.log beside it.
    log_file_ = data_dir.parent_path() / (data_dir.filename().string() + "-server-" + std::to_string(++serial) + ".log");
    int out = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot create the server log");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // Both streams share one file offset, so their output is appended in turn instead of
    // overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, out, 2);
    std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_test_server").string();
    std::string data = data_dir.string();
    std::vector<std::string> args = std::move(launcher);
    args.insert(args.end(), {path, "--data", data, "--port", "0"});
    // These pointers refer into the strings of args, which must not change until the spawn is
    // done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [k, v] : environment) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int spawned = posix_spawnp(&pid_, args.front().c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    // posix_spawnp returns the error number itself, not -1.
    if (spawned != 0) throw std::runtime_error("cannot start the test server");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto text = output();
        // Waiting for the newline avoids reading half a number. In "PORT 41234" the digits start 5
        // characters in.
        if (auto at = text.find("PORT "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::stoi(text.substr(at + 5)));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws gets no destructor call, so the child must be ended here.
    kill();
    throw std::runtime_error("the test server announced no port");
}

ServerProcess::~ServerProcess() {
    kill();
    std::error_code ec;
    std::filesystem::remove(log_file_, ec);
}

void ServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Clearing the id makes a second call harmless and keeps a reused process id from being
    // signalled.
    pid_ = -1;
}

std::string ServerProcess::output() const {
    std::ifstream in(log_file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mirrowdale::testing
