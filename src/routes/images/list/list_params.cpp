/*
 * Turns a raw query string into a typed record and then into the filter and page of a search. Both
 * public parsers run the same parse_record over a table that ties each key to a member of the
 * record, and the member's type picks how the value is read. Parsing checks form only: ranges are
 * corrected afterwards by the clamp functions, and lists are split and tidied by
 * normalize_tag_list and filter_rating_list. Callers should therefore clamp page and per_page
 * before using them for paging.
 */
#include "routes/images/list/list_params.hpp"

#include <charconv>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "server/http.hpp"
#include "util/tag_name.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::images {
namespace {

// A field of a query record: its key and where its value goes.
template <class Q>
struct Field {
    std::string_view key;
    // A pointer to the member, whose optional type also selects the parser in parse_record. A
    // field of a new type needs an alternative here and a branch there.
    std::variant<std::optional<std::int64_t> Q::*, std::optional<std::int32_t> Q::*, std::optional<bool> Q::*,
                 std::optional<std::string> Q::*>
        member;
};

// Accepts one optional sign followed by decimal digits and nothing else, not even spaces. The
// target type sets the range: 2147483648 is refused as too large for a 32-bit field but fits a
// 64-bit one.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    // Checked before from_chars because the sign has already been cut off. For "+-5" the rest is
    // "-5", which from_chars would read as a number; this loop rejects it.
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    T value{};
    // from_chars takes '-' but not '+': hand it the sign it understands.
    std::string_view signed_text = negative ? text : digits;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    if (ec != std::errc() || end != signed_text.data() + signed_text.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return value;
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

// Walks the '&'-separated pieces and stores each value in the member its key names. Keys not in
// the table are ignored, yet their percent-encoding must still be valid. Members that are not
// mentioned stay unset, and the first problem ends the parse.
template <class Q, std::size_t N>
std::expected<Q, std::string> parse_record(std::string_view raw, const Field<Q> (&fields)[N]) {
    Q query;
    bool seen[N] = {};
    std::size_t start = 0;
    while (start <= raw.size()) {
        std::size_t amp = raw.find('&', start);
        std::string_view piece = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        // After the last piece, start moves past the end, which stops the loop. A trailing '&'
        // leaves start equal to the size, giving one more empty piece that is skipped.
        start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        auto key = http::percent_decode(piece.substr(0, eq), true);
        // A piece without '=' is a key with an empty value: a bare "tags" stores an empty string,
        // while a bare "page" fails as an empty integer.
        auto value = http::percent_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1), true);
        if (!key || !value) return std::unexpected(std::string("invalid percent-encoding"));
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].key != *key) continue;
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", fields[i].key));
            seen[i] = true;
            // A return inside the visitor would leave only the lambda, so the error is carried out
            // in this string. Empty means success, which works because the parsers' messages are
            // never empty.
            std::string problem;
            std::visit(
                [&](auto member) {
                    using V = typename std::remove_reference_t<decltype(query.*member)>::value_type;
                    if constexpr (std::is_same_v<V, std::string>) {
                        query.*member = *value;
                    } else if constexpr (std::is_same_v<V, bool>) {
                        auto parsed = parse_bool(*value);
                        if (parsed) query.*member = *parsed;
                        else problem = parsed.error();
                    } else {
                        auto parsed = parse_integer<V>(*value);
                        if (parsed) query.*member = *parsed;
                        else problem = parsed.error();
                    }
                },
                fields[i].member);
            if (!problem.empty()) return std::unexpected(std::move(problem));
            break;
        }
    }
    return query;
}

using Q = ImageListQuery;
// The link between query keys and record members. A member added to ImageListQuery but not listed
// here would never be filled, and its key would be ignored without an error.
const Field<Q> kImageListFields[] = {
    {"page", &Q::page},
    {"per_page", &Q::per_page},
    {"tags", &Q::tags},
    {"exclude_tags", &Q::exclude_tags},
    {"rating", &Q::rating},
    {"favorites_only", &Q::favorites_only},
    {"exclude_favorites", &Q::exclude_favorites},
    {"directory_id", &Q::directory_id},
    {"library_id", &Q::library_id},
    {"min_age", &Q::min_age},
    {"max_age", &Q::max_age},
    {"has_faces", &Q::has_faces},
    {"timeframe", &Q::timeframe},
    {"filename", &Q::filename},
    {"min_width", &Q::min_width},
    {"min_height", &Q::min_height},
    {"orientation", &Q::orientation},
    {"min_duration", &Q::min_duration},
    {"max_duration", &Q::max_duration},
    {"import_source", &Q::import_source},
    {"sort", &Q::sort},
};

