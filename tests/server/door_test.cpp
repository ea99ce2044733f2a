// The door before the body, from the public internet. The server runs in a network namespace whose
// interface has public-looking addresses, and the client asks under the host's own public address,
// which makes it a peer of the internet, with no token. Each request announces a body of 4 GiB and
// sends only its first few kilobytes before it waits: the answer that refuses it must come all the
// same, over HTTP/1.1 and HTTP/2, without an upload file made for it, and what the client sends
// after the answer is not kept either.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/h2_frames.hpp"
#include "support/net_tools.hpp"
#include "support/public_host_network.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::server {
namespace {

using namespace testing::h2;

constexpr std::uint64_t kAnnounced = std::uint64_t{4} << 30;
constexpr std::size_t kFirstBytes = 4096;  // of the body, sent before the answer is waited for
constexpr int kAnswerWaitMs = 60'000;      // a bound only: the answer is waited for, not a time

struct Door {
    const char* what;
    const char* target;
    const char* content_type;
    unsigned status;
};

const Door kDoors[] = {
    {"an upload without a token", "/api/images/upload", "multipart/form-data; boundary=XyZ", 401},
    {"a user made from the internet", "/api/users", "application/json", 403},
    {"a sign-in longer than its route keeps", "/api/users/login", "application/json", 413},
};

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may have closed once it answered
        sent += static_cast<std::size_t>(n);
    }
}

// What arrives on `fd` until `done` holds for it, the server closes, or the bound passes.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    char buffer[4096];
    while (!done(reply)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    return reply;
}

class DoorTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = testing::PublicHostNetwork::create();
        if (!made) {
            if (testing::namespaces_required()) FAIL() << "no network namespace: " << made.error();
            GTEST_SKIP() << "no network namespace: " << made.error();
        }
        network.emplace(std::move(*made));
        testing::write_file(dir / "library" / "settings.json", R"({"network": {"local_network_enabled": true}})");
        std::filesystem::create_directories(spool());
        server.emplace(dir / "library", std::vector<std::pair<std::string, std::string>>{{"TMPDIR", spool().string()}},
                       network->host_launcher());
    }

    std::filesystem::path spool() const { return dir / "spool"; }

    // A connection from the host's own public address: a client of the public internet.
    int connect_public() const {
        int fd = -1;
        network->in_host([&] {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(server->port());
            ::inet_pton(AF_INET, network->host_v4().c_str(), &to.sin_addr);
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    // The upload files in the server's temporary folder.
    std::vector<std::string> upload_files() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(spool()))
            if (auto name = entry.path().filename().string(); name.starts_with("mirrowdale-upload-"))
                found.push_back(name);
        return found;
    }

    testing::TempDir dir;
    std::optional<testing::PublicHostNetwork> network;
    std::optional<testing::ServerProcess> server;
};

TEST_F(DoorTest, Http1AnswersARefusedBodyOnItsHead) {
    for (const auto& door : kDoors) {
        for (bool expect_continue : {false, true}) {
            const std::string what = fmt::format("{}{}", door.what, expect_continue ? ", told to continue" : "");
            const int fd = connect_public();
            ASSERT_GE(fd, 0) << what;
            send_all(
                fd, fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}",
                                door.target, network->host_v4(), server->port(), door.content_type, kAnnounced,
                                expect_continue ? "Expect: 100-continue\r\n" : "",
                                expect_continue ? std::string() : std::string(kFirstBytes, 'v')));
            const auto reply =
                read_until(fd, [](const std::string& r) { return r.find("\r\n\r\n") != std::string::npos; });
            // The refusal itself, and no `100 Continue` before it.
            EXPECT_TRUE(reply.starts_with(fmt::format("HTTP/1.1 {} ", door.status))) << what << "\n" << reply;
            send_all(fd, std::string(4 << 20, 'v'));
            EXPECT_EQ(upload_files(), std::vector<std::string>{}) << what;
            ::close(fd);
        }
    }
}

TEST_F(DoorTest, Http2AnswersARefusedBodyOnItsHead) {
    for (const auto& door : kDoors) {
        const int fd = connect_public();
        ASSERT_GE(fd, 0) << door.what;
        const auto block = request_block("POST", door.target) + literal("content-type", door.content_type) +
                           literal("content-length", std::to_string(kAnnounced));
        send_all(fd, std::string(kPreface) + frame(kSettings, 0, 0, "") + frame(kHeaders, kEndHeaders, 1, block) +
                         frame(kData, 0, 1, std::string(kFirstBytes, 'v')));
        const auto reply =
            read_until(fd, [](const std::string& r) { return answer_status(frames_of(r), 1).has_value(); });
        EXPECT_EQ(answer_status(frames_of(reply), 1), door.status) << door.what;
        // More of the body, within the window the server gave: none of it is kept.
        for (int i = 0; i < 48; ++i) send_all(fd, frame(kData, 0, 1, std::string(16'384, 'v')));
        EXPECT_EQ(upload_files(), std::vector<std::string>{}) << door.what;
        ::close(fd);
    }
}

}  // namespace
}  // namespace mirrowdale::server
