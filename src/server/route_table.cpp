/*
 * Matches request paths against registered patterns with a tree that has one level per path
 * segment. route adds patterns while the table is being set up and aborts the process on a
 * contradictory one; find walks the same tree for a request and picks the handler by method
 * afterwards. At each node a literal child is tried first, then the parameter, then the wildcard,
 * with a step back when a branch leads nowhere. Nothing here takes a lock, so routes must not be
 * added while another thread is searching.
 */
#include "server/route_table.hpp"

#include <cstdlib>
#include <map>

#include <boost/container/small_vector.hpp>

#include "util/log.hpp"

namespace mirrowdale::server {

namespace {

constexpr std::string_view kRouterLogTarget = "mirrowdale_lib::server::router";

struct MethodEntry {
    std::string method;
    Handler handler;
    RouteOptions options;
};

struct Endpoint {
    std::string path;
    std::vector<MethodEntry> methods;
};

// Room for the segments of every path the table knows without a heap block: the path is split
// for every request.
using Segments = boost::container::small_vector<std::string_view, 12>;

// The result has at least one segment, and empty ones are kept: "/" gives one empty segment and
// "/a/" gives "a" and "", so a trailing slash makes a different path. The views point into `path`,
// which must outlive them.
Segments split_segments(std::string_view path) {
    Segments segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// A wrong table is a programming mistake, so the process ends instead of serving with some routes
// missing.
[[noreturn]] void table_mistake(std::string_view what, std::string_view path) {
    util::log::error(kRouterLogTarget, "[Router] {}: {}", what, path);
    std::abort();
}

// Text that cannot be decoded is passed on as it came, so a bad escape does not make the match
// fail.
std::string decoded(std::string_view raw) {
    auto d = http::percent_decode(raw, false);
    return d ? *d : std::string(raw);
}

}  // namespace

struct Router::Node {
    // The transparent comparison lets a search use a string_view without building a string for
    // each segment.
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Endpoint> wildcard;
    std::string wildcard_name;
    std::unique_ptr<Endpoint> endpoint;
};

Router::Router() : root_(std::make_unique<Node>()) {}

std::vector<std::string> Router::listing() const {
    std::vector<std::string> out;
    auto add = [&](const std::unique_ptr<Endpoint>& endpoint) {
        if (!endpoint) return;
        for (const auto& entry : endpoint->methods) out.push_back(entry.method + " " + endpoint->path);
    };
    // An explicit stack replaces recursion, so the order of the result follows the tree and not
    // the order of registration.
    std::vector<const Node*> pending{root_.get()};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        add(node->endpoint);
        add(node->wildcard);
        if (node->param) pending.push_back(node->param.get());
        for (const auto& [name, child] : node->literals) pending.push_back(child.get());
    }
    return out;
}
// The destructor and moves are defaulted here because Node is a complete type only in this file.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view method, std::string_view path, Handler handler, RouteOptions options) {
    if (!path.starts_with('/')) table_mistake("Route path must start with '/'", path);
    Node* node = root_.get();
    std::unique_ptr<Endpoint>* slot = nullptr;
    auto segments = split_segments(path);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        auto seg = segments[i];
        // Tested before the plain parameter, whose pattern "{*rest}" would also fit. The name
        // drops three characters, "{*" and "}", so 7 - 3 leaves the 4 of "rest".
        if (seg.starts_with("{*") && seg.ends_with('}')) {
            if (i + 1 != segments.size()) table_mistake("Wildcard must end the path", path);
            std::string name(seg.substr(2, seg.size() - 3));
            if (node->wildcard && node->wildcard_name != name) table_mistake("Conflicting wildcard names", path);
            node->wildcard_name = name;
            slot = &node->wildcard;
            break;
        }
        if (seg.starts_with('{') && seg.ends_with('}')) {
            std::string name(seg.substr(1, seg.size() - 2));
            // A node has a single parameter child, so patterns sharing this position must use the
            // same name; "/a/{id}" and "/a/{key}/b" cannot both be registered.
            if (!node->param) node->param = std::make_unique<Node>(), node->param_name = name;
            if (node->param_name != name) table_mistake("Conflicting parameter names", path);
            node = node->param.get();
        } else {
            auto& child = node->literals[std::string(seg)];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
        if (i + 1 == segments.size()) slot = &node->endpoint;
    }
    // There is at least one segment, so the slot is set by now. Further methods on the same
    // pattern join the existing endpoint.
    if (!*slot) *slot = std::make_unique<Endpoint>(Endpoint{std::string(path), {}});
    for (auto& entry : (*slot)->methods)
        if (entry.method == method) table_mistake("Method registered twice", path);
    (*slot)->methods.push_back({std::string(method), std::move(handler), options});
    ++route_count_;
    return *this;
}

