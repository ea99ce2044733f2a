// A subtitle add-on install that fails at pip (no package index, as on a computer offline),
// through the real server: every route then says the add-on is not installed, a second install
// tries again, and a start is refused; a restart changes none of that.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "support/free_port.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes {
namespace {

using util::json;

// Checks one failure from several sides. TempDir folders and an offline environment start a
// ServerProcess; each install attempt goes through post, and not_installed_everywhere then reads
// the settings and add-on routes through get_json and tries a start. The data folder outlives the
// server, so the same checks repeat after a kill and restart. A bad status here is recorded
// without ending the test, and a body that is not JSON parses to a discarded value instead of
// throwing.
json get_json(std::uint16_t port, const std::string& target) {
    auto reply = testing::http_get(port, target);
    EXPECT_EQ(reply.status, 200u) << target << ": " << reply.body;
    return json::parse(reply.body, nullptr, false);
}

testing::HttpReply post(std::uint16_t port, const std::string& target) {
    return testing::http_call(port, testing::make_call("POST", target, {{"content-type", "application/json"}}, "{}"));
}

TEST(AddonInstallFailure, AFailedInstallLeavesTheAddonNotInstalledOnEveryRoute) {
    testing::TempDir data("mirrowdale-install-data"), wheels("mirrowdale-install-wheels");
    // With the index off, pip can look only in the wheels folder, which stays empty, so the
    // install fails the same way with or without a network.
    const std::vector<std::pair<std::string, std::string>> offline = {
        {"PATH", std::string("/usr/bin:/bin:") + std::getenv("PATH")},
        {"PIP_NO_INDEX", "1"},
        {"PIP_FIND_LINKS", wheels.path().string()},
        {"MIRROWDALE_TEST_ADDON_PORTS", fmt::format("whisper-subtitles={}", testing::free_port())},
    };
    auto server = std::make_unique<testing::ServerProcess>(data.path(), offline);

    // Takes the server by reference and asks for its port on each call, because the restart puts a
    // new process behind the same variable.
    auto not_installed_everywhere = [&](const std::string& when) {
        const auto port = server->port();
        auto settings = get_json(port, "/api/settings/whisper");
        EXPECT_EQ(settings["status"]["installed"], false) << when << ": " << settings;
        EXPECT_EQ(settings["faster_whisper_installed"], false) << when;
        auto addon = get_json(port, "/api/addons/whisper-subtitles");
        EXPECT_EQ(addon["addon"]["installed"], false) << when << ": " << addon;
        EXPECT_EQ(addon["addon"]["status"], "not_installed") << when << ": " << addon;
        auto started = post(port, "/api/addons/whisper-subtitles/start");
        EXPECT_NE(started.status, 200u) << when;
        EXPECT_NE(started.body.find("not installed"), std::string::npos) << when << ": " << started.body;
    };

    for (const char* attempt : {"first install", "second install"}) {
        auto installed = post(server->port(), "/api/settings/whisper/install");
        EXPECT_EQ(installed.status, 500u) << attempt << ": " << installed.body;
        EXPECT_NE(installed.body.find("Failed to install whisper addon: "), std::string::npos)
            << attempt << ": " << installed.body;
        not_installed_everywhere(std::string("after the ") + attempt);
    }
    // The assignment below builds the new server before it destroys the old one, so without this
    // kill two processes would share the data folder.
    server->kill();
    server = std::make_unique<testing::ServerProcess>(data.path(), offline);
    not_installed_everywhere("after a restart");
}

}  // namespace
}  // namespace mirrowdale::routes
