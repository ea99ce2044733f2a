// The head of an HTTP/1 request as the session reads it: Beast's parser under the session's header
// limit, then the request the router is handed. A head that is served has a normalised path that
// normalises to itself, holds no control character and starts with '/'.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "server/request_head.hpp"

namespace bhttp = boost::beast::http;
using namespace mirrowdale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(32 * 1024);
    parser.eager(false);
    boost::beast::error_code ec;
    while (!bytes.empty() && !parser.is_header_done()) {
        auto used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || used == 0) return 0;
        bytes.remove_prefix(used);
    }
    if (!parser.is_header_done()) return 0;
    http::Request request;
    if (server::read_request_head(parser.get(), parser.chunked(), request) != server::HeadFault::None) return 0;
    const auto& path = request.path;
    if (path.empty() || path.front() != '/') std::abort();
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) std::abort();
    auto again = http::normalize_path(path);
    if (!again || *again != path) std::abort();
    (void)request.query_pairs();
    return 0;
}
