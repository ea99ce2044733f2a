/*
 * Implements the HTTP message types: header fields, target and query parsing, simple responses,
 * and the release of files with their owners. `split_target` normalises the path at once but
 * stores the query still encoded, and `query_pairs` decodes it anew on each call. Header names
 * match without regard to ASCII case, while path parameters and query keys must match exactly.
 */
#include "server/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace mirrowdale::http {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    // The sizes must be compared first: `std::equal` reads as many characters of `b` as `a` has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Keeps fields of the same name that are already there; `get` then returns the earliest.
void Headers::add(std::string name, std::string value) {
    // Room for the fields of a usual answer at once, rather than growing one field at a time.
    if (entries_.capacity() == 0) entries_.reserve(8);
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // Drops every field of that name, in any case, and must run before `name` is moved from.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// The view points into the stored entry, so copy it before adding, setting or removing fields.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : entries_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

TempFile::~TempFile() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

OpenFile::~OpenFile() {
    // A negative descriptor means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string_view> Request::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = raw_query;
    // Splits before decoding, so an escaped separator stays data: "a=b%26c" gives the value "b&c".
    // Empty pieces are skipped and a key without "=" gets an empty value: "a=1&&b" gives two
    // pairs, a with "1" and b with "".
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto key = percent_decode(piece.substr(0, eq), true);
        auto value = percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
        // A pair with a broken escape is kept literally rather than dropped, so a reader that
        // wants it can still refuse it by name.
        pairs.emplace_back(key ? *key : std::string(piece.substr(0, eq)),
                           value ? *value : std::string(eq == std::string_view::npos ? "" : piece.substr(eq + 1)));
    }
    return pairs;
}

std::optional<std::string> Request::query(std::string_view key) const {
    // Decodes the whole query on each call and returns a copy of the first match; a reader of many
    // keys does better with one `query_pairs`.
    for (auto& [k, v] : query_pairs())
        if (k == key) return v;
    return std::nullopt;
}

// The length in bytes where the body tells it beforehand, else nothing. A shared body without
// bytes counts as 0.
std::optional<std::uint64_t> Response::content_length() const {
    if (auto* bytes = std::get_if<std::string>(&body)) return bytes->size();
    if (auto* file = std::get_if<FileRegion>(&body)) return file->length;
    if (auto* shared = std::get_if<SharedBytes>(&body)) return shared->bytes ? shared->bytes->size() : 0;
    return std::nullopt;
}

Response Response::text(unsigned status, std::string text, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(text);
    return r;
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    r.body = std::string();
    return r;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie within the text: "%41" has its last digit at index 2 of 3 and
            // gives "A", while "%4" is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Gives equivalent spellings of a path one form, so that routes can be compared as text. Escapes
// of unreserved characters are decoded and the others kept with upper-case digits: "/%61%2fb"
// becomes "/a%2Fb". An escaped slash therefore never turns into a separator.
std::optional<std::string> normalize_path(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        if (c < 0x20 || c == 0x7F) return std::nullopt;
        if (c != '%') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        auto decoded = static_cast<unsigned char>(hi * 16 + lo);
        // An escaped zero byte is refused outright; other escaped control characters stay escaped,
        // as in "%0A".
        if (decoded == 0) return std::nullopt;
        if (is_unreserved(decoded)) {
            out.push_back(static_cast<char>(decoded));
        } else {
            out.push_back('%');
            // The percent sign is written back too, so "%2561" stays as it is and is not decoded
            // twice.
            out.push_back(kHex[decoded >> 4]);
            out.push_back(kHex[decoded & 15]);
        }
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
    }
    return out;
}

// Fills the path and query fields from the request target. On false the request is unchanged,
// because nothing is assigned before the path has been accepted.
bool split_target(std::string_view target, Request& request) {
    if (target.starts_with("http://") || target.starts_with("https://")) {
        auto after_scheme = target.find("//") + 2;
        auto slash = target.find_first_of("/?", after_scheme);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target == "*") target = "/";
    if (target.empty() || (target.front() != '/' && target.front() != '?')) return false;
    auto q = target.find('?');
    auto raw_path = target.substr(0, q);
    // A target that begins with its query, such as "?x", means the root path.
    if (raw_path.empty()) raw_path = "/";
    auto path = normalize_path(raw_path);
    if (!path) return false;
    request.path = std::move(*path);
    // Tells "/a?" from "/a", which both leave the raw query empty.
    request.has_query = q != std::string_view::npos;
    request.raw_query = request.has_query ? std::string(target.substr(q + 1)) : std::string();
    // Fragments are never sent by clients; one that is sent is not part of the query.
    if (auto hash = request.raw_query.find('#'); hash != std::string::npos) request.raw_query.resize(hash);
    return true;
}

}  // namespace mirrowdale::http
