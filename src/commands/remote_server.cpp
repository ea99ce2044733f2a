/*
 * Sets the remote proxy and asks remote servers whether they answer and accept a handshake. The
 * two server calls build a request and pass it to remote_request, which picks the plain client or
 * libcurl by the URL's scheme; both give the same answer type, so the code after it does not care
 * which was used. A server that fails or refuses is reported as an object with success false,
 * while bad arguments are errors of the command itself. Setting the proxy only changes the shared
 * application state and contacts no server.
 */
#include "commands/remote_server.hpp"

#include <curl/curl.h>

#include <fmt/format.h>

#include "commands/image_fetch.hpp"
#include "services/addons/loopback_client.hpp"
#include "services/remote/remote_proxy.hpp"
#include "state/app_state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::commands {
namespace {

using shell_logic::Call;
using shell_logic::Outcome;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kAppStateField = "state";
constexpr std::string_view kLogTarget = "mirrowdale_lib::commands";
// Limit for a whole call, and also the value https_exchange uses when a request brings none.
constexpr std::chrono::seconds kCallLimit{5};

// Written as a JSON string, so quotes and line breaks in the value are escaped and cannot split
// the log line: abc gives Some("abc"), no value gives None.
std::string debug_text(const std::optional<std::string>& value) {
    if (!value) return "None";
    return fmt::format("Some({})", util::to_compact(nlohmann::json(*value)));
}

// Takes the phrase after the first space of the status line: "404 Not Found" gives "404 Not Found"
// again, while a bare "599" gives "599 <unknown status code>".
std::string status_text(const services::addons::LoopbackAnswer& answer) {
    auto space = answer.status_line.find(' ');
    std::string reason = space == std::string::npos ? std::string() : answer.status_line.substr(space + 1);
    if (reason.empty() || reason.starts_with("<")) reason = "<unknown status code>";
    return fmt::format("{} {}", answer.status, reason);
}

// Remote servers answer these calls with a few hundred bytes; anything far past that is refused.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i]) return false;
    }
    return true;
}

// Collects the answer during a transfer. The flag is needed because libcurl itself only reports
// that writing failed, not why.
struct CurlBody {
    std::string text;
    bool too_large = false;
};

// Called by libcurl for each piece of the body. Returning fewer bytes than were offered makes it
// abort the transfer.
std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<CurlBody*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the text never grows past the limit. Exactly 1048576 bytes still
    // pass; a piece that would exceed that is dropped whole.
    if (body->text.size() + n > kMaxAnswerBytes) {
        body->too_large = true;
        return 0;
    }
    body->text.append(data, n);
    return n;
}

// One exchange with an https:// server: the peer's certificate and host name are verified
// against the system's trust store (or the CA file the proxy setting names), no redirect is
// followed, and the call's time limit covers all of it.  Blocks: run it on the blocking pool.
std::expected<services::addons::LoopbackAnswer, std::string> https_exchange(
    const services::addons::LoopbackRequest& request, std::optional<std::string> ca_file) {
    // Runs once per process, and concurrent first calls wait for it. A failure is kept, so later
    // calls answer the same error.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) return std::unexpected(std::string("cannot start the HTTPS client"));
    // Trailing slashes are cut because the target brings its own: "host/" and "/api" become
    // "host/api" and not "host//api".
    std::string url = request.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += request.target;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("cannot create an HTTPS client"));
    CURL* c = curl.get();
    CurlBody body;
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
        auto line = fmt::format("{}: {}", name, value);
        // On failure the old list is unchanged and still owned by headers, which frees it on
        // return.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) return std::unexpected(std::string("cannot build the request headers"));
        (void)headers.release();
        // The append usually returns the same head pointer. Without the release before it, reset
        // would free the list that it is about to own.
        headers.reset(grown);
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl refuses other schemes, so this path cannot turn into an unencrypted request.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect comes back to the caller as a 3xx answer instead of being followed to another
    // host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name; the option above only checks
    // the chain of trust.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file->c_str());
    // Keeps libcurl from using signals for its timeouts, which is needed because this runs on a
    // pool thread of a multi-threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.value_or(kCallLimit).count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.method == "POST") {
        const std::string& sent = request.body ? *request.body : std::string();
        // The size must be set before the body: COPYPOSTFIELDS copies that many bytes, and without
        // it would stop at the first zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
        // The copying option is needed because sent ends with this block, before the transfer
        // runs.
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, sent.c_str());
    }
    const CURLcode rc = curl_easy_perform(c);
    // Comes before the general check, since an aborted write also sets rc and its message would
    // hide the real reason.
    if (body.too_large)
        return std::unexpected(fmt::format("body: the answer is larger than {} bytes", kMaxAnswerBytes));
    // The buffer holds the more detailed text, but libcurl does not fill it for every error; the
    // generic text covers the rest.
    if (rc != CURLE_OK) return std::unexpected(std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    services::addons::LoopbackAnswer answer;
    answer.status = static_cast<unsigned>(status);
    const auto phrase = shell_logic::http_reason_phrase(status);
    // Rebuilt from the code, because HTTP/2 answers carry no phrase. The form "404 Not Found", or
    // just the number, is what status_text takes apart.
    answer.status_line = phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
    answer.body = std::move(body.text);
    return answer;
}

