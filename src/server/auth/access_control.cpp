#include "server/auth/access_control.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <span>

#include <boost/asio/ip/address.hpp>

#include "server/auth/client_zone.hpp"
#include "server/layers.hpp"
#include "util/ascii_text.hpp"
#include "util/json.hpp"

namespace mirrowdale::server {
namespace {

// Paths anyone may reach, tested as raw byte prefixes; "/api" itself is public as well.
constexpr std::array<std::string_view, 9> kPublicPathPrefixes = {
    "/health", "/docs", "/assets", "/thumbnails", "/icon.png", "/api/share/", "/api/cast-media/", "/watch/", "/share/",
};

constexpr std::string_view kSharePrefix = "/api/share/";

// Under the share prefix a link's token is the whole permission, except for what only the sharer
// does: creating and deleting links, and asking for the host's network address.
bool is_share_owner_path(std::string_view method, std::string_view path) {
    if (!path.starts_with(kSharePrefix)) return false;
    const std::string_view rest = path.substr(kSharePrefix.size());
    if (rest == "create") return method == "POST";
    if (rest == "network-info") return true;
    return method == "DELETE" && rest.find('/') == std::string_view::npos;
}

enum class ExemptGroup { PairingAndLogin, Settings };

struct ExemptPath {
    std::string_view path;
    ExemptGroup group;
};

// Paths that need no token: a path matches when it equals the entry or continues it with "/".
constexpr std::array<ExemptPath, 16> kTokenExemptPaths = {{
    {"/api/network/verify-handshake", ExemptGroup::PairingAndLogin},
    {"/api/settings/saved-searches", ExemptGroup::Settings},
    {"/api/settings/family-mode", ExemptGroup::Settings},
    {"/api/settings/video-playback", ExemptGroup::Settings},
    {"/api/settings/optical-flow/stop", ExemptGroup::Settings},
    {"/api/settings/svp", ExemptGroup::Settings},
    {"/api/settings/whisper", ExemptGroup::Settings},
    {"/api/settings/cast", ExemptGroup::Settings},
    {"/api/settings/transcode", ExemptGroup::Settings},
    {"/api/settings/video-info", ExemptGroup::Settings},
    {"/api/settings/util", ExemptGroup::Settings},
    {"/api/users/login", ExemptGroup::PairingAndLogin},
    {"/api/users/verify", ExemptGroup::PairingAndLogin},
    {"/api/users/media-token", ExemptGroup::PairingAndLogin},
    {"/api/device-pairing/grants", ExemptGroup::PairingAndLogin},
    {"/api/device-pairing/exchange", ExemptGroup::PairingAndLogin},
}};

// POSTs to these exact paths change nothing and count as reads.
constexpr std::array<std::string_view, 4> kReadOnlyPostPaths = {
    "/api/users/verify",
    "/api/settings/video-info",
    "/api/settings/audio-gain",
    "/api/network/verify-handshake",
};

// Settings paths that reach media files: off the host they need a token even to read, so that
// only a client allowed to see the library can measure or probe its files.
constexpr std::array<std::string_view, 2> kMediaReadingSettingsPaths = {
    "/api/settings/util",
    "/api/settings/video-info",
};

// Reads that need what starting them needed: a web download's status and file go to whoever may
// start one (a token with the write right off the host), not to anyone who learns its id.
constexpr std::array<std::string_view, 2> kWriteRightReadPaths = {
    "/api/settings/svp/web/status",
    "/api/settings/svp/web/media",
};

bool under_any(std::string_view path, std::span<const std::string_view> prefixes) {
    for (auto p : prefixes) {
        if (path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/')) return true;
    }
    return false;
}

// Settings reads that make the host fetch a public address a client names: off the host they need
// a token, so that no anonymous client can spend the host's connection or hide behind its address.
constexpr std::array<std::string_view, 1> kOutsideFetchPaths = {
    "/api/settings/svp/web/drm-check",
};

// Settings reads that tell what the library holds (names, tags, directories): a client of the
// public internet needs a token for them; the local network reads them as before.
constexpr std::array<std::string_view, 1> kPublicTokenReadPaths = {
    "/api/settings/saved-searches",
};

bool reads_media(std::string_view path) {
    return under_any(path, kMediaReadingSettingsPaths) || under_any(path, kWriteRightReadPaths);
}

// Whether a read of an exempt settings path needs a token from a client in `zone`.
bool read_needs_token(std::string_view path, ClientZone zone) {
    if (reads_media(path) || under_any(path, kOutsideFetchPaths)) return true;
    return zone == ClientZone::Public && under_any(path, kPublicTokenReadPaths);
}

struct LocalhostOnlyPrefix {
    std::string_view prefix;
    bool lan_exception;  // may be opened to authenticated local-network clients by the host
};

constexpr std::array<LocalhostOnlyPrefix, 7> kLocalhostOnlyPrefixes = {{
    {"/api/settings", true},
    {"/api/network", true},
    {"/api/users", true},
    {"/api/direct-files", false},
    {"/api/device-pairing/desktop-sessions", false},
    {"/api/device-pairing/devices", false},
    {"/remote", false},
}};

constexpr std::string_view kUsersPrefix = "/api/users";

// Areas a paired device may read but never change: installing code, mounting library folders and
// naming folders on the host stay with users who were given the write right.
constexpr std::array<std::string_view, 3> kDeviceReadOnlyPrefixes = {"/api/addons", "/api/libraries",
                                                                     "/api/directories"};

bool is_under_prefix(std::string_view path, std::string_view prefix) {
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

bool is_public_path(std::string_view method, std::string_view path) {
    if (path == "/api") return true;
    if (is_share_owner_path(method, path)) return false;
    for (auto prefix : kPublicPathPrefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

std::optional<ExemptGroup> exempt_group(std::string_view path) {
    for (const auto& entry : kTokenExemptPaths) {
        if (path == entry.path || (path.starts_with(entry.path) && path.size() > entry.path.size() &&
                                   path[entry.path.size()] == '/')) {
            return entry.group;
        }
    }
    return std::nullopt;
}

const LocalhostOnlyPrefix* localhost_only_prefix(std::string_view path) {
    for (const auto& entry : kLocalhostOnlyPrefixes) {
        if (path.starts_with(entry.prefix)) return &entry;
    }
    return nullptr;
}

bool is_write(std::string_view method, std::string_view path) {
    if (method == "GET" || method == "HEAD") return under_any(path, kWriteRightReadPaths);
    if (method == "POST") {
        for (auto p : kReadOnlyPostPaths) {
            if (path == p) return false;
        }
    }
    return true;
}

using util::is_visible_ascii;

// A paired device's credential: it names the device row that keeps it alive.
bool is_device_credential(const Claims& claims) { return claims.device_id.has_value(); }

boost::asio::ip::address peer_address(const http::Request& req) {
    if (!req.peer) return boost::asio::ip::address_v4::any();
    return req.peer->address();
}

// The first field of the query that begins with "token=", taken literally.
std::optional<std::string_view> query_token(std::string_view query) {
    while (true) {
        auto amp = query.find('&');
        std::string_view field = query.substr(0, amp);
        if (field.starts_with("token=")) return field.substr(6);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

std::optional<Claims> header_principal(const http::Request& req, const AccessControlState& state, ClientZone zone) {
    auto token = bearer_token(req.headers.get("authorization"));
    if (!token) return std::nullopt;
    auto claims = decode_claims(*token, state.signing_secret);
    if (!claims || claims->scope) return std::nullopt;
    return principal_for_zone(*claims, state.pool, zone);
}

bool accepts_media_credential(const http::Request& req, const AccessControlState& state, ClientZone zone) {
    if (!req.has_query) return false;
    auto token = query_token(req.raw_query);
    if (!token) return false;
    auto claims = decode_claims(*token, state.signing_secret);
    if (!claims || claims->scope != "media") return false;
    if (req.method != "GET" || !req.path.starts_with("/api/images/")) return false;
    return principal_for_zone(*claims, state.pool, zone).has_value();
}

// When a user's token began its life: its expiry less the lifetime its kind is issued with.  A
// token without an expiry counts as issued at the epoch, before any password change.
std::int64_t issued_at(const Claims& claims) {
    if (!claims.exp) return 0;
    const std::int64_t lifetime = claims.scope == "media" ? kMediaTokenLifetimeSeconds : kUserTokenLifetimeSeconds;
    return *claims.exp - lifetime;
}

// Runs a one-row lookup; nothing on any failure or when there is no row.
template <class T>
std::optional<T> read_row_value(db::Connection& conn, std::string_view sql, auto bind, auto read) {
    auto statement = conn.prepare(sql);
    if (!statement) return std::nullopt;
    if (!bind(*statement)) return std::nullopt;
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    return read(*statement);
}

}  // namespace

http::Response authentication_required_response() {
    return refusal_response(401, "Authentication required",
                            "Non-localhost requests require a valid JWT token. Pair via QR code to obtain one.");
}

http::Response write_access_required_response() {
    return refusal_response(403, "Write access required", "This credential is read-only.");
}

http::Response localhost_only_response() {
    return refusal_response(403, "This endpoint is only accessible from localhost",
                            "Settings, network, and user management are restricted to the host machine. Enable "
                            "'Allow settings changes over local network' on the host to manage them from a LAN "
                            "device.");
}

ApiResult<Claims> decode_claims(std::string_view token, std::string_view secret) {
    if (auto claims = verify_jwt(token, secret)) return *claims;
    return std::unexpected(ApiError::unauthorized("Invalid or expired token"));
}

std::optional<Claims> verify_token_principal(const Claims& claims, const std::optional<db::DbPool>& pool) {
    // Every credential names a row that can be revoked; older device tokens that named none (user 0,
    // no device id) fall through to the user lookup and are refused there.
    if (!pool) return std::nullopt;
    auto conn = pool->get();
    if (!conn) return std::nullopt;
    if (claims.device_id) {
        auto active = read_row_value<bool>(
            conn->get(), "SELECT revoked_at IS NULL FROM paired_devices WHERE device_id = ?1",
            [&](db::Statement& s) { return s.bind(1, std::string_view(*claims.device_id)).has_value(); },
            [](db::Statement& s) { return std::optional<bool>(s.column_int64(0) != 0); });
        if (!active || !*active) return std::nullopt;
        return claims;
    }
    return read_row_value<Claims>(
        conn->get(),
        "SELECT username, is_active, access_level, can_write, password_changed_at FROM users WHERE id = ?1",
        [&](db::Statement& s) { return s.bind(1, claims.user_id).has_value(); },
        [&](db::Statement& s) -> std::optional<Claims> {
            auto type = [&](int col) { return s.column_type(col); };
            if (type(0) != SQLITE_TEXT || type(1) != SQLITE_INTEGER || type(2) != SQLITE_TEXT ||
                type(3) != SQLITE_INTEGER || s.column_int64(1) == 0 ||
                (type(4) != SQLITE_INTEGER && type(4) != SQLITE_NULL)) {
                return std::nullopt;
            }
            if (type(4) == SQLITE_INTEGER && issued_at(claims) <= s.column_int64(4)) return std::nullopt;
            Claims refreshed = claims;
            refreshed.username = s.column_string(0);
            refreshed.access_level = s.column_string(2);
            refreshed.can_write = s.column_int64(3) != 0;
            return refreshed;
        });
}

ClientZone request_zone(const http::Request& req) { return classify_client_zone(peer_address(req)); }

std::optional<Claims> principal_for_zone(const Claims& claims, const std::optional<db::DbPool>& pool, ClientZone zone) {
    auto principal = verify_token_principal(claims, pool);
    if (!principal || !access_level_allows_zone(principal->access_level, zone_text(zone))) return std::nullopt;
    return principal;
}

bool is_desktop_session_callback(std::string_view path) {
    constexpr std::string_view prefix = "/api/device-pairing/desktop-sessions/";
    return path.size() >= 37 && path.starts_with(prefix) && (path.ends_with("/deliver") || path.ends_with("/verify"));
}

std::vector<std::string_view> token_exempt_paths() {
    std::vector<std::string_view> out;
    for (const auto& entry : kTokenExemptPaths) out.push_back(entry.path);
    return out;
}

bool is_settings_lan_access_allowed(const std::filesystem::path& library_folder) {
    std::ifstream in(library_folder / "settings.json", std::ios::binary);
    if (!in) return false;
    std::string text{std::istreambuf_iterator<char>(in), {}};
    auto parsed = util::parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    auto network = parsed->find("network");
    if (network == parsed->end() || !network->is_object()) return false;
    auto allowed = network->find("allow_settings_local_network");
    return allowed != network->end() && allowed->is_boolean() && allowed->get<bool>();
}

std::optional<std::string_view> bearer_token(std::optional<std::string_view> authorization) {
    if (!authorization || !is_visible_ascii(*authorization) || authorization->size() < 7) return std::nullopt;
    if (!authorization->starts_with("Bearer ") && !authorization->starts_with("bearer ")) return std::nullopt;
    return authorization->substr(7);
}

Middleware access_control_middleware(AccessControlState state) {
    // Decides at once, so no coroutine of its own (see `answered`).
    return [state = std::move(state)](http::Request& req, const Service& next) -> asio::awaitable<http::Response> {
        const std::string_view path = req.path.empty() ? std::string_view("/") : std::string_view(req.path);
        const std::string_view method = req.method;

        // The cheap decisions come first: nothing below is looked at for these.
        if (method == "OPTIONS" || is_public_path(method, path)) return next(req);
        const ClientZone zone = request_zone(req);
        if (zone == ClientZone::Localhost) return next(req);

        const auto principal = header_principal(req, state, zone);
        const bool media_credential = accepts_media_credential(req, state, zone);
        const bool authenticated = principal.has_value() || media_credential;

        const auto group = exempt_group(path);
        const bool exempt = group.has_value() || (method == "POST" && is_desktop_session_callback(path));
        const LocalhostOnlyPrefix* area = exempt ? nullptr : localhost_only_prefix(path);

        if (is_write(method, path) && principal && !principal->can_write) {
            return answered(write_access_required_response());
        }
        if (is_write(method, path) && principal && is_device_credential(*principal) &&
            std::any_of(kDeviceReadOnlyPrefixes.begin(), kDeviceReadOnlyPrefixes.end(),
                        [&](std::string_view p) { return is_under_prefix(path, p); })) {
            return answered(write_access_required_response());
        }
        if (area) {
            // Paired devices never manage user accounts, whatever the host allows.
            bool device_on_users = area->prefix == kUsersPrefix && principal && is_device_credential(*principal);
            bool lan_opened = area->lan_exception && authenticated && zone == ClientZone::LocalNetwork &&
                              !device_on_users && is_settings_lan_access_allowed(state.library_folder);
            if (!lan_opened) return answered(localhost_only_response());
            return next(req);
        }
        if (authenticated) return next(req);
        const bool open_without_token =
            (method == "POST" && is_desktop_session_callback(path)) || group == ExemptGroup::PairingAndLogin ||
            (group == ExemptGroup::Settings && (method == "GET" || method == "HEAD") && !read_needs_token(path, zone));
        if (open_without_token) return next(req);
        return answered(authentication_required_response());
    };
}

}  // namespace mirrowdale::server
