/*
 * Asks the hub about one file with a HEAD request and turns the response headers into a commit and
 * a digest. libcurl feeds header lines to on_header(), which collects them in a map local to the
 * call, while on_progress() watches the caller's cancel flag. hub_file_head() then checks the
 * status, requires a commit and picks the strongest digest offered. A missing digest is not an
 * error here; the caller has to deal with it.
 */
#include "services/models/hub.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

namespace mirrowdale::services::models {

namespace {

using Headers = std::map<std::string, std::string>;

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Accepts lower-case digits only, so values go through lower() or clean_etag() first.
bool is_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// libcurl passes one header line at a time, without a terminating NUL, so the length comes from
// size * count. Names are stored in lower case because HTTP ignores their case. A repeated header
// keeps its last value.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<Headers*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) headers.clear();  // a new answer (after an interim one)
    if (auto colon = line.find(':'); colon != std::string_view::npos)
        headers[lower(trim(line.substr(0, colon)))] = std::string(trim(line.substr(colon + 1)));
    // Any other count would make libcurl abort the transfer.
    return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero answer makes libcurl abort, which is how cancellation reaches a request that is
    // waiting on the network.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

void init_curl() {
    // curl_global_init() should run once, and several model threads can arrive here together;
    // later callers wait until the first has finished.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string clean_etag(std::string_view value) {
    value = trim(value);
    // The weak mark must go before the quotes are tested, since it stands outside them: W/"AB12"
    // becomes "AB12" in quotes and then ab12.
    if (value.starts_with("W/")) value.remove_prefix(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return lower(value);
}

std::expected<HubFileHead, std::string> hub_file_head(const ModelSource& source, const std::string& url,
                                                      std::string_view filename, const std::atomic<bool>& cancel) {
    init_curl();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(std::string("Failed to create an HTTP client"));
    CURL* c = easy.get();
    Headers headers;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // The commit and digest headers are on the hub's own answer; following a redirect would
    // replace them with those of the storage host.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which matters in a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (source.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, source.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &headers);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(c);
    // Tested before the result code, because an abort by on_progress() would otherwise show up as
    // a transfer error.
    if (cancel.load()) return std::unexpected(std::string("Model download was cancelled"));
    if (result != CURLE_OK)
        return std::unexpected(fmt::format("Failed to resolve {}: {}", filename,
                                           error[0] ? std::string(error) : std::string(curl_easy_strerror(result))));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects from 300 to 399 pass, as a large file is answered with one and its headers are
    // what is wanted.
    if (status < 200 || status >= 400) {
        const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
        return std::unexpected(
            fmt::format("HTTP {} {} resolving {}", status, std::string_view(reason.data(), reason.size()), filename));
    }
    HubFileHead head;
    if (auto found = headers.find("x-repo-commit"); found != headers.end()) head.commit = lower(found->second);
    // A full 40-digit commit is required because the caller pins it or compares it with its pin.
    if (!is_hex(head.commit, 40)) return std::unexpected(fmt::format("The model hub named no commit for {}", filename));
    if (auto found = headers.find("x-linked-etag"); found != headers.end()) {
        if (auto digest = clean_etag(found->second); is_hex(digest, 64)) head.sha256 = digest;
    }
    // The plain ETag is a fallback, told apart by length: 64 digits are taken as SHA-256 and 40 as
    // a Git blob id. Other forms leave both digests empty, and the two are not set together.
    if (!head.sha256) {
        if (auto found = headers.find("etag"); found != headers.end()) {
            auto tag = clean_etag(found->second);
            if (is_hex(tag, 64))
                head.sha256 = tag;
            else if (is_hex(tag, 40))
                head.git_blob_sha1 = tag;
        }
    }
    return head;
}

}  // namespace mirrowdale::services::models
