/*
 * Makes a throwaway CA and a server certificate with the openssl tool, then runs a Python script
 * as a child process that serves with them. The child reports its port through a file in the same
 * folder; the constructor waits for that file, and url builds addresses from its content. The
 * child lives until the destructor kills it.
 */
#include "support/https_file_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/files.hpp"

namespace mirrowdale::testing {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kScript = MIRROWDALE_SOURCE_DIR "/tests/support/https_file_server.py";
}

HttpsFileServer::HttpsFileServer(const fs::path& dir, const fs::path& root) : dir_(dir) {
    const std::string d = dir.string();
    // The steps are chained with &&, so the exit status is zero only if all succeed. The folder
    // stands in single quotes and must not contain one itself. The address goes into
    // subjectAltName because that is where TLS clients look for an IP.
    const std::string script =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
        "2>/dev/null"
        " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext 2>/dev/null";
    EXPECT_EQ(std::system(script.c_str()), 0);
    // If python3 cannot be started, the child leaves through _exit, which skips the exit handlers
    // it shares with the test program.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::execl("/usr/bin/python3", "python3", std::string(kScript).c_str(), root.c_str(), (d + "/server.pem").c_str(),
                (d + "/server.key").c_str(), (d + "/port").c_str(), nullptr);
        ::_exit(127);
    }
    // Waits at most 200 times 50 ms, that is 10 seconds, for the port file.
    for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    port_ = read_file(dir / "port");
}

// waitpid after the kill reaps the child, so no zombie is left behind.
HttpsFileServer::~HttpsFileServer() {
    // A failed fork leaves no child, and kill(-1) would signal every process there is.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::string HttpsFileServer::url(std::string_view kind) const {
    return "https://127.0.0.1:" + port_ + "/" + std::string(kind);
}

}  // namespace mirrowdale::testing
