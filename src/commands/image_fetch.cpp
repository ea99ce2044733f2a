/*
 * Downloads an image over HTTP into memory, within limits of size and time, and names its type
 * from its leading bytes. The calling thread blocks for the whole transfer. libcurl hands each
 * piece of the body to a callback, which appends it to a Transfer or stops the transfer and notes
 * the reason. Afterwards the HTTP status, those notes and curl's result code are checked in that
 * order to pick the error message.
 */
#include "commands/image_fetch.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

namespace mirrowdale::shell_logic {

namespace {

// State shared between fetch_image and the body callback. The two flags are needed because curl
// reports the same write error whichever reason the callback had for stopping.
struct Transfer {
    CURL* curl = nullptr;
    std::string body;
    std::size_t max_bytes = 0;
    bool too_large = false;
    bool refused_status = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// The body of a refused status is never read; a body past the cap stops the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (!is_success(status)) {
        t->refused_status = true;
        // Returning fewer bytes than were offered tells curl to abort the transfer.
        return 0;
    }
    const std::size_t n = size * count;
    // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8 bytes
    // held, a piece of 3 is refused whole, while a piece of 2 still fits.
    if (t->body.size() + n > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme;
}

void init_curl_once() {
    // Fetches can run on several pool threads at once, while curl's global set-up should happen a
    // single time before any handle is created.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view http_reason_phrase(long status) {
    struct Row {
        long status;
        std::string_view phrase;
    };
    // There are no 2xx rows, as fetch_image asks only about refused statuses. A status not listed
    // gives an empty phrase. The array size must follow the number of rows.
    static constexpr std::array<Row, 40> kPhrases{{
        {100, "Continue"}, {101, "Switching Protocols"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"},
        {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
        {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {422, "Unprocessable Entity"}, {425, "Too Early"}, {426, "Upgrade Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    }};
    for (const auto& row : kPhrases)
        if (row.status == status) return row.phrase;
    return {};
}

std::string_view sniff_image_mime(std::string_view body) {
    struct Row {
        std::string_view magic, mime;
    };
    // "GIF" covers both GIF87a and GIF89a. In the first entry the hex escape ends before the P,
    // which is not a hex digit. Data that matches no row, even an empty body, is called image/png.
    static constexpr std::array<Row, 4> kMagic{{
        {"\x89PNG", "image/png"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"GIF", "image/gif"},
        {"RIFF", "image/webp"},
    }};
    for (const auto& row : kMagic)
        if (body.starts_with(row.magic)) return row.mime;
    return "image/png";
}

std::expected<std::string, std::string> fetch_image(const std::string& url, const ImageFetchLimits& limits) {
    const auto scheme = scheme_of(url);
    // Tested before curl sees the URL, because curl would guess a protocol for one without a
    // scheme.
    if (scheme != "http" && scheme != "https")
        return std::unexpected(std::string("Failed to fetch image: only http and https URLs can be copied"));
    init_curl_once();
    Transfer t;
    t.curl = curl_easy_init();
    if (t.curl == nullptr) return std::unexpected(std::string("Failed to fetch image: cannot create an HTTP client"));
    t.max_bytes = limits.max_bytes;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The scheme test above sees only the first URL, so redirects need their own restriction to
    // keep them from leading to another protocol.
    curl_easy_setopt(t.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(t.curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(t.curl, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its timeouts, which would not suit a process with many
    // threads.
    curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    // Stops early when the server announces too large a size; a body of unannounced length is
    // caught by the count in on_body.
    curl_easy_setopt(t.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, error);
    CURLcode rc = curl_easy_perform(t.curl);
    long status = 0;
    // The status must be read before the handle is cleaned up. The error text lies in a local
    // buffer and stays readable afterwards.
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(t.curl);

    auto curl_text = [&] { return std::string(error[0] != '\0' ? error : curl_easy_strerror(rc)); };
    // Zero means no HTTP response arrived at all, as when the name does not resolve or the
    // connection is refused.
    if (status == 0) return std::unexpected(fmt::format("Failed to fetch image: {}", curl_text()));
    // Comes before the result code, since a refused body also ends in a write error: 404 gives
    // "HTTP error: 404 Not Found", and an unlisted 599 gives "HTTP error: 599".
    if (!is_success(status) || t.refused_status) {
        auto phrase = http_reason_phrase(status);
        return std::unexpected(phrase.empty() ? fmt::format("HTTP error: {}", status)
                                              : fmt::format("HTTP error: {} {}", status, phrase));
    }
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(
            fmt::format("Failed to read image data: the image is larger than {} bytes", limits.max_bytes));
    // What remains is a transfer that broke off after a good status, such as a timeout halfway
    // through the body; the partial data is dropped.
    if (rc != CURLE_OK) return std::unexpected(fmt::format("Failed to read image data: {}", curl_text()));
    // A member of a local is not moved implicitly on return, so without std::move the whole image
    // would be copied.
    return std::move(t.body);
}

}  // namespace mirrowdale::shell_logic
