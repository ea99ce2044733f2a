#pragma once
// Reading the multipart form of an upload without holding it in memory: the listener has written
// the body to a temporary file, and the form is read from there. The small text fields are read
// into memory; the file part is only located (offset and length), and its bytes are later copied
// straight from the body to their lasting place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/api_error.hpp"
#include "server/http.hpp"

namespace mirrowdale::routes::images {

// Random access to a request body, in a file or in memory.
class BodySource {
public:
    // The body of a request as received: its spooled file when it has one, otherwise its bytes
    // (which the request must keep while the source is used).
    static std::expected<BodySource, std::string> of(const http::RequestBody& body);

    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset`; fewer at the end, none past it.
    std::expected<std::string, std::string> read(std::uint64_t offset, std::size_t length) const;
    // Writes [offset, offset + length) to the descriptor.
    std::expected<void, std::string> copy_to(int fd, std::uint64_t offset, std::uint64_t length) const;

private:
    std::shared_ptr<int> fd_;  // the open spooled file, or none
    std::string_view bytes_;
    std::uint64_t size_ = 0;
};

struct UploadForm {
    struct FilePart {
        std::string filename;  // the part's file name, "upload" when it has none
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };
    std::optional<FilePart> file;  // the last `file` part
    bool has_directory_field = false;
    std::optional<std::int64_t> directory_id;  // the last `directory_id` field, when it parses
    bool auto_tag = false;
};

// The boundary of a multipart/form-data content type; nothing when there is none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// Reads the form. Errors are bad requests with the route's messages ("Multipart error: {}",
// "Failed to read auto_tag: {}", "Failed to read file: {}", "Failed to read directory_id: {}").
util::ApiResult<UploadForm> read_upload_form(const BodySource& body, std::string_view boundary);

}  // namespace mirrowdale::routes::images
