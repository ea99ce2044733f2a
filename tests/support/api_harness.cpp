/*
 * Drives the application's router in-process, without a listening socket. A request description is
 * turned into the server's own request type, handled by a coroutine on the harness's runtime, and
 * waited for by the calling thread. Other helpers prepare what the routes will find, through SQL
 * on the state's library pool or by writing the settings file. Setup errors abort the whole test
 * process instead of being returned.
 */
#include "support/api_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "server/auth/password.hpp"
#include "routes/routes.hpp"
#include "state/server_state.hpp"

namespace mirrowdale::testing {
namespace {

[[noreturn]] void fail(std::string_view what) {
    fmt::print(stderr, "api harness: {}\n", what);
    std::abort();
}

// A coroutine function, not a capturing coroutine lambda (src/README.md, "Coroutines and g++ 12").
boost::asio::awaitable<http::Response> handle(const server::AppRouter& router, std::shared_ptr<http::Request> request) {
    co_return co_await router.handle(*request);
}

}  // namespace

ApiHarness::ApiHarness() {
    auto state = state::new_app_state(dir_.path(), 0);
    if (!state) fail(state.error());
    state_ = std::move(*state);
    // The router is built from the finished state, and the runtime starts last, so no request can
    // run before both exist.
    router_ = server::build_router(state::server_state(*state_), std::nullopt, routes::with_routes());
    runtime_.start();
}

// Stopping here, ahead of the members' own destruction, ends the runtime's work while the router,
// the state and the data folder are still there.
ApiHarness::~ApiHarness() { runtime_.stop(); }

http::Response ApiHarness::send(const SentRequest& sent) {
    auto request = std::make_shared<http::Request>();
    request->method = sent.method;
    if (!http::split_target(sent.target, *request)) fail(fmt::format("bad target {}", sent.target));
    for (const auto& [name, value] : sent.headers) request->headers.add(name, value);
    request->headers.add("host", "127.0.0.1");
    // The listener keeps at most the route's body limit and flags the rest, as it does here.
    auto limit = router_->body_options(*request).body_limit;
    // With a limit of 10 and a body of 25 bytes, 10 bytes are kept, `size` is 10 and `over_limit`
    // is true. A body of exactly 10 is kept whole and not flagged.
    request->body.bytes = sent.body.substr(0, limit);
    request->body.size = request->body.bytes.size();
    request->body.over_limit = sent.body.size() > limit;
    // An empty peer leaves the request's peer unset. Otherwise the text must be a literal IP
    // address, since make_address throws on anything else.
    if (!sent.peer.empty()) {
        request->peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(sent.peer), 50123);
    }
    // The coroutine runs on the runtime's threads while this one blocks on the future. That wait
    // keeps the router reference valid, and an exception thrown by a handler comes out of get().
    auto future = boost::asio::co_spawn(runtime_.executor(), handle(*router_, request), boost::asio::use_future);
    return future.get();
}

http::Response ApiHarness::send_json(std::string method, std::string target, const util::json& body, std::string peer,
                                     std::optional<std::string> bearer) {
    // The values follow the field order of SentRequest: method, target, peer, headers, body.
    SentRequest sent{std::move(method), std::move(target), std::move(peer), {{"content-type", "application/json"}},
                     body.dump()};
    // The caller passes the bare token; the scheme word is put in front here.
    if (bearer) sent.headers.emplace_back("authorization", "Bearer " + *bearer);
    return send(sent);
}

void ApiHarness::exec(std::string_view sql) {
    auto conn = (*state_)->library_pool->get();
    if (!conn) fail(conn.error());
    if (auto ok = conn->get().exec(sql); !ok) fail(ok.error());
}

std::int64_t ApiHarness::add_user(std::string_view username, std::string_view password, std::string_view access_level,
                                  bool can_write, bool active) {
    auto hash = server::hash_password(password);
    if (!hash) fail(hash.error());
    auto conn = (*state_)->library_pool->get();
    if (!conn) fail(conn.error());
    // The password is stored only as its hash, and the fixed creation time keeps rows the same
    // from run to run.
    auto insert = conn->get().prepare(
        "INSERT INTO users (username, password_hash, is_active, access_level, can_write, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, '2026-01-01T00:00:00+00:00')");
    if (!insert) fail(insert.error());
    (void)insert->bind(1, username);
    (void)insert->bind(2, std::string_view(*hash));
    (void)insert->bind(3, active ? 1 : 0);
    (void)insert->bind(4, access_level);
    (void)insert->bind(5, can_write ? 1 : 0);
    if (auto ok = insert->run(); !ok) fail(ok.error());
    // SQLite keeps the last row id per connection, so it must be read from the connection that ran
    // the insert, before that goes back to the pool.
    return conn->get().last_insert_rowid();
}

void ApiHarness::add_device(std::string_view device_id, bool revoked) {
    // The id is reused in the key and fingerprint columns, so "d1" gives "spki-d1" and "fp-d1" and
    // two devices do not share values. A NULL `revoked_at` marks a device that is not revoked.
    exec(fmt::format("INSERT INTO paired_devices (device_id, display_name, public_key_spki, public_key_fingerprint, "
                     "revoked_at) VALUES ('{0}', 'Phone', 'spki-{0}', 'fp-{0}', {1})",
                     device_id, revoked ? "'2026-01-01T00:00:00+00:00'" : "NULL"));
}

void ApiHarness::set_user_active(std::int64_t id, bool active) {
    exec(fmt::format("UPDATE users SET is_active = {} WHERE id = {}", active ? 1 : 0, id));
}

std::string ApiHarness::token_for(const server::Claims& claims) const {
    // Signs with the secret of this harness's own state, the one its router was built from.
    auto token = server::encode_jwt(claims, (*state_)->signing_secret);
    if (!token) fail(token.error());
    return *token;
}

void ApiHarness::write_settings(std::string_view json_text) {
    // Replaces the whole file rather than merging into it, and touches only the disk, not the
    // state already built.
    std::ofstream(dir_.path() / "settings.json", std::ios::binary | std::ios::trunc) << json_text;
}

std::string body_text(const http::Response& response) {
    if (auto* text = std::get_if<std::string>(&response.body)) return *text;
    // A shared body may hold a null pointer; that, like any other kind of body, reads as empty
    // text.
    if (auto* shared = std::get_if<http::SharedBytes>(&response.body); shared && shared->bytes) return *shared->bytes;
    return {};
}

util::json body_json(const http::Response& response) {
    // Parsing runs with exceptions off, so an empty or malformed body gives a discarded value,
    // which callers can test with is_discarded().
    return util::json::parse(body_text(response), nullptr, false);
}

}  // namespace mirrowdale::testing
