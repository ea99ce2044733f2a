// POST /api/share/create, GET /api/share/{token}/info, DELETE /api/share/{token} and
// GET /api/share/network-info.
//
// A share link opens one image to anyone who holds it, so creation checks that the creator may see
// the image (the directory visibility of its zone and the family-mode lock) and stores the
// directory where it was found; viewers never widen what the creator could reach.

#include "db/shared_images.hpp"
#include "routes/prelude.hpp"
#include "routes/share/handlers.hpp"
#include "server/local_ip.hpp"
#include "services/sharing/share_sessions.hpp"
#include "state/lookups.hpp"
#include "state/visibility.hpp"
#include "util/ip_address.hpp"
#include "util/log.hpp"
#include "util/percent_encode.hpp"
#include "util/subprocess.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::share {
namespace {

// directory_id may be left out, in which case the visible directories are searched for the image.
const util::Record CREATE_SESSION_BODY{
    "CreateSessionBody",
    {{"image_id", util::FieldKind::Integer}, {"directory_id", util::FieldKind::Integer, util::Presence::Optional}}};

// The text form of the client's address, used as the key for limiting creation and compared with
// created_by_ip in get_share_info. Both uses must go through this function, or one client could
// appear under two spellings. Requests without a peer all share one key.
std::string peer_ip(const http::Request& req) {
    if (!req.peer) return "0.0.0.0";
    return util::unmapped_address(req.peer->address()).to_string();
}

// A directory whose database cannot be opened holds no image; one whose rows cannot be read is
// the database's error.
ApiResult<bool> image_row_exists(const db::Library& library, std::int64_t directory_id, std::int64_t image_id) {
    auto connection = state::directory_connection(library, directory_id);
    if (!connection) return false;
    TRY_DB(exists, db::image_exists(connection->get(), image_id));
    return exists;
}

// The directory of the primary library that holds the image and that this client may see.
ApiResult<std::int64_t> visible_image_directory(const state::AppState& state,
                                                const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                                std::int64_t image_id, std::optional<std::int64_t> asked) {
    const auto& library = *state->libraries->primary();
    // Worked out from the peer making the request, so both branches below are held to what this
    // client may see.
    TRY(visible, state::client_visible_directories(state, peer, library));
    if (asked) {
        const auto not_found = std::unexpected(ApiError::not_found("Image not found"));
        // A directory the client may not see, one that does not exist and one without the image
        // get the same answer, so the reply does not tell them apart. Visibility is tested before
        // the directory's database is opened.
        if (!visible.admits(*asked) || !state::directory_db_exists(library.directory_dbs.directories_folder(), *asked))
            return not_found;
        TRY(exists, image_row_exists(library, *asked, image_id));
        if (!exists) return not_found;
        return *asked;
    }
    // The search is given the visible set, so the creator need not know the directory.
    TRY(found, state::find_image_directory(library, image_id, visible));
    if (!found) return std::unexpected(ApiError::not_found("Image not found"));
    return *found;
}

// Keeps the type SQLite stored rather than the column's declared one: an integer 12 stays 12, a
// float 12.5 stays 12.5, and NULL or a blob becomes null.
json column_json(db::Statement& s, int col) {
    switch (s.column_type(col)) {
        case SQLITE_INTEGER:
            return s.column_int64(col);
        case SQLITE_FLOAT:
            return s.column_double(col);
        case SQLITE_TEXT:
            return s.column_string(col);
        default:
            return nullptr;
    }
}

// Describes the shared image for get_share_info. A directory database or row that is gone gives a
// JSON null as a successful result, so the session can still be described; only a database failure
// is an error.
ApiResult<json> image_object(const state::AppState& state, const services::sharing::ShareSession& session) {
    const auto& library = *state->libraries->primary();
    if (!state::directory_db_exists(library.directory_dbs.directories_folder(), session.directory_id))
        return json(nullptr);
    TRY(connection, state::directory_connection(library, session.directory_id));
    // The column numbers below follow this list, counted from 0 (file_hash is 3, is_favorite is
    // 9), while bound parameters count from 1. A column added in the middle shifts those after it.
    TRY_DB(statement,
           connection.get().prepare(
               "SELECT id, filename, original_filename, file_hash, width, height, file_size, duration, rating, "
               "is_favorite, created_at FROM images WHERE id = ?1"));
    TRY_DB_OK(statement.bind(1, session.image_id));
    TRY_DB(row, statement.step());
    if (!row) return json(nullptr);
    auto& s = statement;
    const std::string file_hash = s.column_string(3);
    const std::string query = fmt::format("directory_id={}&library_id={}&file_hash={}", session.directory_id,
                                          util::percent_encode(library.uuid), file_hash);
    json rating = column_json(s, 8);
    // Clients get the rating as a string or null, whatever type was stored: an integer 5 becomes
    // "5".
    if (!rating.is_string() && !rating.is_null()) rating = util::to_compact(rating);
    return json{{"id", s.column_int64(0)},
                {"filename", s.column_string(1)},
                {"original_filename", column_json(s, 2)},
                {"file_hash", file_hash},
                {"width", column_json(s, 4)},
                {"height", column_json(s, 5)},
                {"file_size", column_json(s, 6)},
                {"duration", column_json(s, 7)},
                {"rating", rating},
                {"is_favorite", s.column_int64(9) != 0},
                {"created_at", column_json(s, 10)},
                {"library_id", library.uuid},
                {"directory_id", session.directory_id},
                {"thumbnail_url", fmt::format("/api/images/{}/thumbnail?{}", session.image_id, query)},
                {"url", fmt::format("/api/images/{}/file?{}", session.image_id, query)}};
}

// Asks the hostname program for the machine's name. It blocks for up to the timeout of five
// seconds, so it belongs on the blocking pool. A failed or timed-out run gives no name.
std::optional<std::string> host_name() {
    util::RunOptions options;
    options.spawn.argv = {"hostname"};
    options.max_stdout_bytes = 4096;
    options.timeout = std::chrono::seconds(5);
    auto ran = util::run(options);
    if (!ran || ran->timed_out) return std::nullopt;
    const std::string& out = ran->out;
    // The output is written as JSON once just to look for the escape of the Unicode replacement
    // character; a name that contains it is treated as unknown.
    json probe = out;
    if (util::to_compact(probe).find("\\ufffd") != std::string::npos) return std::nullopt;
    // Trims the line end the program prints: for "studio\n", begin is 0 and end is 5, so six
    // characters are kept. Output of nothing but whitespace gives an empty name, which differs
    // from no name.
    auto begin = out.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return std::string();
    auto end = out.find_last_not_of(" \t\r\n\v\f");
    return out.substr(begin, end - begin + 1);
}

}  // namespace

