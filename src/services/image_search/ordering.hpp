#pragma once
// The orders of merged image lists: one comparison per sort name over list items, the shuffle of
// "random", and the order of folder-view entries.  Each comparison agrees with the ORDER BY that
// a directory database runs for the same name (same keys, directions, missing values and id
// tie-breaks), so a list merged from several directories reads as if they were one; only the
// case folding differs (the database folds ASCII letters, these fold all of Unicode).
//
// An item's key is derived once (`sort_key_of`) and compared many times: the folded texts are the
// costly part.  Items of different directories may tie on key and id; the sorts are stable, so
// such items keep the order in which they were gathered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirrowdale::services::image_search {

enum class SortKind {
    Newest,
    Oldest,
    FilenameAsc,
    FilenameDesc,
    FolderAsc,
    FolderDesc,
    ResolutionLow,
    ResolutionHigh,
    FilesizeSmallest,
    FilesizeLargest,
    DurationShortest,
    DurationLongest,
    Random,
};

// The kind of a sort name, matched exactly; any other name sorts as Newest.
SortKind sort_kind(std::string_view sort);

// Whether a directory's own ORDER BY puts rows in exactly the merged order (no case folding is
// involved), so per-directory streams can be merged as they are.
bool database_order_is_exact(SortKind kind);

// The fields an order reads, as an item holds them (nothing for a missing or null value).
struct SortFields {
    std::int64_t id = 0;
    std::optional<std::string_view> file_modified_at;
    std::optional<std::string_view> created_at;
    std::optional<std::string_view> original_filename;
    std::optional<std::string_view> import_source;
    std::int64_t width = 0, height = 0, file_size = 0;
    std::optional<double> duration;
};

// What one item is ordered by under one kind.
struct SortKey {
    std::string text;         // date text or folded name
    std::int64_t number = 0;  // pixels or file size
    double real = 0.0;        // duration (0.0 when missing)
    bool has_duration = false;
    std::int64_t id = 0;
};

// A key as kept elsewhere (the kept orders hold their texts side by side), compared as a key.
struct SortKeyView {
    std::string_view text;
    std::int64_t number = 0;
    double real = 0.0;
    bool has_duration = false;
    std::int64_t id = 0;
};

inline SortKeyView view_of(const SortKey& key) { return {key.text, key.number, key.real, key.has_duration, key.id}; }

SortKey sort_key_of(SortKind kind, const SortFields& fields);
SortKey sort_key_of(SortKind kind, const nlohmann::json& item);
// True when a goes before b.
bool sort_key_less(SortKind kind, const SortKeyView& a, const SortKeyView& b);
inline bool sort_key_less(SortKind kind, const SortKey& a, const SortKey& b) {
    return sort_key_less(kind, view_of(a), view_of(b));
}

bool compare_images_newest(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_oldest(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_filename_asc(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_filename_desc(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_folder_asc(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_folder_desc(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_resolution_low(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_resolution_high(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_filesize_smallest(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_filesize_largest(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_duration_shortest(const nlohmann::json& a, const nlohmann::json& b);
bool compare_images_duration_longest(const nlohmann::json& a, const nlohmann::json& b);

// Sorts the gathered items in place by the sort name: stable under its comparison, a uniform
// shuffle for "random", the newest order for any other name.
void sort_merged_images(std::vector<nlohmann::json>& items, std::string_view sort);

// The stable order of `keys` under `kind` as a permutation of positions (not for Random).
std::vector<std::uint32_t> stable_order(SortKind kind, const std::vector<SortKey>& keys);

// A uniform permutation of n positions from this thread's generator, seeded from the system's
// entropy source.
void shuffle_positions(std::vector<std::uint32_t>& positions);
// A uniformly chosen number in [0, n) from the same generator (0 when n is not positive).
std::int64_t random_below(std::int64_t n);

// The key a folder-view entry sorts by, and the order of two path texts.
std::string folder_sort_key(std::string_view path);
bool compare_folder_paths(std::string_view a, std::string_view b);

}  // namespace mirrowdale::services::image_search
