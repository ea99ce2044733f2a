#pragma once
// The decoded query of a request, read by key, for routes that take several query fields.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "server/http.hpp"

namespace mirrowdale::server {

// A signed 64-bit decimal with an optional leading "+" or "-".
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

// One field of a query as sent: the text before the first '=' and the text after it (empty when
// there is no '='), both undecoded.
struct RawQueryField {
    std::string_view key;
    std::string_view value;
};

// Calls `visit` with every field of an undecoded query in order; empty fields ("a=1&&b=2") are
// skipped. Nothing is copied.
template <class Visit>
void for_each_query_field(std::string_view raw_query, Visit&& visit) {
    while (!raw_query.empty()) {
        const auto amp = raw_query.find('&');
        const std::string_view piece = raw_query.substr(0, amp);
        raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        visit(RawQueryField{piece.substr(0, eq),
                            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1)});
    }
}

// The form-decoded text of a key or value ('+' is a blank); the text as sent when it holds a
// broken escape, as `http::Request::query_pairs` keeps it.
std::string decode_query_text(std::string_view raw);
// Whether `decode_query_text(raw)` equals `text`, without building it.
bool query_text_equals(std::string_view raw, std::string_view text);

// A key the route knows given twice, or a value that does not fit its type, is refused before the
// handler's own checks, with a plain-text 400 that begins "Failed to deserialize query string".
// Unknown keys are ignored. Read straight from the undecoded query: only the values of known keys
// are decoded and kept. The known keys are kept by view, so they must outlive the fields (the
// callers name them as literals).
class QueryFields {
public:
    static std::expected<QueryFields, http::Response> read(const http::Request& request,
                                                           std::initializer_list<std::string_view> known);
    // The same, refusing an unknown key as well, for routes that destroy: a misspelt option there
    // would otherwise be dropped and the route do something else than the caller asked.
    static std::expected<QueryFields, http::Response> read_exact(const http::Request& request,
                                                                 std::initializer_list<std::string_view> known);

    std::optional<std::string> text(std::string_view key) const;
    // The same, moving the value out: a second call for the key answers nothing.
    std::optional<std::string> take_text(std::string_view key);
    std::expected<std::optional<std::int64_t>, http::Response> integer(std::string_view key) const;
    // Exactly "true" or "false".
    std::expected<std::optional<bool>, http::Response> boolean(std::string_view key) const;

private:
    struct Field {
        std::string_view key;
        std::optional<std::string> value;
    };
    const Field* find(std::string_view key) const;
    boost::container::small_vector<Field, 6> fields_;
};

}  // namespace mirrowdale::server
