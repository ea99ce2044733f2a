/*
 * Runs one HTTPS transfer per call on the calling thread, driving a libcurl multi handle in short
 * steps so that the cancel flag is seen between them. Body bytes reach on_write, which calls
 * run_head before the first of them and then passes each chunk to the caller's hook; nothing is
 * stored here. A libcurl callback can only report that it failed, so the reason is kept in
 * Transfer and turned into the returned message after the loop.
 */
#include "services/lada/download.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "services/lada/progress.hpp"

namespace mirrowdale::services::lada {

namespace {

// Shared between lada_download and the write callback for one transfer. Both pointers are
// borrowed. head_done makes run_head run once and later tells whether an error came after the
// answer had begun.
struct Transfer {
    CURL* curl = nullptr;
    const DownloadHooks* hooks = nullptr;
    bool head_done = false;
    bool redirected_away = false;
    std::optional<std::string> stop;  // a hook's message
};

bool https_scheme(const char* url) { return url && std::string_view(url).starts_with("https://"); }

// Returns a message to stop the transfer, or nothing to go on. For a final address that is not
// HTTPS the message is empty, as redirected_away is tested first and supplies the text.
std::optional<std::string> run_head(Transfer& t) {
    t.head_done = true;
    char* effective = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &effective);
    if (!https_scheme(effective)) {
        t.redirected_away = true;
        return std::string();
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> exact;
    // libcurl reports -1 for an unknown length, which leaves exact unset; a stated length of 0 is
    // passed on as 0.
    if (length >= 0) exact = static_cast<std::uint64_t>(length);
    return t.hooks->on_head ? t.hooks->on_head(exact) : std::nullopt;
}

// Any return value other than the byte count makes libcurl abort. Without an on_chunk hook the
// bytes count as taken and are dropped.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (!t.head_done) {
        if (auto stop = run_head(t)) {
            t.stop = std::move(stop);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t.hooks->on_chunk) {
        if (auto stop = t.hooks->on_chunk(std::string_view(data, bytes))) {
            t.stop = std::move(stop);
            return CURL_WRITEFUNC_ERROR;
        }
    }
    return bytes;
}

// Global setup must happen once before any handle is made; call_once also makes other threads wait
// until it is done.
void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Hooks run on the calling thread during the call and must stay valid until it returns. Chunks are
// handed over before the outcome is known, so the caller may rely on them only after success.
std::expected<void, std::string> lada_download(const LadaDownloadClient& client, const std::string& url,
                                               std::string_view label, const std::atomic<bool>& cancel,
                                               const DownloadHooks& hooks) {
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!easy || !multi)
        return std::unexpected(fmt::format("Failed to download {}: cannot create an HTTP client", label));
    Transfer t;
    t.curl = easy.get();
    t.hooks = &hooks;
    char error[CURL_ERROR_SIZE] = {0};
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Turns a status of 400 or above into an error, so an error page is not handed to on_chunk as
    // if it were the file.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(client.connect_limit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(client.total_limit.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (client.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_multi_add_handle(multi.get(), c);

    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
        if (cancel.load()) {
            curl_multi_remove_handle(multi.get(), c);
            return std::unexpected(std::string(kCancelledMessage));
        }
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        // Waits for network activity, but at most 100 ms, so that the cancel flag is read again
        // soon.
        if (!finished) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    // A body that ends before its stated length is judged by the caller's size check.
    if (result == CURLE_PARTIAL_FILE) result = CURLE_OK;
    // With an empty body on_write may not have run, so the address check and on_head are made up
    // for here.
    if (result == CURLE_OK && !t.head_done) {
        if (auto stop = run_head(t)) t.stop = std::move(stop);
    }
    // The reasons kept in Transfer are tested before the result code, because a stop from on_write
    // shows up there only as a general write error.
    if (t.redirected_away || result == CURLE_UNSUPPORTED_PROTOCOL)
        return std::unexpected(fmt::format("{} download redirected away from HTTPS", label));
    if (t.stop) return std::unexpected(*t.stop);
    if (result == CURLE_HTTP_RETURNED_ERROR && hooks.http_error) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return std::unexpected(hooks.http_error(status));
    }
    if (result != CURLE_OK) {
        const std::string text = error[0] ? std::string(error) : std::string(curl_easy_strerror(result));
        // After the answer has begun, the caller's read_error words the failure; before that, for
        // example when connecting fails, the general text is used.
        if (t.head_done && hooks.read_error) return std::unexpected(hooks.read_error(text));
        return std::unexpected(fmt::format("Failed to download {}: {}", label, text));
    }
    return {};
}

}  // namespace mirrowdale::services::lada
