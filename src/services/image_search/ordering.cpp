/*
 * Defines what each sort name means: which value of an image is compared, in which direction, and
 * how ties and missing values fall. JSON items are first read into `SortFields`, then into a
 * `SortKey`, and `sort_key_less` compares those keys, so all callers share one set of rules. Whole
 * lists are sorted through an array of positions, and the items are moved once at the end. The
 * random order has no key and comes from a shuffle with a generator of the current thread. Folder
 * paths have a separate comparison by their last named part.
 */
#include "services/image_search/ordering.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "util/unicode_text.hpp"

namespace mirrowdale::services::image_search {
namespace {

using nlohmann::json;

struct SortName {
    std::string_view name;
    SortKind kind;
};

// Names accepted by `sort_kind`, matched exactly and with case.
constexpr SortName kSortNames[] = {
    {"newest", SortKind::Newest},
    {"oldest", SortKind::Oldest},
    {"filename_asc", SortKind::FilenameAsc},
    {"filename_desc", SortKind::FilenameDesc},
    {"folder_asc", SortKind::FolderAsc},
    {"folder_desc", SortKind::FolderDesc},
    {"resolution_low", SortKind::ResolutionLow},
    {"resolution_high", SortKind::ResolutionHigh},
    {"filesize_smallest", SortKind::FilesizeSmallest},
    {"filesize_largest", SortKind::FilesizeLargest},
    {"duration_shortest", SortKind::DurationShortest},
    {"duration_longest", SortKind::DurationLongest},
    {"random", SortKind::Random},
};

// The view points into the string inside `item`, so it must not outlive the item. A missing key, a
// null or another type all give nothing.
std::optional<std::string_view> text_of(const json& item, const char* key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// Reads 0 for a missing key, a null, a fractional number or a value that does not fit, so such an
// item still gets a place in the order.
std::int64_t integer_of(const json& item, const char* key) {
    if (!item.is_object()) return 0;
    auto it = item.find(key);
    if (it == item.end()) return 0;
    // The library's `is_number_integer` is true for unsigned values as well, so they are excluded
    // here and get their range check below.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(v);
    }
    return 0;
}

// Integers count too: a duration stored as 12 reads as 12.0.
std::optional<double> number_of(const json& item, const char* key) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find(key);
    if (it == item.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// a before b by text under a direction, then by id in the same direction.
bool text_then_id(const SortKeyView& a, const SortKeyView& b, bool ascending) {
    int c = a.text.compare(b.text);  // compares bytes as unsigned char
    if (c != 0) return ascending ? c < 0 : c > 0;
    // The id turns with the direction, so a descending order is the exact reverse of the ascending
    // one, ties included.
    return ascending ? a.id < b.id : a.id > b.id;
}

// With equal numbers under ids 3 and 5, ascending puts 3 first and descending puts 5 first.
bool number_then_id(const SortKeyView& a, const SortKeyView& b, bool ascending) {
    if (a.number != b.number) return ascending ? a.number < b.number : a.number > b.number;
    return ascending ? a.id < b.id : a.id > b.id;
}

// Builds both keys anew on each call. That suits a single comparison; `sort_merged_images` builds
// each key once instead.
template <SortKind K>
bool compare_json(const json& a, const json& b) {
    return sort_key_less(K, sort_key_of(K, a), sort_key_of(K, b));
}

// One generator for each thread, so drawing needs no lock.
thread_local std::mt19937_64 tls_generator{std::random_device{}()};

}  // namespace

// A name that is not in the table, the empty one included, means newest first.
SortKind sort_kind(std::string_view sort) {
    for (const auto& entry : kSortNames)
        if (entry.name == sort) return entry.kind;
    return SortKind::Newest;
}

// Name and folder keys are folded by `unicode_lower`, which the database's own order need not
// match for every text, and a random order has no key to match. The other kinds compare stored
// values.
bool database_order_is_exact(SortKind kind) {
    switch (kind) {
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc:
        case SortKind::FolderAsc:
        case SortKind::FolderDesc:
        case SortKind::Random:
            return false;
        default:
            return true;
    }
}

SortKey sort_key_of(SortKind kind, const SortFields& f) {
    SortKey key;
    key.id = f.id;
    switch (kind) {
        case SortKind::Newest:
        case SortKind::Oldest:
            // The file's own time wins whenever it is present, even as an empty string;
            // `created_at` serves only when it is absent.
            if (f.file_modified_at)
                key.text = *f.file_modified_at;
            else if (f.created_at)
                key.text = *f.created_at;
            break;
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc:
            // A missing name compares as the empty text, so it comes first ascending and last
            // descending.
            key.text = util::unicode_lower(f.original_filename.value_or(""));
            break;
        case SortKind::FolderAsc:
        case SortKind::FolderDesc:
            key.text = util::unicode_lower(f.import_source.value_or(""));
            break;
        case SortKind::ResolutionLow:
        case SortKind::ResolutionHigh:
            // Compares the area, not the sides: 200 by 100 and 100 by 200 both give 20000 and fall
            // to the id. A side that was read as 0 makes the whole key 0.
            key.number = f.width * f.height;
            break;
        case SortKind::FilesizeSmallest:
        case SortKind::FilesizeLargest:
            key.number = f.file_size;
            break;
        case SortKind::DurationShortest:
        case SortKind::DurationLongest:
            // The flag tells an unknown duration from a real 0.0, which `real` alone cannot.
            key.has_duration = f.duration.has_value();
            key.real = f.duration.value_or(0.0);
            break;
        case SortKind::Random:
            break;
    }
    return key;
}

// Goes through `SortFields` so that JSON items follow the same key rules as fields taken from
// elsewhere. The texts in `f` are views into `item`.
SortKey sort_key_of(SortKind kind, const json& item) {
    SortFields f;
    f.id = integer_of(item, "id");
    f.file_modified_at = text_of(item, "file_modified_at");
    f.created_at = text_of(item, "created_at");
    f.original_filename = text_of(item, "original_filename");
    f.import_source = text_of(item, "import_source");
    f.width = integer_of(item, "width");
    f.height = integer_of(item, "height");
    f.file_size = integer_of(item, "file_size");
    f.duration = number_of(item, "duration");
    return sort_key_of(kind, f);
}

// Both keys must have been made for this same `kind`, since only the member that kind uses is
// filled. Equal keys give false both ways, as the sort algorithms require.
bool sort_key_less(SortKind kind, const SortKeyView& a, const SortKeyView& b) {
    switch (kind) {
        case SortKind::Newest:
            return text_then_id(a, b, false);
        case SortKind::Oldest:
            return text_then_id(a, b, true);
        case SortKind::FilenameAsc:
        case SortKind::FolderAsc:
            return text_then_id(a, b, true);
        case SortKind::FilenameDesc:
        case SortKind::FolderDesc:
            return text_then_id(a, b, false);
        case SortKind::ResolutionLow:
        case SortKind::FilesizeSmallest:
            return number_then_id(a, b, true);
        case SortKind::ResolutionHigh:
        case SortKind::FilesizeLargest:
            return number_then_id(a, b, false);
        // An unknown duration takes part as 0.0, so it follows every positive one and mixes by id
        // with those of zero length.
        case SortKind::DurationLongest:
            if (a.real > b.real) return true;
            if (b.real > a.real) return false;
            return a.id > b.id;
        case SortKind::DurationShortest:
            // Known durations go first. Without this check an unknown one, held as 0.0, would come
            // before a clip of 5.0.
            if (a.has_duration != b.has_duration) return a.has_duration;
            if (a.real < b.real) return true;
            if (b.real < a.real) return false;
            return a.id < b.id;
        // No row goes before another; the callers that want a random order shuffle positions
        // instead.
        case SortKind::Random:
            return false;
    }
    return false;
}

// This and the comparisons below fix the kind at compile time and share `compare_json`, so their
// rules cannot drift from `sort_key_less`.
bool compare_images_newest(const json& a, const json& b) { return compare_json<SortKind::Newest>(a, b); }
bool compare_images_oldest(const json& a, const json& b) { return compare_json<SortKind::Oldest>(a, b); }
bool compare_images_filename_asc(const json& a, const json& b) { return compare_json<SortKind::FilenameAsc>(a, b); }
bool compare_images_filename_desc(const json& a, const json& b) { return compare_json<SortKind::FilenameDesc>(a, b); }
bool compare_images_folder_asc(const json& a, const json& b) { return compare_json<SortKind::FolderAsc>(a, b); }
bool compare_images_folder_desc(const json& a, const json& b) { return compare_json<SortKind::FolderDesc>(a, b); }
bool compare_images_resolution_low(const json& a, const json& b) { return compare_json<SortKind::ResolutionLow>(a, b); }
bool compare_images_resolution_high(const json& a, const json& b) {
    return compare_json<SortKind::ResolutionHigh>(a, b);
}
bool compare_images_filesize_smallest(const json& a, const json& b) {
    return compare_json<SortKind::FilesizeSmallest>(a, b);
}
bool compare_images_filesize_largest(const json& a, const json& b) {
    return compare_json<SortKind::FilesizeLargest>(a, b);
}
bool compare_images_duration_shortest(const json& a, const json& b) {
    return compare_json<SortKind::DurationShortest>(a, b);
}
bool compare_images_duration_longest(const json& a, const json& b) {
    return compare_json<SortKind::DurationLongest>(a, b);
}

// Returns positions and leaves the keys in place: numbers 30, 10, 20 in ascending order give 1, 2,
// 0. Being stable, it keeps the input order for rows equal in both value and id, which can happen
// when the lists of several directories are joined.
std::vector<std::uint32_t> stable_order(SortKind kind, const std::vector<SortKey>& keys) {
    std::vector<std::uint32_t> order(keys.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return sort_key_less(kind, keys[a], keys[b]); });
    return order;
}

void shuffle_positions(std::vector<std::uint32_t>& positions) {
    // From the last position down to the second, swap with a uniformly chosen one at or before it.
    for (std::size_t i = positions.size(); i-- > 1;) {
        // The range includes i itself, so an element may stay where it is. For three positions
        // this gives 3 * 2 = 6 equally likely outcomes, one for each order.
        std::uniform_int_distribution<std::size_t> pick(0, i);
        std::swap(positions[i], positions[pick(tls_generator)]);
    }
}

std::int64_t random_below(std::int64_t n) {
    // The distribution needs a lower bound no greater than its upper one, so 0 and negative counts
    // must not reach it. For n = 10 the result is 0 to 9.
    if (n <= 1) return 0;
    std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
    return pick(tls_generator);
}

void sort_merged_images(std::vector<json>& items, std::string_view sort) {
    if (items.size() < 2) return;
    const SortKind kind = sort_kind(sort);
    std::vector<std::uint32_t> order;
    if (kind == SortKind::Random) {
        order.resize(items.size());
        std::iota(order.begin(), order.end(), 0u);
        shuffle_positions(order);
    } else {
        std::vector<SortKey> keys;
        keys.reserve(items.size());
        // Keys are made once for each item, so folding names is not repeated for every comparison.
        for (const auto& item : items) keys.push_back(sort_key_of(kind, item));
        order = stable_order(kind, keys);
    }
    std::vector<json> sorted;
    sorted.reserve(items.size());
    // Each position occurs exactly once in `order`, so no item is read again after it was moved
    // from.
    for (auto i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// Takes the last part that is neither empty nor ".", in folded case: "/photos/Trip/./" gives
// "trip".
std::string folder_sort_key(std::string_view path) {
    if (path.empty()) return "\xF4\x8F\xBF\xBF";  // U+10FFFF: after every named folder
    std::string_view last;
    std::size_t start = 0;
    // `start` may equal the size after a trailing slash; `substr` allows that and gives an empty
    // part, which is skipped.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Paths with no name at their end, such as "/", "." or "photos/..", are compared as a whole.
    if (last.empty() || last == "..") return util::unicode_lower(path);
    return util::unicode_lower(last);
}

bool compare_folder_paths(std::string_view a, std::string_view b) {
    const std::string ka = folder_sort_key(a), kb = folder_sort_key(b);
    if (ka != kb) return ka < kb;
    // "/a/Trip" and "/b/trip" share the key "trip", so the full paths decide by bytes. Only
    // identical paths compare as equal.
    return std::string(a) < std::string(b);
}

}  // namespace mirrowdale::services::image_search
