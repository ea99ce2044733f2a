#include "services/image_search/sql.hpp"
#include "util/try.hpp"

#include <time.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

namespace mirrowdale::services::image_search {
namespace {

constexpr std::string_view kStandingCondition =
    "i.id IN (SELECT image_id FROM image_files WHERE file_status != 'missing' AND curation_discarded_at IS NULL)";
constexpr std::string_view kImageExtensions = "'png','jpg','jpeg','gif','webp','bmp','tif','tiff'";
constexpr std::string_view kVideoExtensions = "'webm','mp4','mov','avi','mkv'";
// An IN list longer than this gains nothing and costs a large statement.
constexpr std::size_t kMaxInListChunk = 500;

struct SortClause {
    std::string_view name;
    std::string_view clause;
};

constexpr SortClause kOrderBy[] = {
    {"newest", "ORDER BY COALESCE(i.file_modified_at, i.created_at) DESC, i.id DESC"},
    {"oldest", "ORDER BY COALESCE(i.file_modified_at, i.created_at) ASC, i.id ASC"},
    {"random", "ORDER BY RANDOM()"},
    {"folder_asc", "ORDER BY COALESCE(LOWER(i.import_source), '') ASC, i.id ASC"},
    {"folder_desc", "ORDER BY COALESCE(LOWER(i.import_source), '') DESC, i.id DESC"},
    {"filename_asc", "ORDER BY LOWER(i.original_filename) ASC, i.id ASC"},
    {"filename_desc", "ORDER BY LOWER(i.original_filename) DESC, i.id DESC"},
    {"resolution_low", "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) ASC, i.id ASC"},
    {"resolution_high", "ORDER BY COALESCE(i.width, 0) * COALESCE(i.height, 0) DESC, i.id DESC"},
    {"filesize_largest", "ORDER BY COALESCE(i.file_size, 0) DESC, i.id DESC"},
    {"filesize_smallest", "ORDER BY COALESCE(i.file_size, 0) ASC, i.id ASC"},
    {"duration_longest", "ORDER BY COALESCE(i.duration, 0) DESC, i.id DESC"},
    {"duration_shortest",
     "ORDER BY CASE WHEN i.duration IS NULL THEN 1 ELSE 0 END ASC, COALESCE(i.duration, 0) ASC, i.id ASC"},
};

std::string quoted_list(std::span<const std::string> words) {
    std::string out;
    for (const auto& w : words) out += fmt::format("{}'{}'", out.empty() ? "" : ",", w);
    return out;
}

// Steps shared by both queries, in their order: favourites to the timeframe, then the file name.
// `set_prefix` goes before the image id of a set test ("+" in directory databases, see there);
// with `probe_files` the file name is tested per image instead, where the images come from
// elsewhere.
void add_common_head(SqlConditions& c, const ImageListFilter& f, std::string_view set_prefix = "",
                     bool probe_files = false) {
    if (f.favorites_only)
        c.conditions.emplace_back("i.is_favorite = 1");
    else if (f.exclude_favorites)
        c.conditions.emplace_back("i.is_favorite = 0");
    // The words are the five of the closed list; nothing from the request reaches the text.
    if (!f.rating.empty())
        c.conditions.push_back(fmt::format("(i.rating IN ({}) OR i.rating IS NULL)", quoted_list(f.rating)));
    if (f.min_age) c.add_bound(*f.min_age, "i.max_detected_age >= ?{}");
    if (f.max_age) c.add_bound(*f.max_age, "i.min_detected_age <= ?{}");
    if (f.has_faces)
        c.conditions.emplace_back(*f.has_faces ? "i.num_faces > 0" : "(i.num_faces = 0 OR i.num_faces IS NULL)");
    if (f.timeframe) {
        if (auto bound = timeframe_bound(*f.timeframe, f.now.value_or(util::real_clock().now()))) {
            // created_at holds UTC in two forms ("2026-12-15 03:25:18" and RFC 3339 with an offset);
            // strftime brings both to one form with milliseconds, which then compare as text.
            c.add_bound(std::move(*bound), "strftime('%Y-%m-%d %H:%M:%f', i.created_at) >= ?{}");
        }
    }
    if (f.filename) {
        if (probe_files)
            c.add_bound(fmt::format("%{}%", *f.filename),
                        "EXISTS (SELECT 1 FROM image_files n WHERE n.image_id = i.id AND n.original_path LIKE ?{})");
        else
            c.add_bound(
                fmt::format("%{}%", *f.filename),
                fmt::format("{}i.id IN (SELECT image_id FROM image_files WHERE original_path LIKE ?{{}})", set_prefix));
    }
}

void add_common_tail(SqlConditions& c, const ImageListFilter& f) {
    if (f.min_height) c.add_bound(*f.min_height, "MIN(i.width, i.height) >= ?{}");
    if (f.orientation) {
        static const std::unordered_map<std::string_view, std::string_view> kOrientation = {
            {"portrait", "i.height > i.width"}, {"landscape", "i.width > i.height"}, {"square", "i.width = i.height"}};
        if (auto it = kOrientation.find(*f.orientation); it != kOrientation.end())
            c.conditions.emplace_back(it->second);
    }
    if (f.min_duration) c.add_bound(*f.min_duration, "i.duration >= ?{}");
    if (f.max_duration) c.add_bound(*f.max_duration, "i.duration <= ?{}");
    if (f.import_source) {
        if (*f.import_source == "__unfiled__")
            c.conditions.emplace_back("i.import_source IS NULL");
        else
            c.add_bound(*f.import_source, "i.import_source = ?{}");
    }
}

struct TagRow {
    std::int64_t id = 0;
    std::int64_t post_count = 0;
};

db::Result<std::unordered_map<std::string, TagRow>> tag_ids_for(db::Connection& library,
                                                                std::span<const std::string> names) {
    std::unordered_map<std::string, TagRow> ids;
    if (names.empty()) return ids;
    const std::size_t chunk = in_list_chunk(library);
    for (std::size_t begin = 0; begin < names.size(); begin += chunk) {
        const std::size_t n = std::min(chunk, names.size() - begin);
        std::string list;
        for (std::size_t i = 1; i <= n; ++i) list += fmt::format("{}?{}", i == 1 ? "" : ", ", i);
        TRY(s, library.prepare(fmt::format("SELECT id, name, post_count FROM tags WHERE name IN ({})", list)));
        for (std::size_t i = 0; i < n; ++i) TRY_OK(s.bind(static_cast<int>(i + 1), std::string_view(names[begin + i])));
        for (;;) {
            TRY(row, s.step());
            if (!row) break;
            if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT) continue;
            ids.emplace(s.column_string(1), TagRow{s.column_int64(0), s.column_int64(2)});
        }
    }
    return ids;
}

}  // namespace

