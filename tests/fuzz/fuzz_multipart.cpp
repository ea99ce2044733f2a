// The upload form reader on a body held in memory. The input's first line is the Content-Type
// value, the rest the body. A file part it finds lies inside the body.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "routes/images/single/upload_form.hpp"

using namespace mirrowdale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    auto boundary = routes::images::multipart_boundary(input.substr(0, newline));
    if (!boundary) return 0;
    http::RequestBody received;
    received.bytes = std::string(input.substr(newline + 1));
    received.size = received.bytes.size();
    auto body = routes::images::BodySource::of(received);
    if (!body) std::abort();
    auto form = routes::images::read_upload_form(*body, *boundary);
    if (form && form->file) {
        const auto& part = *form->file;
        if (part.offset > received.size || part.length > received.size - part.offset) std::abort();
        auto bytes = body->read(part.offset, static_cast<std::size_t>(part.length));
        if (!bytes || bytes->size() != part.length) std::abort();
    }
    return 0;
}