bool hidden_by_family_lock(const state::AppState& state, std::int64_t directory_id) {
    if (!state->family_mode_locked.load()) return false;
    auto connection = state->libraries->primary()->pool.get();
    if (!connection) return true;
    // The query asks as Localhost whoever the viewer is, so the viewer's own zone plays no part;
    // zones were checked when the share was created.
    auto visible = state::query_visible_directories(connection->get(), server::ClientZone::Localhost, true);
    return !visible || !visible->admits(directory_id);
}

asio::awaitable<bool> hidden_while_locked(const state::AppState& state, std::int64_t directory_id) {
    if (!state->family_mode_locked.load()) co_return false;
    // The job reads the lock again, so one lifted in the meantime no longer hides the share.
    auto work = [state, directory_id] { return hidden_by_family_lock(state, directory_id); };
    auto hidden = co_await util::blocking(std::move(work));
    // A job that failed to run counts as hidden, in line with the failures inside it.
    co_return !hidden || *hidden;
}

// Unknown and hidden shares both get this response, so a holder of the link cannot tell from it
// that the lock is on.
http::Response share_not_found(std::string_view token) {
    return server::api_error_response(ApiError::not_found(fmt::format("Share session '{}' not found", token)));
}

// Returns its own string, which handlers can keep across their waits.
std::string share_token(const http::Request& req) { return std::string(req.param("token").value_or("")); }

