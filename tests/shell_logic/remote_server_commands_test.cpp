// The remote-server commands against a real HTTPS server on loopback with a CA of its own: what a
// verified server answers, and the refusals of a server whose certificate does not verify.

#include "commands/remote_server.hpp"

#include <gtest/gtest.h>

#include "call_command.hpp"
#include "fake_handle.hpp"
#include "services/remote/remote_proxy.hpp"
#include "support/https_file_server.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::shell_logic {
namespace {

using nlohmann::json;
using testing::answer_value;
using testing::call_command;
using testing::FakeHandle;

class RemoteServerCommands : public ::testing::Test {
protected:
    void SetUp() override { commands::register_remote_server_commands(handle_.commands()); }
    // The CA file is a setting of the whole process, so it is cleared after each test; otherwise
    // the case of an untrusted authority could inherit the trust of an earlier test.
    void TearDown() override { services::remote::set_remote_ca_file(std::nullopt); }
    void trust_test_ca() { services::remote::set_remote_ca_file(server_.ca().string()); }

    // Declared before the server, which is built from their paths and destroyed before the folders
    // go.
    mirrowdale::testing::TempDir certs_, files_;
    mirrowdale::testing::HttpsFileServer server_{certs_.path(), files_.path()};
    FakeHandle handle_;
};

TEST_F(RemoteServerCommands, AVerifiedHttpsServerIsTestedAndAnswersTheHandshake) {
    trust_test_ca();
    EXPECT_EQ(answer_value(call_command(handle_, "test_remote_server", json{{"url", server_.url("echo")}})),
              json({{"success", true}}));
    // A 404 is a normal answer with success false, not a failed command, so it is read with
    // answer_value.
    EXPECT_EQ(answer_value(call_command(handle_, "test_remote_server", json{{"url", server_.url("missing")}})),
              json({{"success", false}, {"error", "Server returned 404 Not Found"}}));
    // The URL carries a trailing slash and still has to reach the handshake; the nonce n-1 comes
    // back inside the token.
    EXPECT_EQ(answer_value(call_command(handle_, "verify_remote_handshake",
                                        json{{"url", server_.url("handshake") + "/"}, {"nonce", "n-1"}})),
              json({{"success", true}, {"token", "token-for-n-1"}, {"serverId", "srv-1"}, {"serverName", "Den"}}));
}

TEST_F(RemoteServerCommands, ACertificateThatDoesNotVerifyIsAFailureAndSendsNothing) {
    struct Case {
        std::string name;
        bool trusted;
        std::string url;
    };
    // Cuts the 18 characters of the prefix and keeps the port with the slash after it, such as
    // 40123/, so that echo can be appended directly.
    const std::string port = server_.url("").substr(std::string("https://127.0.0.1:").size());
    const std::vector<Case> cases = {
        {"an authority the machine does not trust", false, server_.url("echo")},
        {"a certificate for another name", true, "https://localhost:" + port + "echo"},
    };
    for (const auto& c : cases) {
        // Trust is switched on here and not off again within the test, so the untrusted case has
        // to come first in the table.
        if (c.trusted) trust_test_ca();
        for (const char* command : {"test_remote_server", "verify_remote_handshake"}) {
            auto answer = answer_value(call_command(handle_, command, json{{"url", c.url}, {"nonce", "n"}}));
            EXPECT_EQ(answer["success"], false) << c.name << ": " << command;
            // The TLS library's own reason: the chain or the name, never a refused connection.
            EXPECT_NE(answer.value("error", std::string()).find("SSL"), std::string::npos)
                << c.name << ": " << answer.dump();
            EXPECT_FALSE(answer.contains("token")) << c.name;
        }
    }
}

}  // namespace
}  // namespace mirrowdale::shell_logic
