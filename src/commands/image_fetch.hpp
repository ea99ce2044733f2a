#pragma once
// Fetching an image that the web interface wants on the clipboard. Only http and https URLs are
// fetched (redirects included), with a limit on connecting, on the whole exchange and on the
// body's size, so a page cannot make the desktop read local files or stream without end.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mirrowdale::shell_logic {

struct ImageFetchLimits {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds total_timeout{60000};
    std::size_t max_bytes = 128u << 20;
};

// The body of a 2xx answer, or the error the clipboard command answers: "Failed to fetch image:
// {}", "HTTP error: {} {}" or "Failed to read image data: {}". Blocks: call it off the async threads.
std::expected<std::string, std::string> fetch_image(const std::string& url, const ImageFetchLimits& limits = {});

// The clipboard type for an image body, judged by its first bytes; "image/png" when unknown.
std::string_view sniff_image_mime(std::string_view body);

// "Not Found" for 404; empty for a code without a standard phrase.
std::string_view http_reason_phrase(long status);

}  // namespace mirrowdale::shell_logic
