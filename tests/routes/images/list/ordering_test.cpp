// The orders of merged lists and of folder entries.

#include <gtest/gtest.h>

#include "services/image_search/ordering.hpp"

namespace mirrowdale::routes::images {
namespace {

using namespace services::image_search;

using nlohmann::json;

// The `t` field is a label for the expected lists; an item without one shows as an empty string.
std::vector<std::string> tags_of(const std::vector<json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.value("t", ""));
    return out;
}

// Sorting happens in place, so the list is taken by value and each test can reuse its items for
// several orders.
std::vector<std::string> sorted(std::vector<json> items, const char* sort) {
    sort_merged_images(items, sort);
    return tags_of(items);
}

// A null modification date counts as absent and the creation date steps in. An item with neither
// sorts as the smallest, last in newest but first in oldest. The two items with id 3 and the same
// date keep their input order both ways, which takes a stable sort.
TEST(Ordering, DatesFallBackToCreationAndMissingDatesGoLast) {
    std::vector<json> items = {
        {{"t", "none"}, {"id", 1}},
        {{"t", "old-modified"}, {"id", 2}, {"file_modified_at", "2020-01-01"}, {"created_at", "2025-01-01"}},
        {{"t", "created"}, {"id", 3}, {"file_modified_at", nullptr}, {"created_at", "2024-01-01"}},
        {{"t", "dir-b-twin"}, {"id", 3}, {"created_at", "2024-01-01"}},
    };
    EXPECT_EQ(sorted(items, "newest"), (std::vector<std::string>{"created", "dir-b-twin", "old-modified", "none"}));
    EXPECT_EQ(sorted(items, "oldest"), (std::vector<std::string>{"none", "old-modified", "created", "dir-b-twin"}));
    EXPECT_EQ(sorted(items, "NEWEST"), sorted(items, "newest"));
}

// A null name sorts like an empty one. Equal folded names are split by id, ascending for
// filename_asc (A1, A2) and descending for filename_desc (A2, A1). The accented names fold
// together but still come after `b`.
TEST(Ordering, NamesFoldUnicodeCaseAndTieByIdInTheSortsDirection) {
    std::vector<json> items = {
        {{"t", "b"}, {"id", 1}, {"original_filename", "Beta.png"}},
        {{"t", "A2"}, {"id", 2}, {"original_filename", "alpha.png"}},
        {{"t", "A1"}, {"id", 1}, {"original_filename", "ALPHA.png"}},
        {{"t", "null"}, {"id", 9}, {"original_filename", nullptr}},
        {{"t", "E-acute"}, {"id", 5}, {"original_filename", "\xC3\x89t\xC3\xA9"}},
        {{"t", "e-acute"}, {"id", 4}, {"original_filename", "\xC3\xA9t\xC3\xA9"}},
    };
    EXPECT_EQ(sorted(items, "filename_asc"), (std::vector<std::string>{"null", "A1", "A2", "b", "e-acute", "E-acute"}));
    EXPECT_EQ(sorted(items, "filename_desc"), (std::vector<std::string>{"E-acute", "e-acute", "b", "A2", "A1", "null"}));
}

// A missing side makes the resolution 0, so 100 by nothing ties with the items that have no size.
// The file size 5.5 is not a whole number and counts as 0, leaving `big` among the ties, which run
// by falling id: 4, 2, 1. A missing duration goes last in duration_shortest, but in
// duration_longest it counts as 0 and ties with the real 0.0.
TEST(Ordering, NumbersAndDurations) {
    std::vector<json> items = {
        {{"t", "w-only"}, {"id", 1}, {"width", 100}},
        {{"t", "big"}, {"id", 2}, {"width", 10}, {"height", 10}, {"file_size", 5.5}, {"duration", 3}},
        {{"t", "zero-video"}, {"id", 3}, {"duration", 0.0}, {"file_size", 7}},
        {{"t", "image"}, {"id", 4}, {"duration", nullptr}},
    };
    EXPECT_EQ(sorted(items, "resolution_low"), (std::vector<std::string>{"w-only", "zero-video", "image", "big"}));
    EXPECT_EQ(sorted(items, "filesize_largest"), (std::vector<std::string>{"zero-video", "image", "big", "w-only"}));
    EXPECT_EQ(sorted(items, "duration_shortest"), (std::vector<std::string>{"zero-video", "big", "w-only", "image"}));
    EXPECT_EQ(sorted(items, "duration_longest"), (std::vector<std::string>{"big", "image", "zero-video", "w-only"}));
}

// A shuffle may produce any order, so the check compares the sorted labels: nothing lost, nothing
// doubled.
TEST(Ordering, RandomIsAPermutationAndShortListsStay) {
    std::vector<json> items;
    for (int i = 0; i < 50; ++i) items.push_back({{"t", std::to_string(i)}, {"id", i}});
    auto shuffled = items;
    sort_merged_images(shuffled, "random");
    auto a = tags_of(shuffled), b = tags_of(items);
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b);
    std::vector<json> one = {{{"t", "x"}}};
    sort_merged_images(one, "random");
    EXPECT_EQ(tags_of(one), std::vector<std::string>{"x"});
}

// The key is the last path component in lower case, with a trailing slash ignored. Where there is
// no usable last name, as with `..` or the root, the whole path is folded instead. Equal keys
// still get an order, `/a/alpha` before `/b/Alpha`, and an empty path goes last.
TEST(Ordering, FolderPaths) {
    EXPECT_EQ(folder_sort_key("/a/alpha"), "alpha");
    EXPECT_EQ(folder_sort_key("/b/Alpha"), "alpha");
    EXPECT_TRUE(compare_folder_paths("/a/alpha", "/b/Alpha"));
    EXPECT_EQ(folder_sort_key("/x/photos/"), "photos");
    EXPECT_EQ(folder_sort_key("/x/Up/.."), "/x/up/..");
    EXPECT_EQ(folder_sort_key("/"), "/");
    EXPECT_TRUE(compare_folder_paths("/z/zebra", ""));
    EXPECT_FALSE(compare_folder_paths("", "/z/zebra"));
    EXPECT_TRUE(compare_folder_paths("/p/archive", "/p/Photos"));
}

}  // namespace
}  // namespace mirrowdale::routes::images