// A call to a remote server: http:// bases through the plain client, https:// ones over verified TLS.
boost::asio::awaitable<std::expected<services::addons::LoopbackAnswer, std::string>> remote_request(
    services::addons::LoopbackRequest request) {
    if (!is_https(request.base_url)) co_return co_await services::addons::loopback_request(std::move(request));
    // The request and the CA file path are moved into the job, so the blocking thread shares
    // nothing with this coroutine.
    auto work = [request = std::move(request), ca = services::remote::remote_ca_file()] {
        return https_exchange(request, ca);
    };
    // Removes only the failure of the pool call; what remains is still either an answer or the
    // exchange's own error.
    CO_TRY(joined, co_await util::blocking(std::move(work)));
    co_return std::move(joined);
}

// Replaces the whole proxy setting. Without a url the proxy is switched off, and a fallback or
// token sent along is ignored.
boost::asio::awaitable<Outcome> set_remote_proxy(Call& call) {
    CO_TRY(state, call.state<state::AppState>(kAppStateField));
    CO_TRY(url, call.optional_arg<std::string>("url"));
    CO_TRY(fallback, call.optional_arg<std::string>("fallbackUrl"));
    CO_TRY(token, call.optional_arg<std::string>("token"));

    // Logs both addresses but not the token, which must stay out of the log.
    util::log::info(kLogTarget, "[Proxy] Setting remote proxy to: {} (fallback: {})", debug_text(url),
                    debug_text(fallback));
    // The token goes to these bases on every request: say so when one of them is reached in the clear.
    for (const auto& base : {url, fallback}) {
        // This only warns; the address is still accepted and set below.
        if (base && services::remote::is_cleartext_outside_private(*base)) {
            util::log::warn(kLogTarget,
                            "[Proxy] {} is plain http:// outside this machine and the private network: the "
                            "device token travels unencrypted",
                            debug_text(base));
        }
    }
    if (!url) {
        (*state)->remote_proxy->set(std::nullopt);
    } else {
        (*state)->remote_proxy->set(services::remote::RemoteProxyConfig{*url, std::move(fallback), std::move(token)});
    }
    co_return ordered(nullptr);
}

// Probes the server without sending a token. The command itself succeeds even when the server
// cannot be reached; the result object tells the outcome.
boost::asio::awaitable<Outcome> test_remote_server(Call& call) {
    CO_TRY(url, call.arg<std::string>("url"));
    services::addons::LoopbackRequest request;
    request.base_url = url;
    request.target = "/api";
    request.limit = kCallLimit;
    auto answer = co_await remote_request(std::move(request));
    ordered result;
    if (!answer) {
        result["success"] = false;
        result["error"] = answer.error();
    } else if (answer->status == 401) {
        // Singled out from other failures because it shows that a server is there and only wants a
        // login.
        result["success"] = false;
        result["error"] = "Authentication required";
    } else if (!answer->success()) {
        result["success"] = false;
        result["error"] = fmt::format("Server returned {}", status_text(*answer));
    } else {
        result["success"] = true;
    }
    co_return result;
}

boost::asio::awaitable<Outcome> verify_remote_handshake(Call& call) {
    CO_TRY(url, call.arg<std::string>("url"));
    CO_TRY(nonce, call.arg<std::string>("nonce"));
    services::addons::LoopbackRequest request;
    request.method = "POST";
    request.base_url = url;
    request.target = "/api/network/verify-handshake";
    request.headers = {{"content-type", "application/json"}};
    // Built as JSON and not by joining strings, so quotes in the nonce are escaped.
    request.body = util::to_compact(nlohmann::json{{"nonce", nonce}});
    request.limit = kCallLimit;
    auto answer = co_await remote_request(std::move(request));
    ordered result;
    if (!answer) {
        result["success"] = false;
        result["error"] = answer.error();
        co_return result;
    }
    // Parses without exceptions. This comes before the status check because error answers carry
    // their reason in the body, so a 502 with an HTML page is reported as not being JSON and not
    // as HTTP 502.
    auto body = nlohmann::json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) {
        result["success"] = false;
        result["error"] = "error decoding response body: not JSON";
        co_return result;
    }
    // Gives a member only if the body is an object and the member is a string; a number or null
    // counts as missing.
    auto text_member = [&](std::string_view key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (!answer->success()) {
        std::optional<std::string> reason;
        // An existing "detail" wins even when it is not a string. A 422 whose detail is a list
        // thus ends up with the HTTP text, and "error" is not looked at.
        if (body.is_object() && body.contains("detail"))
            reason = text_member("detail");
        else
            reason = text_member("error");
        result["success"] = false;
        result["error"] = reason ? *reason : fmt::format("HTTP {}", status_text(*answer));
        co_return result;
    }
    auto token = text_member("token");
    // A token alone counts as success, but an explicit boolean from the server overrides it: a
    // body with a token and success false gives false.
    bool success = token.has_value();
    if (body.is_object() && body.contains("success") && body["success"].is_boolean())
        success = body["success"].get<bool>();
    result["success"] = success;
    // Members the server did not send as strings are left out of the result instead of being set
    // to null.
    if (token) result["token"] = *token;
    if (auto id = text_member("serverId")) result["serverId"] = *id;
    if (auto name = text_member("serverName")) result["serverName"] = *name;
    co_return result;
}

}  // namespace

void register_remote_server_commands(shell_logic::CommandTable& table) {
    table.add_async("set_remote_proxy", set_remote_proxy);
    table.add_async("test_remote_server", test_remote_server);
    table.add_async("verify_remote_handshake", verify_remote_handshake);
}

}  // namespace mirrowdale::commands