void SqlConditions::add_bound(SqlValue value, std::string_view condition_template) {
    params.push_back(std::move(value));
    conditions.push_back(fmt::format(fmt::runtime(condition_template), params.size()));
}

std::string SqlConditions::where_clause() const {
    if (conditions.empty()) return {};
    std::string out = "WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) out += " AND ";
        out += conditions[i];
    }
    return out;
}

db::Result<ResolvedTags> resolve_filter_tags(db::Connection& library, const ImageListFilter& filter) {
    ResolvedTags out;
    if (!filter.tags.empty()) {
        TRY(ids, tag_ids_for(library, filter.tags));
        for (const auto& name : filter.tags) {
            auto it = ids.find(name);
            if (it == ids.end()) {
                out.include_missing = true;
                break;
            }
            out.include.push_back(it->second.id);
            out.include_counts.push_back(it->second.post_count);
        }
    }
    if (!filter.exclude_tags.empty() && !out.include_missing) {
        TRY(ids, tag_ids_for(library, filter.exclude_tags));
        for (const auto& name : filter.exclude_tags)
            if (auto it = ids.find(name); it != ids.end()) out.exclude.push_back(it->second.id);
    }
    return out;
}

namespace {

// "i.id IN (the images of every required tag)", the rarest tag's first: the one condition SQLite
// can start from, so it fetches those images by id and sorts them. Each tag's images are one run
// of the (tag, image) index; the intersection keeps the rarest run in a temporary tree and reads
// the others straight through, which beats a lookup per image in the large index.
void add_from_tags(SqlConditions& c, const ResolvedTags& tags) {
    std::vector<std::size_t> order(tags.include.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (tags.include_counts.size() == tags.include.size())
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return tags.include_counts[a] < tags.include_counts[b]; });
    std::string condition = "i.id IN (";
    for (std::size_t k = 0; k < order.size(); ++k) {
        c.params.emplace_back(tags.include[order[k]]);
        condition += fmt::format("{}SELECT image_id FROM image_tags WHERE tag_id = ?{}", k ? " INTERSECT " : "",
                                 c.params.size());
    }
    condition += ")";
    c.conditions.push_back(std::move(condition));
}

}  // namespace

