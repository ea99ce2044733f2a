// The stand-alone test server, started as its own process the way browser tests start it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

// Must stand at global scope: declared inside the namespace it would name a different variable.
extern char** environ;

namespace mirrowdale::server {
namespace {

// The program with its standard output on a pipe; killed when the object goes.
class Program {
public:
    // Taken by value because argv needs writable character pointers, and the strings must live
    // until the spawn call returns.
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of the new program. The copy made on descriptor 1
        // does not carry the flag, so standard output alone stays connected.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The program is built beside the test executables.
        std::string path = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "http_test_server").string();
        std::vector<char*> argv{path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Program() {
        // A failed spawn leaves no child, and kill(-1) would signal every process there is.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // Reads output until a line holds `needle` or `wait` passes; that line, or nothing.
    std::optional<std::string> line_with(std::string_view needle, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            // Buffered lines are searched before more is read. Lines passed over are dropped and
            // the rest is kept for the next call: with "a\nPORT 5\nb" and the needle "PORT ", "a"
            // is lost, "PORT 5" is returned and "b" stays.
            for (auto nl = seen_.find('\n'); nl != std::string::npos; nl = seen_.find('\n')) {
                auto line = seen_.substr(0, nl);
                seen_.erase(0, nl + 1);
                if (line.find(needle) != std::string::npos) return line;
            }
            pollfd p{out_, POLLIN, 0};
            // Short waits bring the loop back to its deadline check even when the program prints
            // nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto n = ::read(out_, buf, sizeof buf);
            // Zero means the last write end is closed, usually because the program exited, so
            // waiting longer is pointless.
            if (n <= 0) break;
            seen_.append(buf, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }
    // With WNOHANG, waitpid gives 0 while the child lives and its pid once it has exited, so an
    // exited child not yet reaped does not count as running.
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string seen_;
};

TEST(TestServerProgram, PicksAPortAndServesBothProtocols) {
    testing::TempDir data;
    Program program({"--data", data.path().string(), "--port", "0"});
    auto line = program.line_with("PORT ");
    ASSERT_TRUE(line);
    // Port 0 let the system choose, so the real number is known only from the output; 5 is the
    // length of "PORT ".
    auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find("PORT ") + 5)));
    EXPECT_EQ(testing::http_get(port, "/health").body, R"({"status":"healthy"})");
    auto h2 = testing::h2_calls(port, {testing::make_call("GET", "/api")});
    EXPECT_EQ(h2.at(0).status, 200u);
}

TEST(TestServerProgram, KeepsRunningWhenItsPortIsTaken) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    testing::TempDir data;
    Program program({"--data", data.path().string(), "--port", std::to_string(taken.local_endpoint().port())});
    auto line = program.line_with("server error");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("[mirrowdale_lib][ERROR] Beast server error: Address already in use (os error 98)"),
              std::string::npos)
        << *line;
    // The error line may appear just before an exit, so the pause gives a program that is about to
    // quit time to do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace mirrowdale::server
