#pragma once
// The request an HTTP/1 head describes, as the session hands it to the router: method, normalised
// path and query, header fields in order, protocol. Internal to the server (it speaks Beast).

#include <string_view>

#include <boost/beast/http/message.hpp>

#include "server/http.hpp"

namespace mirrowdale::server {

// Why a head that parsed still cannot be served; each is answered 400.
enum class HeadFault {
    None,
    BadTarget,      // a target that is neither origin nor absolute form, or holds a bad escape
    BadHost,        // without exactly one Host field
    ForeignTarget,  // an absolute-form target naming a host other than the Host field's
    BadFraming,     // a Transfer-Encoding whose last coding is not chunked: the body has no known end
};

// Fills `out` from the head; the fault, if any, tells what answer it gets instead. `chunked`: the
// parser found the body chunked.
HeadFault read_request_head(const boost::beast::http::request_header<>& head, bool chunked, http::Request& out);

// The text of the 400 answer to a fault.
std::string_view head_fault_text(HeadFault fault);

}  // namespace mirrowdale::server
