/*
 * Adapts the add-ons' loopback client to the task queue: one JSON body goes out as a POST, and the
 * reply comes back as an HttpAnswer or an error text.
 */
#include "services/task_queue/addon_http.hpp"

#include "services/addons/loopback_client.hpp"

namespace mirrowdale::services::task_queue {

boost::asio::awaitable<std::expected<HttpAnswer, std::string>> post_json(std::string base_url, std::string path,
                                                                        std::string body, std::chrono::seconds limit,
                                                                        std::vector<std::pair<std::string, std::string>> headers) {
    addons::LoopbackRequest request;
    request.method = "POST";
    request.base_url = std::move(base_url);
    request.target = std::move(path);
    request.headers = std::move(headers);
    request.headers.emplace_back("content-type", "application/json");
    request.body = std::move(body);
    request.limit = limit;
    auto answer = co_await addons::loopback_request(std::move(request));
    // A status such as 503 is passed on as an answer, so the caller has to check success() itself.
    if (!answer) {
        std::string error = std::move(answer.error());
        // "body: timed out" becomes "timed out": six characters go, and only from the front.
        if (error.starts_with("body: ")) error.erase(0, 6);
        co_return std::unexpected(std::move(error));
    }
    co_return HttpAnswer{answer->status, std::move(answer->status_line), std::move(answer->body)};
}

}  // namespace mirrowdale::services::task_queue
