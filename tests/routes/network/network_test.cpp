// The network routes through the real router: the `network` section with its defaults, and the
// QR handshake that pairs a phone (one attempt per nonce, host and local network only).

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "services/pairing/session_store.hpp"
#include "support/api_harness.hpp"
#include "support/manual_clock.hpp"

namespace mirrowdale::routes::network {
namespace {

// One request through the router; the peer defaults to the host machine.
http::Response send(testing::ApiHarness& api, std::string method, std::string target, std::string peer = "127.0.0.1",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The body is left empty, so this serves the GET and DELETE calls; requests with a JSON body
    // go through send_json.
    return api.send({std::move(method), std::move(target), std::move(peer), std::move(headers), ""});
}

using testing::ApiHarness;
using testing::body_json;
using testing::body_text;
using util::json;

// Reads in binary mode so that two snapshots of a file can be compared byte for byte. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Walks one nonce through its whole life: shown in the QR data, exchanged for a token, refused on
// reuse. The token is then revoked by deleting the device, and a second nonce is left to expire.
TEST(QrPairing, NonceBecomesADeviceTokenOnce) {
    ApiHarness api;
    testing::ManualClock clock;
    // The nonce store is swapped for one on the manual clock before the first QR request, so both
    // sides of the expiry limit can be reached without waiting.
    api.state()->handshake_nonces =
        std::make_shared<services::pairing::HandshakeNonces>([&] { return clock.steady_now(); });
    auto qr = send(api, "GET", "/api/network/qr-data");
    ASSERT_EQ(qr.status, 200u) << body_text(qr);
    json payload = body_json(qr);
    EXPECT_EQ(payload["type"], "mirrowdale");
    EXPECT_EQ(payload["version"], 2);
    EXPECT_EQ(payload["auth"], true);
    for (const char* key : {"public", "fingerprint", "cert_fingerprint"}) EXPECT_TRUE(payload[key].is_null()) << key;
    // The time must carry the UTC offset +00:00 and may have no fraction or one of 3, 6 or 9
    // digits.
    EXPECT_TRUE(std::regex_match(payload["nonce_expires"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
    const std::string nonce = payload["nonce"];

    // An upper-cased copy must count as a different nonce. The success further down also shows
    // that this failed attempt left the real one usable.
    auto upper = nonce;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", upper}}, "192.168.1.7").status, 400u);

    // Exactly 300 seconds is still within the lifetime; the expiry case below goes a single
    // nanosecond past it.
    clock.advance(std::chrono::seconds(300));
    auto done = api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}, {"extra", 1}}, "192.168.1.7");
    ASSERT_EQ(done.status, 200u) << body_text(done);
    json answer = body_json(done);
    EXPECT_EQ(answer["verified"], true);
    const std::string token = answer["token"];
    // The token lets a peer on the local network in, where the same request answers 401 once the
    // device is gone.
    EXPECT_EQ(send(api, "GET", "/api/directories", "192.168.1.7", {{"authorization", "Bearer " + token}}).status, 200u);

    auto reused = api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}}, "192.168.1.7");
    EXPECT_EQ(body_text(reused),
              R"({"detail":"Invalid handshake nonce. It may have already been used or never existed."})");

    auto devices = body_json(send(api, "GET", "/api/device-pairing/devices"))["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["displayName"], "Android device");
    // A device paired by QR code has no key of its own here, so its fingerprint is the prefix
    // "legacy-qr:" followed by its device id.
    EXPECT_EQ(devices[0]["publicKeyFingerprint"], "legacy-qr:" + devices[0]["deviceId"].get<std::string>());
    // Deleting the device must also end its token, which the next request checks with the same
    // header.
    send(api, "DELETE", "/api/device-pairing/devices/" + devices[0]["deviceId"].get<std::string>());
    EXPECT_EQ(send(api, "GET", "/api/directories", "192.168.1.7", {{"authorization", "Bearer " + token}}).status, 401u);

    // Expired: the nonce is gone after the one attempt.
    const std::string old = body_json(send(api, "GET", "/api/network/qr-data"))["nonce"];
    // One nanosecond beyond the limit is the first moment at which the nonce counts as expired.
    clock.advance(std::chrono::seconds(300) + std::chrono::nanoseconds(1));
    EXPECT_EQ(body_json(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", old}}))["detail"],
              "Handshake nonce has expired");
    EXPECT_EQ(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", old}}).status, 400u);
}

TEST(QrPairing, HandshakeStaysOnTheLocalNetworkAndIsLimitedPerAddress) {
    ApiHarness api;
    const std::string nonce = body_json(send(api, "GET", "/api/network/qr-data"))["nonce"];
    // This peer address is outside the local network, so the answer is 403 even though the nonce
    // is right.
    auto outside = api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}}, "203.0.113.5");
    EXPECT_EQ(outside.status, 403u);
    // Twenty wrong guesses use up the allowance of this address. The next attempt gets 429
    // although it carries the correct nonce, so the limit is checked before the nonce is spent.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", "guess"}}, "192.168.1.8").status,
                  400u);
    }
    EXPECT_EQ(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}}, "192.168.1.8").status, 429u);
    EXPECT_EQ(api.send_json("POST", "/api/network/verify-handshake", {{"nonce", nonce}}, "192.168.1.9").status, 200u)
        << "the public attempt and another address's guesses did not use the nonce up";
}