TagPlan rows_plan(const ResolvedTags& tags, std::int64_t total, std::int64_t window) {
    // Sorting this many fetched rows costs less than walking past most of a directory for them.
    constexpr std::int64_t kSortedFromTagsRows = 2048;
    return !tags.include.empty() && total > std::max(kSortedFromTagsRows, window) ? TagPlan::WalkOrder
                                                                                  : TagPlan::FromTags;
}

std::optional<SqlConditions> directory_conditions(const ImageListFilter& f, const ResolvedTags& tags, TagPlan plan) {
    if (!f.show_images && !f.show_videos) return std::nullopt;
    if (tags.include_missing) return std::nullopt;
    const bool from_tags = plan == TagPlan::FromTags && !tags.include.empty();
    SqlConditions c;
    c.conditions.emplace_back(kDirectoryStandingCondition);
    // tif and tiff are images too: the importer takes them, so a directory that shows images only
    // must list them.
    if (f.show_images != f.show_videos) {
        const auto extensions = f.show_images ? kImageExtensions : kVideoExtensions;
        if (from_tags)
            c.conditions.push_back(
                fmt::format("EXISTS (SELECT 1 FROM image_files e WHERE e.image_id = i.id AND e.file_extension IN ({}))",
                            extensions));
        else
            c.conditions.push_back(
                fmt::format("+i.id IN (SELECT image_id FROM image_files WHERE file_extension IN ({}))", extensions));
    }
    add_common_head(c, f, from_tags ? "" : "+", from_tags);
    // The unary plus keeps SQLite from fetching the set's images one by one and sorting them all:
    // the set is built once and tested while the order's index is walked, which stops at the page.
    if (from_tags)
        add_from_tags(c, tags);
    else
        for (auto id : tags.include) c.add_bound(id, "+i.id IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})");
    for (auto id : tags.exclude) c.add_bound(id, "i.id NOT IN (SELECT image_id FROM image_tags WHERE tag_id = ?{})");
    add_common_tail(c, f);
    return c;
}

std::optional<SqlConditions> library_conditions(const ImageListFilter& f,
                                                const std::unordered_set<std::int64_t>* visible) {
    SqlConditions c;
    c.conditions.emplace_back(kStandingCondition);
    if (visible) {
        if (visible->empty()) return std::nullopt;
        std::vector<std::int64_t> ids(visible->begin(), visible->end());
        std::sort(ids.begin(), ids.end());
        std::string list;
        for (auto id : ids) list += fmt::format("{}{}", list.empty() ? "" : ",", id);
        c.conditions.push_back(
            fmt::format("i.id IN (SELECT image_id FROM image_files WHERE watch_directory_id IN ({}))", list));
    }
    add_common_head(c, f);
    for (const auto& name : f.tags)
        c.add_bound(
            name, "i.id IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?{})");
    for (const auto& name : f.exclude_tags)
        c.add_bound(
            name,
            "i.id NOT IN (SELECT it.image_id FROM image_tags it JOIN tags t ON t.id = it.tag_id WHERE t.name = ?{})");
    add_common_tail(c, f);
    return c;
}

std::string_view order_by_clause(std::string_view sort) {
    for (const auto& entry : kOrderBy)
        if (entry.name == sort) return entry.clause;
    return kOrderBy[0].clause;
}