asio::awaitable<http::Response> create_share_session(http::Request& req, state::AppState& state) {
    auto body = server::read_json_body(req, CREATE_SESSION_BODY);
    if (!body) co_return std::move(body.error());
    const std::string ip = peer_ip(req);
    // Comes after the body check and before any database work: a malformed body never reaches the
    // window, while a request for a missing image has already passed through it.
    if (!state->share_creation_windows->admit(ip)) {
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many share sessions created; slow down and try again shortly."));
    }
    const std::int64_t image_id = (*body)["image_id"].get<std::int64_t>();
    std::optional<std::int64_t> asked;
    if (body->contains("directory_id")) asked = (*body)["directory_id"].get<std::int64_t>();

    auto work = [state, peer = req.peer, image_id, asked] {
        return visible_image_directory(state, peer, image_id, asked);
    };
    auto directory = util::joined_result(co_await util::blocking(std::move(work)));
    if (!directory) co_return server::api_error_response(std::move(directory.error()));

    // Stores the directory the lookup confirmed. No session comes back when too many links are
    // open, which is a separate limit from the creation rate above.
    auto made = state->share_sessions->create(image_id, *directory, ip, util::now_rfc3339());
    if (!made) {
        co_return server::api_error_response(
            ApiError::too_many_requests("Too many share links are open; stop one before starting another."));
    }
    const auto& token = made->session.token;
    util::log::info(kLogTarget, "[Share] Created session {} for image {} (from {})", token, image_id, ip);
    // Computed here rather than read from the session, so it must use the same lifetime as the
    // session store.
    const auto expires = std::chrono::system_clock::now() + services::sharing::kShareLifetime;
    co_return server::json_result_response(json{{"token", token},
                                                {"share_url", fmt::format("/share/{}", token)},
                                                {"stream_url", fmt::format("/api/share/{}/hls/playlist.m3u8", token)},
                                                {"controller_secret", made->controller_secret},
                                                {"expires_at", util::to_rfc3339(expires)}});
}

asio::awaitable<http::Response> get_share_info(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    auto session = state->share_sessions->find(token);
    if (!session) co_return share_not_found(token);
    // Lets go of the events handle before the session is copied into the job, so neither copy
    // holds it while the work runs.
    session->events.reset();
    // Three outcomes must stay apart: an error is the API's error, an empty optional is a hidden
    // share answered with 404, and a JSON null is a missing image within a normal reply. The
    // blocking lock check is called directly because this already runs on the pool.
    auto work = [state, session = *session]() -> ApiResult<std::optional<json>> {
        if (hidden_by_family_lock(state, session.directory_id)) return std::nullopt;
        TRY(image, image_object(state, session));
        return image;
    };
    auto image = util::joined_result(co_await util::blocking(std::move(work)));
    if (!image) co_return server::api_error_response(std::move(image.error()));
    if (!*image) co_return share_not_found(token);
    const auto& playback = session->playback;
    // The address the link was made from is the sharer's to see, not every holder's.
    const bool sharer = peer_ip(req) == session->created_by_ip;
    co_return server::json_result_response(
        json{{"token", session->token},
             {"image_id", session->image_id},
             {"directory_id", session->directory_id},
             {"created_at", session->created_at},
             {"created_by_ip", sharer ? json(session->created_by_ip) : json(nullptr)},
             {"playback_state",
              {{"is_playing", playback.is_playing},
               {"current_time", playback.current_time},
               {"updated_at", playback.updated_at}}},
             {"image", std::move(**image)}});
}

asio::awaitable<http::Response> delete_share_session(http::Request& req, state::AppState& state) {
    const std::string token = share_token(req);
    // A token that is no longer there, as on a second delete, gets the 404. The family lock is not
    // consulted, so a hidden share can still be ended.
    if (!state->share_sessions->remove(token)) co_return share_not_found(token);
    util::log::info(kLogTarget, "[Share] Deleted session {}", token);
    co_return server::json_result_response(json{{"success", true}});
}

asio::awaitable<http::Response> get_share_network_info(http::Request&, state::AppState& state) {
    // A bound port of zero means none is recorded, and the configured port is reported instead.
    const auto port = state->bound_port.load() ? state->bound_port.load() : state->port;
    // An address or name that cannot be found is answered as null; only a failure of the job
    // itself is an error.
    auto work = [] { return std::pair{server::detect_local_ip(), host_name()}; };
    auto joined = co_await util::blocking(std::move(work));
    if (!joined) co_return server::api_error_response(ApiError::internal(joined.error()));
    auto [ip, host] = std::move(*joined);
    co_return server::json_result_response(json{{"hostname", host ? json(*host) : json(nullptr)},
                                                {"local_ip", ip ? json(*ip) : json(nullptr)},
                                                {"port", port}});
}

}  // namespace mirrowdale::routes::share