using F = FolderViewQuery;
const Field<F> kFolderViewFields[] = {
    {"directory_id", &F::directory_id}, {"library_id", &F::library_id}, {"rating", &F::rating},
    {"favorites_only", &F::favorites_only}, {"tags", &F::tags}, {"page", &F::page},
    {"per_page", &F::per_page},
};

// Calls each for every piece, empty ones included: "a,,b" gives "a", "" and "b", and an empty text
// gives one empty piece. Dropping empties is left to the callers.
template <class Each>
void split_commas(std::string_view text, Each each) {
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = text.find(',', start);
        each(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

std::expected<ImageListQuery, std::string> parse_image_list_query(std::string_view raw_query) {
    return parse_record(raw_query, kImageListFields);
}

std::expected<FolderViewQuery, std::string> parse_folder_view_query(std::string_view raw_query) {
    return parse_record(raw_query, kFolderViewFields);
}

// Each piece is trimmed before it is put in tag name form, and pieces left empty are dropped.
// Order and repeats are kept, so "a,a" is not reduced to one entry.
std::vector<std::string> normalize_tag_list(std::string_view text) {
    std::vector<std::string> out;
    split_commas(text, [&](std::string_view piece) {
        std::string tag = util::tag_name_form(util::trim_unicode_white_space(piece));
        if (!tag.empty()) out.push_back(std::move(tag));
    });
    return out;
}

// Matches whole pieces exactly, without trimming or case folding: "pg, r" yields only "pg", since
// " r" is not in the list. Unknown words vanish silently, so a text with no known rating gives the
// same empty list as no rating filter. folder_where puts these words straight into SQL, so nothing
// outside the fixed list may be returned.
std::vector<std::string> filter_rating_list(std::string_view text) {
    static constexpr std::string_view kRatings[] = {"pg", "pg13", "r", "x", "xxx"};
    std::vector<std::string> out;
    split_commas(text, [&](std::string_view piece) {
        for (auto r : kRatings)
            if (piece == r) out.emplace_back(piece);
    });
    return out;
}

std::int64_t clamp_page(std::optional<std::int64_t> page) { return std::max<std::int64_t>(1, page.value_or(1)); }

// A missing value becomes 50, then the result is held between 1 and cap: 0 becomes 1, and 1000
// with a cap of 400 becomes 400. cap must be at least 1, as std::clamp requires.
std::int64_t clamp_per_page(std::optional<std::int64_t> per_page, std::int64_t cap) {
    return std::clamp<std::int64_t>(per_page.value_or(50), 1, cap);
}

std::int64_t page_offset(std::int64_t page, std::int64_t per_page) {
    std::int64_t offset = 0;
    // A huge page number must not wrap to a negative or small offset and show the wrong rows; the
    // maximum simply lies beyond any real list. Page 3 at 50 per page gives 2 × 50 = 100.
    if (__builtin_mul_overflow(page - 1, per_page, &offset)) return std::numeric_limits<std::int64_t>::max();
    return offset;
}

// Absent lists become empty ones and absent flags become false, while the other optional fields
// are passed on still unset. "newest" applies only when sort is missing; an empty "sort=" is
// passed through as an empty string.
ImageListFilter make_image_list_filter(const ImageListQuery& q) {
    ImageListFilter f;
    if (q.tags) f.tags = normalize_tag_list(*q.tags);
    if (q.exclude_tags) f.exclude_tags = normalize_tag_list(*q.exclude_tags);
    if (q.rating) f.rating = filter_rating_list(*q.rating);
    f.favorites_only = q.favorites_only.value_or(false);
    f.exclude_favorites = q.exclude_favorites.value_or(false);
    f.min_age = q.min_age;
    f.max_age = q.max_age;
    f.has_faces = q.has_faces;
    f.timeframe = q.timeframe;
    f.filename = q.filename;
    f.min_width = q.min_width;
    f.min_height = q.min_height;
    f.orientation = q.orientation;
    f.min_duration = q.min_duration;
    f.max_duration = q.max_duration;
    f.import_source = q.import_source;
    f.sort = q.sort.value_or("newest");
    return f;
}

Page image_list_page(const ImageListQuery& q) {
    // The size is clamped before the offset is computed, so both use the same value. page=3 with
    // per_page=1000 gives limit 400 and offset 800, not 2000.
    const std::int64_t per_page = clamp_per_page(q.per_page, kImageListMaxPerPage);
    return {page_offset(clamp_page(q.page), per_page), per_page};
}

}  // namespace mirrowdale::routes::images