TEST(QrPairing, PayloadFollowsTheNetworkSection) {
    struct Case {
        std::string settings;
        bool auth;
    };
    // Of these levels only "always" asks for a login in the QR payload. A level that is not a
    // string gives false here, whereas an absent section falls back to "local_network", for which
    // the first test expects true.
    const Case cases[] = {
        {R"({"network":{"auth_required_level":"always"}})", true},
        {R"({"network":{"auth_required_level":"none"}})", false},
        {R"({"network":{"auth_required_level":"public"}})", false},
        {R"({"network":{"auth_required_level":7}})", false},
    };
    for (const auto& c : cases) {
        // A new harness for each case keeps one case's settings file from reaching the next.
        ApiHarness api;
        api.write_settings(c.settings);
        EXPECT_EQ(body_json(send(api, "GET", "/api/network/qr-data"))["auth"], c.auth) << c.settings;
    }
}

TEST(NetworkConfig, ReadAndUpdateTheSection) {
    ApiHarness api;
    json got = body_json(send(api, "GET", "/api/network"));
    // With no settings written, the section still comes back complete, all seven keys filled with
    // defaults.
    EXPECT_EQ(got["settings"],
              json::parse(R"({"allow_settings_local_network":false,"auth_required_level":"local_network",
        "local_network_enabled":false,"local_port":8790,"public_network_enabled":false,"public_port":8791,"upnp_enabled":false})"));
    EXPECT_TRUE(got["local_url"].is_null());
    EXPECT_TRUE(got["upnp_status"].is_null());

    // The section is a string where an object belongs. The update must replace it with a proper
    // section and leave the unrelated "other" key alone.
    api.write_settings(R"({"network":"odd","other":{"kept":1}})");
    // The body may also be an array, read by position: the first entry is local_network_enabled
    // and the third is local_port. A null leaves its field unset by this request.
    auto updated =
        api.send_json("POST", "/api/network", json::array({true, nullptr, 9000, nullptr, nullptr, nullptr, nullptr}));
    ASSERT_EQ(updated.status, 200u) << body_text(updated);
    EXPECT_EQ(body_json(updated)["restart_required"], true);
    json file = json::parse(read_file(api.data_dir() / "settings.json"));
    EXPECT_EQ(file["other"], json::parse(R"({"kept":1})"));
    EXPECT_EQ(file["network"]["local_port"], 9000);
    EXPECT_EQ(file["network"]["local_network_enabled"], true);
    // The whole section is written out, not just the two fields that were sent.
    EXPECT_EQ(file["network"].size(), 7u);

    // Snapshot for the refusals below: none of them may change the file, not even its formatting.
    const std::string before = read_file(api.data_dir() / "settings.json");
    auto bad = api.send_json("POST", "/api/network", {{"auth_required_level", "Always"}});
    EXPECT_EQ(
        body_text(bad),
        R"({"detail":"Invalid auth_required_level: Always. Must be one of: none, public, local_network, always"})");
    // 70000 does not fit a 16-bit port, whose highest value is 65535. Like the text given for a
    // boolean, it is refused as 422, while an unknown level name gets its own message.
    EXPECT_EQ(api.send_json("POST", "/api/network", {{"local_port", 70000}}).status, 422u);
    EXPECT_EQ(api.send_json("POST", "/api/network", {{"upnp_enabled", "yes"}}).status, 422u);
    EXPECT_EQ(read_file(api.data_dir() / "settings.json"), before);

    // Even an empty update is refused when the top level of the file is not an object.
    api.write_settings("[1,2]");
    EXPECT_EQ(body_text(api.send_json("POST", "/api/network", json::object())),
              R"({"detail":"Settings file is not a JSON object"})");
}

TEST(NetworkConfig, PortTest) {
    ApiHarness api;
    boost::asio::io_context io;
    // Binding to port 0 lets the system pick a free port, and the acceptor holds it until the end
    // of the test, so the route must find it taken.
    boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::address_v4::any(), 0});
    const auto port = busy.local_endpoint().port();
    json taken = body_json(api.send_json("POST", "/api/network/test-port", {{"port", port}}));
    EXPECT_EQ(taken["available"], false);
    // 98 is the Linux number for this error, which ties the expected text to that platform.
    EXPECT_EQ(taken["error"], "Address already in use (os error 98)");
    // Port 0 asks the system for any free port, so this bind does not depend on what else the
    // machine is running.
    json free = body_json(api.send_json("POST", "/api/network/test-port", {{"port", 0}}));
    EXPECT_EQ(free["available"], true);
    EXPECT_TRUE(free["error"].is_null());
}

}  // namespace
}  // namespace mirrowdale::routes::network
