/*
 * Relays one stream file from the add-on: looks up its base URL, sends a request with the add-on's
 * headers and builds a new response from the answer. A failure to get an answer becomes an API
 * error, while an answer of whatever status is passed on.
 */
#include "state/svp_stream_file.hpp"

#include <string_view>

#include <fmt/format.h>

#include "server/api_error.hpp"
#include "services/addons/loopback_client.hpp"
#include "state/addon_seam.hpp"
#include "util/percent_encode.hpp"

namespace mirrowdale::state {

namespace {

using util::ApiError;

constexpr std::string_view kSvp = "svp";

http::Response error_response(ApiError error) { return server::api_error_response(std::move(error)); }

}  // namespace

boost::asio::awaitable<http::Response> svp_stream_file_response(AppState state, std::string stream_id,
                                                                std::string filename) {
    auto base = state->addon_seam->addon_base_url(kSvp);
    if (!base) co_return error_response(ApiError::service_unavailable(fmt::format("Addon '{}' is not running", kSvp)));
    services::addons::LoopbackRequest out;
    out.base_url = std::move(*base);
    // Both names come from the caller, so each is encoded before it joins the path.
    out.target = fmt::format("/svp/stream/{}/{}", util::percent_encode(stream_id), util::percent_encode(filename));
    out.headers = state->addon_seam->addon_headers(kSvp);
    auto answer = co_await services::addons::loopback_request(std::move(out));
    if (!answer) {
        // The prefix marks an answer whose body could not be read, which is an internal error;
        // substr(6) drops the six characters of "body: ".
        if (answer.error().starts_with("body: "))
            co_return error_response(ApiError::internal(
                fmt::format("Failed to read response from addon '{}': {}", kSvp, answer.error().substr(6))));
        co_return error_response(
            ApiError::service_unavailable(fmt::format("Failed to reach addon '{}': {}", kSvp, answer.error())));
    }
    http::Response response;
    response.status = answer->status;
    // The response carries only the headers set here; the add-on's other headers are not copied.
    response.headers.set("content-type", services::addons::safe_content_type(*answer));
    response.headers.set("cache-control", "no-cache, no-store, must-revalidate");
    response.headers.set("access-control-allow-origin", "*");
    response.body = std::move(answer->body);
    co_return response;
}

}  // namespace mirrowdale::state
