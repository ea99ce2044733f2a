#include "server/request_head.hpp"

namespace mirrowdale::server {

namespace {

// HTTP/1.1 names its host in exactly one Host field; a request without one, or with two that
// may disagree, cannot be told apart from a confused or smuggled one.
bool host_is_single(const http::Request& req) {
    if (req.protocol != "HTTP/1.1") return true;
    std::size_t hosts = 0;
    for (const auto& [name, value] : req.headers) hosts += http::iequals(name, "host") ? 1 : 0;
    return hosts == 1;
}

}  // namespace

HeadFault read_request_head(const boost::beast::http::request_header<>& head, http::Request& out) {
    out.method = std::string(head.method_string());
    const bool target_ok = http::split_target(std::string_view(head.target().data(), head.target().size()), out);
    for (const auto& field : head) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!target_ok) return HeadFault::BadTarget;
    if (!host_is_single(out)) return HeadFault::BadHost;
    return HeadFault::None;
}

std::string_view head_fault_text(HeadFault fault) {
    switch (fault) {
        case HeadFault::BadTarget: return "Invalid request target";
        case HeadFault::BadHost: return "Missing or repeated Host header";
        case HeadFault::None: break;
    }
    return "";
}

}  // namespace mirrowdale::server
