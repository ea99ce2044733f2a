/*
 * Serves logins, token checks, media tokens and account management through coroutine handlers that
 * check the request first and answer at once when a check fails. Account queries and password work
 * go into lambdas that own their data and run through util::blocking or server::run_password_work
 * while the handler waits. The blocking helpers share one shape: take a connection from the
 * primary pool, query, and build JSON or an ApiError for the reply. Logins and password changes
 * meet in password_changed_at: update_user writes it, and login_blocking reads it to date a new
 * token after it.
 */
#include "routes/users/mod.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/ranges.h>
#include <boost/asio/ip/address.hpp>

#include "db/pool.hpp"
#include "db/user_accounts.hpp"
#include "routes/prelude.hpp"
#include "server/auth/access_control.hpp"
#include "server/auth/auth.hpp"
#include "server/auth/client_zone.hpp"
#include "server/auth/jwt.hpp"
#include "server/auth/password.hpp"
#include "server/auth/password_gate.hpp"
#include "server/auth/rate_limit.hpp"
#include "server/joined_response.hpp"
#include "state/app_state.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::users {

namespace {

using state::AppState;

// Handlers read the fields not marked Optional with a bare get<std::string>(), which throws on any
// other type. Making such a field optional here means changing its handler too.
const util::Record LOGIN_REQUEST{"LoginRequest", {{"username", FieldKind::String}, {"password", FieldKind::String}}};
const util::Record VERIFY_TOKEN_REQUEST{"VerifyTokenRequest", {{"token", FieldKind::String}}};
const util::Record USER_CREATE{"UserCreate",
                               {{"username", FieldKind::String},
                                {"password", FieldKind::String},
                                {"access_level", FieldKind::String, Presence::Optional},
                                {"can_write", FieldKind::Boolean, Presence::Optional}}};
// With every field optional, a body may change nothing at all; update_user answers that case
// itself, after gathering the changes.
const util::Record USER_UPDATE{"UserUpdate",
                               {{"password", FieldKind::String, Presence::Optional},
                                {"is_active", FieldKind::Boolean, Presence::Optional},
                                {"access_level", FieldKind::String, Presence::Optional},
                                {"can_write", FieldKind::Boolean, Presence::Optional}}};

// The zones an account may be given, as the `users` table allows them.
constexpr std::array<std::string_view, 3> kAccessLevels{"localhost", "local_network", "public"};

// 400 naming the allowed levels, before any password work or write.
std::optional<ApiError> access_level_error(const json& body) {
    // A level that is absent or null passes: create_user then falls back to its default and
    // update_user leaves the column alone. The comparison is exact, so "Public" is refused where
    // "public" is accepted.
    auto level = body.find("access_level");
    if (level == body.end() || level->is_null()) return std::nullopt;
    const auto& text = level->get_ref<const std::string&>();
    if (std::find(kAccessLevels.begin(), kAccessLevels.end(), text) != kAccessLevels.end()) return std::nullopt;
    return ApiError::bad_request(
        fmt::format("Invalid access_level '{}'. Must be one of: {}", text, fmt::join(kAccessLevels, ", ")));
}

// One text for an unknown name and for a wrong password, so the answer does not tell which of the
// two was wrong.
constexpr std::string_view kInvalidLogin = "Invalid username or password";
constexpr std::string_view kLoginOutOfZone = "This account cannot sign in from this network";
constexpr std::string_view kUserNotFound = "User not found";
// Passed with each POST, PATCH and DELETE route below; the GET routes go without it.
const server::RouteOptions BODY_OPTIONS{.body_limit = kUserRouteBodyLimit};

// ---- shared steps -------------------------------------------------------------------------

// The body fitted to `record`, or the reader's plain-text refusal (413, 415, 400, 422).
std::expected<json, http::Response> read_body(const http::Request& req, const util::Record& record) {
    // A refusal is already a finished response, so handlers send the error of this function on
    // unchanged instead of wrapping it as an ApiError.
    TRY(bytes, server::body_bytes(req));
    auto body = util::read_json_body(req.headers.get("content-type").value_or(""), bytes, record);
    if (!body) return std::unexpected(server::plain_refusal(unsigned(body.error().status), body.error().message));
    return std::move(*body);
}

// Absent, null and non-text values all come back as nullopt, so in an update a null means "leave
// as it is", not "clear".
std::optional<std::string> optional_text(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The result tells "not sent" from "sent as false": {"can_write": false} gives an optional that
// holds false, and a test of the optional itself still succeeds.
std::optional<bool> optional_flag(const json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Each blocking helper below starts here and holds the connection until it returns; a login keeps
// it through the password check as well. The null test has to come before get(), as the pool
// pointer may be empty.
ApiResult<db::PooledConnection> primary_connection(const AppState& state) {
    if (!state->library_pool) {
        return std::unexpected(ApiError::internal("Connection pool error: the primary library is not open"));
    }
    TRY_WITH(conn, state->library_pool->get(), util::pool_error);
    return conn;
}

std::optional<std::string> policy_error(std::string_view password) { return server::password_policy_violation(password); }

// Runs inside run_password_work, so its callers unwrap two layers: the outer one for the job
// itself, the inner one for this result.
ApiResult<std::string> hash_or_error(std::string_view password) {
    TRY_WITH(hash, server::hash_password(password), ApiError::internal);
    return hash;
}

// ---- login ----------------------------------------------------------------------------------

bool is_plain_loopback(const boost::asio::ip::address& address) {
    // The shift leaves the first octet, so the whole 127 block counts: 0x7F000001 >> 24 is 0x7F,
    // which is 127. For IPv6 just the one loopback address counts; an IPv4 address mapped into
    // IPv6 does not.
    if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// The address a login is counted under: a reverse proxy on this machine may name the client in
// X-Forwarded-For; from anywhere else the header is ignored and the peer's own address counts.
std::string login_client_address(const http::Request& req) {
    // A request without a known peer is given the unspecified address. That is not loopback, so
    // its header is ignored, and all such requests share one counter.
    auto peer = req.peer ? req.peer->address() : boost::asio::ip::address(boost::asio::ip::address_v4::any());
    if (is_plain_loopback(peer)) {
        if (auto forwarded = req.headers.get("x-forwarded-for")) {
            // One byte outside tab and printable ASCII rules out the whole header, not just the
            // entry it stands in, and the peer's address is used.
            bool visible = std::all_of(forwarded->begin(), forwarded->end(), [](char c) {
                auto b = std::uint8_t(c);
                return b == '\t' || (b >= 0x20 && b <= 0x7E);
            });
            // The first entry is taken and trimmed: " a , b" gives "a", and a header without a
            // comma is used whole. If the entry is empty or blank, begin is npos and the function
            // falls through to the peer's address.
            std::string_view first = forwarded->substr(0, forwarded->find(','));
            auto begin = first.find_first_not_of(" \t");
            auto end = first.find_last_not_of(" \t");
            if (visible && begin != std::string_view::npos) return std::string(first.substr(begin, end - begin + 1));
        }
    }
    return peer.to_string();
}

// User tokens and media tokens are both signed here, so a signing failure reads the same for
// either: an internal error with the cause in its text.
ApiResult<std::string> issue_token(server::Claims claims, std::string_view secret) {
    auto token = server::encode_jwt(claims, secret);
    if (!token) return std::unexpected(ApiError::internal(fmt::format("JWT error: {}", token.error())));
    return std::move(*token);
}

// A token counts as issued when its lifetime began (its expiry less the lifetime), and one issued
// no later than the second the password last changed is refused: a login within that same second
// has its lifetime begin at the next one, so it is never taken for a token from before.
ApiResult<std::string> issue_user_token(std::int64_t user_id, std::string username, std::string access_level,
                                        bool can_write, std::optional<std::int64_t> password_changed_at,
                                        std::string_view secret) {
    std::int64_t issued = server::unix_now_seconds();
    // With a password changed at second 1000 and a login in that same second, issued becomes 1001;
    // the expiry less the lifetime is then 1001, later than the change. A stored time ahead of the
    // clock is handled the same way: changed at 1005, now 1000, issued 1006.
    if (password_changed_at && *password_changed_at >= issued) issued = *password_changed_at + 1;
    // No issue time is stored in the token; it is worked out from the expiry, so the lifetime
    // added here must be the constant that readers subtract. The two empty claims are the ones
    // get_media_token fills with "media" and the device id.
    return issue_token(server::Claims{user_id, std::move(username), std::move(access_level), can_write,
                                      issued + server::kUserTokenLifetimeSeconds, std::nullopt, std::nullopt},
                       secret);
}

ApiResult<json> login_blocking(const AppState& state, const std::string& username, const std::string& password,
                               server::ClientZone zone) {
    TRY(conn, primary_connection(state));
    auto row = db::find_login_account(conn.get(), username);
    if (!row) {
        // An unknown name costs one verification too, so timing does not tell names apart.
        server::spend_password_verification(password);
        return std::unexpected(ApiError::unauthorized(std::string(kInvalidLogin)));
    }
    if (!row->is_active) return std::unexpected(ApiError::unauthorized("Account is disabled"));
    // An error while checking the hash is an internal error, kept apart from a password that
    // simply does not match.
    TRY_WITH(matches, server::verify_password_hash(password, row->password_hash), ApiError::internal);
    if (!matches) return std::unexpected(ApiError::unauthorized(std::string(kInvalidLogin)));
    // The token would open nothing from here: the account's access level keeps it to nearer zones.
    if (!server::access_level_allows_zone(row->access_level, server::zone_text(zone))) {
        return std::unexpected(ApiError::unauthorized(std::string(kLoginOutOfZone)));
    }

    // Reached once all checks have passed, so refused attempts leave last_login untouched. It
    // comes before the token is made: if signing fails, the login is already recorded.
    db::record_login(conn.get(), row->id, util::now_rfc3339());
    TRY(token, issue_user_token(row->id, row->username, row->access_level, row->can_write, row->password_changed_at,
                                state->signing_secret));
    return json{{"success", true},
                {"token", token},
                {"user", json{{"id", row->id},
                              {"username", row->username},
                              {"access_level", row->access_level},
                              {"can_write", row->can_write}}}};
}

// The order is body, address limit, name limit, then password work. A body that does not fit the
// record is refused before either limit is asked, so it uses up no attempt.
asio::awaitable<http::Response> login(http::Request& req, AppState& state) {
    auto body = read_body(req, LOGIN_REQUEST);
    if (!body) co_return std::move(body.error());
    // Decided before any database or Argon2 work; every admitted attempt counts.
    auto key = fmt::format("login:{}", login_client_address(req));
    // The address limit comes first, and an attempt it refuses never reaches the count for the
    // name. One address can thus use up at most 5 of the 20 attempts a name has in a window, so it
    // takes four addresses to reach that limit.
    if (auto admitted = server::check_rate_limit(*state->rate_limiter, key, kLoginMaxAttempts, kLoginWindowSeconds);
        !admitted) {
        co_return server::api_error_response(std::move(admitted.error()));
    }
    std::string username = (*body)["username"].get<std::string>();
    // Counted under the name as sent, before any lookup, so names without an account are limited
    // too. The differing prefix keeps a name from ever sharing a key with an address in the same
    // limiter.
    if (auto admitted = server::check_rate_limit(*state->rate_limiter, fmt::format("login-account:{}", username),
                                                 kLoginAccountMaxAttempts, kLoginWindowSeconds);
        !admitted) {
        co_return server::api_error_response(std::move(admitted.error()));
    }
    std::string password = (*body)["password"].get<std::string>();
    // The zone is worked out now because the lambda does not capture the request; the name and
    // password are moved in, so neither may be used after this line.
    auto work = [state, username = std::move(username), password = std::move(password),
                 zone = server::request_zone(req)] { return login_blocking(state, username, password, zone); };
    co_return server::joined_response(co_await server::run_password_work(std::move(work)));
}

// ---- token verification and media tokens -----------------------------------------------------

asio::awaitable<http::Response> verify_token(http::Request& req, AppState& state) {
    auto body = read_body(req, VERIFY_TOKEN_REQUEST);
    if (!body) co_return std::move(body.error());
    // Decoding comes first: it yields the claims that the lookup below needs, and its own error is
    // the answer when the token cannot be decoded.
    auto claims = server::decode_claims((*body)["token"].get<std::string>(), state->signing_secret);
    if (!claims) co_return server::api_error_response(std::move(claims.error()));
    // A token whose user was deactivated or deleted, or whose device was revoked, is no longer
    // valid; nor is one whose access level keeps it from the caller's zone.
    if (!server::principal_for_zone(*claims, state->library_pool, server::request_zone(req))) {
        co_return server::api_error_response(ApiError::unauthorized("Invalid or expired token"));
    }
    // The user shown is taken from the token's claims; the principal found above just decides
    // whether the token still counts.
    co_return server::json_result_response(json{{"valid", true},
                                                {"user", json{{"id", claims->user_id},
                                                              {"username", claims->username},
                                                              {"access_level", claims->access_level},
                                                              {"can_write", claims->can_write}}}});
}

asio::awaitable<http::Response> get_media_token(http::Request& req, AppState& state) {
    auto caller = server::authenticate_request(req, state->signing_secret, state->library_pool);
    if (!caller) co_return server::auth_rejection_response(caller.error());
    // Its life begins no earlier than that of the token it is made from, so it counts as issued
    // after the last password change whenever that token does.
    std::int64_t issued = server::unix_now_seconds();
    // Usually the bearer token began in the past and max keeps the current second. After a login
    // in the second of a password change it matters: changed at 1000, user token dated 1001, media
    // token asked for at 1000; the expiry less the lifetime gives 1001, and the media token is
    // dated 1001 too. A caller with a device id keeps the current second.
    if (auto bearer = server::bearer_token(req.headers.get("authorization")); bearer && !caller->device_id)
        if (auto claims = server::decode_claims(*bearer, state->signing_secret); claims && claims->exp)
            issued = std::max(issued, *claims->exp - server::kUserTokenLifetimeSeconds);
    // can_write is false whatever the account may do. The device id is carried over, so a media
    // token made through a device stays tied to that device.
    auto token = issue_token(server::Claims{caller->user_id, caller->username, caller->access_level, false,
                                            issued + server::kMediaTokenLifetimeSeconds, "media", caller->device_id},
                             state->signing_secret);
    if (!token) co_return server::api_error_response(std::move(token.error()));
    co_return server::json_result_response(json{{"token", *token}, {"expires_in", server::kMediaTokenLifetimeSeconds}});
}

// ---- user accounts ----------------------------------------------------------------------------

json user_object(const db::UserAccount& user) {
    // Times that are not set stay in the object as null, so clients find the same keys for every
    // user.
    auto nullable = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"id", user.id},
                {"username", user.username},
                {"is_active", user.is_active},
                {"access_level", user.access_level},
                {"can_write", user.can_write},
                {"created_at", nullable(user.created_at)},
                {"last_login", nullable(user.last_login)}};
}

ApiResult<json> list_users_blocking(const AppState& state) {
    TRY(conn, primary_connection(state));
    TRY_DB(accounts, db::list_user_accounts(conn.get()));
    // Started as an array so that an empty table answers [], where a default json value would be
    // null.
    json users = json::array();
    for (const auto& account : accounts) users.push_back(user_object(account));
    return json{{"users", std::move(users)}};
}

ApiResult<json> get_user_blocking(const AppState& state, std::int64_t user_id) {
    TRY(conn, primary_connection(state));
    // Two outcomes are kept apart: a failed query leaves through TRY_DB, while a query that worked
    // but found no row gives an empty optional and becomes 404.
    TRY_DB(account, db::find_user_account(conn.get(), user_id));
    if (!account) return std::unexpected(ApiError::not_found(std::string(kUserNotFound)));
    return user_object(*account);
}

ApiResult<json> create_user_blocking(const AppState& state, const db::NewUserAccount& user) {
    TRY(conn, primary_connection(state));
    // Asked before the insert so that a name in use gets a 400 with its own text and nothing is
    // written.
    TRY_DB(taken, db::username_taken(conn.get(), user.username));
    if (taken) return std::unexpected(ApiError::bad_request("Username already exists"));
    TRY_DB(id, db::insert_user_account(conn.get(), user, util::now_rfc3339()));
    // A create request has no is_active field, so the answer states it as a constant; it has to
    // agree with what insert_user_account stores.
    return json{{"success", true},
                {"user", json{{"id", id},
                              {"username", user.username},
                              {"is_active", true},
                              {"access_level", user.access_level},
                              {"can_write", user.can_write}}}};
}

// Expects at least one field; update_user refuses an empty list before calling. The count of
// changed rows doubles as the existence check, so no separate lookup is made.
ApiResult<json> update_user_blocking(const AppState& state, std::int64_t user_id,
                                     const db::UserAccountChanges& fields) {
    TRY(conn, primary_connection(state));
    TRY_DB(changed, db::update_user_account(conn.get(), user_id, fields));
    if (changed == 0) return std::unexpected(ApiError::not_found(std::string(kUserNotFound)));
    return json{{"success", true}};
}

ApiResult<json> delete_user_blocking(const AppState& state, std::int64_t user_id) {
    TRY(conn, primary_connection(state));
    // The row count tells whether the account existed, so deleting the same id a second time
    // answers 404.
    TRY_DB(deleted, db::delete_user_account(conn.get(), user_id));
    if (deleted == 0) return std::unexpected(ApiError::not_found(std::string(kUserNotFound)));
    return json{{"success", true}, {"deleted_user_id", user_id}};
}

asio::awaitable<http::Response> list_users(http::Request&, AppState& state) {
    auto work = [state] { return list_users_blocking(state); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> get_user(http::Request& req, AppState& state) {
    auto id = server::path_int(req, "user_id");
    if (!id) co_return std::move(id.error());
    auto work = [state, id = *id] { return get_user_blocking(state, id); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

// Checks that cost little come first, then the hashing, then the insert. Whether the name is taken
// needs the database, so that is found out last, in create_user_blocking.
asio::awaitable<http::Response> create_user(http::Request& req, AppState& state) {
    auto body = read_body(req, USER_CREATE);
    if (!body) co_return std::move(body.error());
    if (auto refused = access_level_error(*body)) co_return server::api_error_response(std::move(*refused));
    db::NewUserAccount user;
    user.username = (*body)["username"].get<std::string>();
    std::string password = (*body)["password"].get<std::string>();
    if (auto broken = policy_error(password)) co_return server::api_error_response(ApiError::bad_request(*broken));
    auto hash_work = [password] { return hash_or_error(password); };
    auto hashed = co_await server::run_password_work(std::move(hash_work));
    // The outer error is plain text from running the job and is wrapped here; the inner one is
    // already an ApiError from hash_or_error. Both must be ruled out before **hashed reaches the
    // hash.
    if (!hashed) co_return server::api_error_response(ApiError::internal(hashed.error()));
    if (!*hashed) co_return server::api_error_response(std::move(hashed->error()));
    user.password_hash = std::move(**hashed);
    // A body with just a name and a password makes a local_network account that cannot write; null
    // for either field does the same.
    user.access_level = optional_text(*body, "access_level").value_or("local_network");
    user.can_write = optional_flag(*body, "can_write").value_or(false);
    auto work = [state, user = std::move(user)] { return create_user_blocking(state, user); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> update_user(http::Request& req, AppState& state) {
    auto id = server::path_int(req, "user_id");
    if (!id) co_return std::move(id.error());
    auto body = read_body(req, USER_UPDATE);
    if (!body) co_return std::move(body.error());
    if (auto refused = access_level_error(*body)) co_return server::api_error_response(std::move(*refused));

    // Pairs of column name and new value. Just the fields that were sent go in, so the other
    // columns keep what they hold.
    db::UserAccountChanges fields;
    if (auto password = optional_text(*body, "password")) {
        if (auto broken = policy_error(*password)) co_return server::api_error_response(ApiError::bad_request(*broken));
        auto hash_work = [password = *password] { return hash_or_error(password); };
        auto hashed = co_await server::run_password_work(std::move(hash_work));
        if (!hashed) co_return server::api_error_response(ApiError::internal(hashed.error()));
        if (!*hashed) co_return server::api_error_response(std::move(hashed->error()));
        // Hash and time travel in one update: a new hash without its time would leave earlier
        // tokens in force. The time is read after the wait for the hash, so a token issued during
        // that wait counts as older as well.
        fields.emplace_back("password_hash", std::move(**hashed));
        // Every token issued until now stops opening anything.
        fields.emplace_back("password_changed_at", server::unix_now_seconds());
    }
    // The test asks whether the flag was sent, not whether it is true: {"is_active": false} adds
    // the pair is_active, 0.
    if (auto active = optional_flag(*body, "is_active")) fields.emplace_back("is_active", std::int64_t(*active));
    if (auto level = optional_text(*body, "access_level")) fields.emplace_back("access_level", std::move(*level));
    if (auto write = optional_flag(*body, "can_write")) fields.emplace_back("can_write", std::int64_t(*write));
    // Reached by {} or by a body whose fields are all null; it answers 400 without touching the
    // database.
    if (fields.empty()) co_return server::api_error_response(ApiError::bad_request("No fields to update"));
    auto work = [state, id = *id, fields = std::move(fields)] { return update_user_blocking(state, id, fields); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

asio::awaitable<http::Response> delete_user(http::Request& req, AppState& state) {
    auto id = server::path_int(req, "user_id");
    if (!id) co_return std::move(id.error());
    auto work = [state, id = *id] { return delete_user_blocking(state, id); };
    co_return server::joined_response(co_await util::blocking(std::move(work)));
}

}  // namespace

void register_users_routes(server::Router& router) {
    router.post("/api/users/login", login, BODY_OPTIONS);
    router.post("/api/users/verify", verify_token, BODY_OPTIONS);
    // This fixed path also has the shape of the GET route with {user_id}, and is registered ahead
    // of it.
    router.get("/api/users/media-token", get_media_token);
    router.get("/api/users", list_users);
    router.post("/api/users", create_user, BODY_OPTIONS);
    router.get("/api/users/{user_id}", get_user);
    router.patch("/api/users/{user_id}", update_user, BODY_OPTIONS);
    router.del("/api/users/{user_id}", delete_user, BODY_OPTIONS);
}

}  // namespace mirrowdale::routes::users