namespace {

struct Search {
    const Segments& segments;
    std::vector<std::pair<std::string, std::string>> params;
};

// Returns the endpoint for the segments from `i` on, or null. With "/a/b/c" and "/a/{x}/d"
// registered, "/a/b/d" first enters the literal "b", fails at "d", and is then matched through the
// parameter with x = "b".
template <class NodeT>
const Endpoint* descend(const NodeT* node, std::size_t i, Search& s) {
    if (i == s.segments.size()) return node->endpoint.get();
    auto seg = s.segments[i];
    if (auto it = node->literals.find(seg); it != node->literals.end())
        if (auto* hit = descend(it->second.get(), i + 1, s)) return hit;
    // An empty segment never fills a parameter, so "/a/" does not match "/a/{id}". Decoding comes
    // after splitting, so an escaped slash stays inside its value.
    if (node->param && !seg.empty()) {
        s.params.emplace_back(node->param_name, decoded(seg));
        if (auto* hit = descend(node->param.get(), i + 1, s)) return hit;
        // Undoes the entry of the failed branch; otherwise the wildcard or an outer branch would
        // return a stale parameter.
        s.params.pop_back();
    }
    if (node->wildcard) {
        // The rest of the path, from this segment on, exactly as the segments hold it.
        auto first = s.segments[i].data();
        auto& last = s.segments.back();
        // Pointer arithmetic across segments is valid because they are all views into the same
        // path string.
        std::string_view rest(first, static_cast<std::size_t>(last.data() + last.size() - first));
        if (!rest.empty()) {
            s.params.emplace_back(node->wildcard_name, decoded(rest));
            return node->wildcard.get();
        }
    }
    return nullptr;
}

// Lists HEAD right after GET unless it has its own entry, since find answers HEAD through GET: GET
// and POST give "GET,HEAD,POST".
std::string allow_header(const Endpoint& endpoint) {
    std::string allow;
    bool has_head = false;
    for (auto& e : endpoint.methods) has_head |= e.method == "HEAD";
    for (auto& e : endpoint.methods) {
        if (!allow.empty()) allow += ',';
        allow += e.method;
        if (e.method == "GET" && !has_head) allow += ",HEAD";
    }
    return allow;
}

}  // namespace

RouteMatch Router::find(std::string_view method, std::string_view path) const {
    auto segments = split_segments(path);
    Search search{segments, {}};
    // The endpoint is chosen by path alone. If "/a/b" has only GET and "/a/{x}" has POST, a POST
    // to "/a/b" is answered as a method not allowed and does not reach the second pattern.
    const Endpoint* endpoint = descend(root_.get(), 0, search);
    RouteMatch match;
    if (!endpoint) return match;
    const MethodEntry* chosen = nullptr;
    const MethodEntry* get = nullptr;
    const MethodEntry* any = nullptr;
    for (auto& e : endpoint->methods) {
        if (e.method == method) chosen = &e;
        if (e.method == "GET") get = &e;
        if (e.method == "*") any = &e;
    }
    // An exact method wins, then GET for a HEAD request, and the "*" entry comes last.
    if (!chosen && method == "HEAD") chosen = get;
    if (!chosen) chosen = any;
    if (!chosen) {
        match.kind = RouteMatch::Kind::MethodNotAllowed;
        match.allow = allow_header(*endpoint);
        return match;
    }
    match.kind = RouteMatch::Kind::Found;
    // These pointers lead into the endpoint's method vector, so adding another method to the same
    // pattern later may invalidate them.
    match.handler = &chosen->handler;
    match.options = &chosen->options;
    match.params = std::move(search.params);
    return match;
}

}  // namespace mirrowdale::server