std::string_view library_order_by_clause(std::string_view sort) {
    if (sort == "resolution_low") return "ORDER BY COALESCE(i.width,0)*COALESCE(i.height,0) ASC, i.id ASC";
    if (sort == "resolution_high") return "ORDER BY COALESCE(i.width,0)*COALESCE(i.height,0) DESC, i.id DESC";
    return order_by_clause(sort);
}

// The same test per image, written so that SQLite probes the directory's partial index for each row
// it reaches instead of building the whole set first; that lets it walk an order's index and stop at
// the end of the page.
const std::string_view kDirectoryStandingCondition =
    "EXISTS (SELECT 1 FROM image_files f WHERE f.image_id = i.id AND f.file_status != 'missing' AND "
    "f.curation_discarded_at IS NULL)";

const std::string_view kDirectoryRowColumns =
    "i.id, i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, i.duration, i.rating, "
    "i.is_favorite, i.prompt, i.negative_prompt, i.model_name, i.sampler, i.seed, i.steps, i.cfg_scale, "
    "i.num_faces, i.min_detected_age, i.max_detected_age, i.created_at, i.import_source, i.file_modified_at";
const std::string_view kLibraryRowColumns =
    "i.id, i.filename, i.original_filename, i.file_hash, i.width, i.height, i.file_size, i.duration, i.rating, "
    "i.is_favorite, i.prompt, i.negative_prompt, i.model_name, i.sampler, i.seed, i.steps, i.cfg_scale, "
    "i.num_faces, i.min_detected_age, i.max_detected_age, i.created_at, i.import_source";

std::string count_sql(const SqlConditions& c) {
    return fmt::format("SELECT COUNT(*) FROM images i {}", c.where_clause());
}

std::string page_sql(std::string_view columns, const SqlConditions& c, std::string_view order_by) {
    const auto n = c.params.size();
    return fmt::format("SELECT {} FROM images i {} {} LIMIT ?{} OFFSET ?{}", columns, c.where_clause(), order_by, n + 1,
                       n + 2);
}

db::Result<void> bind_list_params(db::Statement& s, std::span<const SqlValue> params,
                                  std::span<const std::int64_t> extra) {
    int index = 1;
    for (const auto& p : params) {
        auto r = std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    return s.bind(index, std::string_view(v));
                else
                    return s.bind(index, static_cast<std::int64_t>(v));
            },
            p);
        if (!r) return r;
        ++index;
    }
    for (auto v : extra) {
        if (auto r = s.bind(index++, v); !r) return r;
    }
    return {};
}

std::size_t in_list_chunk(db::Connection& connection) {
    const int limit = sqlite3_limit(connection.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(limit, 1)), 1, kMaxInListChunk);
}

// Plain "?" rather than "?N": SQLite looks every numbered parameter up among those already seen,
// which makes a long numbered list cost its square to parse.
std::string placeholder_list(std::size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 1; i <= n; ++i) out += i == 1 ? "?" : ",?";
    return out;
}

std::size_t in_list_length(std::size_t n, std::size_t chunk) {
    std::size_t length = 8;
    while (length < n) length *= 2;
    return std::max(n, std::min(length, chunk));
}

std::optional<std::string> timeframe_bound(std::string_view timeframe, util::SystemTime now) {
    using namespace std::chrono;
    util::SystemTime bound;
    if (timeframe == "today") {
        const time_t t = system_clock::to_time_t(now);
        struct tm local {};
        localtime_r(&t, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        local.tm_isdst = -1;
        bound = system_clock::from_time_t(mktime(&local));
    } else if (timeframe == "week") {
        bound = now - seconds(604800);
    } else if (timeframe == "month") {
        bound = now - seconds(2592000);
    } else if (timeframe == "year") {
        bound = now - seconds(31536000);
    } else {
        return std::nullopt;
    }
    // Stored times carry at most milliseconds: the first millisecond at or after the bound.
    auto ms = ceil<milliseconds>(bound.time_since_epoch()).count();
    const time_t whole = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<long long>(whole) * 1000);
    struct tm utc {};
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

}  // namespace mirrowdale::services::image_search
