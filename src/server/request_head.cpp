#include "server/request_head.hpp"

namespace mirrowdale::server {

namespace {

// A request names its host in exactly one Host field; one without, or with two that may disagree,
// cannot be told apart from a confused or smuggled one. HTTP/1.0 did not require the field, but
// every client of this server sends it, and without it the host guard would have nothing to check.
bool host_is_single(const http::Request& req) {
    std::size_t hosts = 0;
    for (const auto& [name, value] : req.headers) hosts += http::iequals(name, "host") ? 1 : 0;
    return hosts == 1;
}

// An absolute-form target names the host itself, and wins over the Host field; one that names
// another host than the field is a request meant for a proxy, or one dressed up to pass one.
bool target_names_its_host(std::string_view target, const http::Request& req) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!target.starts_with(scheme)) continue;
        auto authority = target.substr(scheme.size());
        authority = authority.substr(0, authority.find_first_of("/?#"));
        return http::iequals(authority, req.headers.get("host").value_or(""));
    }
    return true;  // the origin form leaves the host to the field
}

}  // namespace

HeadFault read_request_head(const boost::beast::http::request_header<>& head, bool chunked, http::Request& out) {
    out.method = std::string(head.method_string());
    const std::string_view target(head.target().data(), head.target().size());
    const bool target_ok = http::split_target(target, out);
    for (const auto& field : head) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    out.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (!target_ok) return HeadFault::BadTarget;
    if (!host_is_single(out)) return HeadFault::BadHost;
    if (!target_names_its_host(target, out)) return HeadFault::ForeignTarget;
    // A coding the server cannot undo would leave the body's end to a guess (read by its length,
    // where a proxy in front reads it otherwise): refused, and the connection closed.
    if (!chunked && out.headers.contains("transfer-encoding")) return HeadFault::BadFraming;
    return HeadFault::None;
}

std::string_view head_fault_text(HeadFault fault) {
    switch (fault) {
        case HeadFault::BadTarget: return "Invalid request target";
        case HeadFault::BadHost: return "Missing or repeated Host header";
        case HeadFault::ForeignTarget:
            return "Request target names another host";
        case HeadFault::BadFraming:
            return "Unsupported transfer coding";
        case HeadFault::None: break;
    }
    return "";
}

}  // namespace mirrowdale::server
