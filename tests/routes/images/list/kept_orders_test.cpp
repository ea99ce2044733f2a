// The kept orders in memory: pages cut from them at every offset, against a plain merge of
// everything, and the memory they are allowed.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <tuple>

#include <fmt/format.h>

#include "services/image_search/kept_orders.hpp"

namespace mirrowdale::services::image_search {
namespace {

struct MergedRow {
    SortKey key;
    std::size_t source = 0;
};

// The page a stable merge of every row gives: by key, ties between directories to the lower source.
std::vector<std::pair<std::size_t, std::int64_t>> merged_page(SortKind kind, std::vector<MergedRow> rows,
                                                              std::int64_t offset, std::int64_t per_page) {
    std::stable_sort(rows.begin(), rows.end(), [&](const MergedRow& a, const MergedRow& b) {
        if (sort_key_less(kind, a.key, b.key)) return true;
        if (sort_key_less(kind, b.key, a.key)) return false;
        return a.source < b.source;
    });
    std::vector<std::pair<std::size_t, std::int64_t>> page;
    for (std::int64_t i = offset; i < offset + per_page && i < static_cast<std::int64_t>(rows.size()); ++i)
        page.emplace_back(rows[static_cast<std::size_t>(i)].source, rows[static_cast<std::size_t>(i)].key.id);
    return page;
}

// Directories of random sizes whose keys repeat a lot, within a directory and across them, and
// whose ids repeat across them (each directory numbers its own images): every page of every size
// cut from them is the plain merge's, whether a directory gives all its rows or some picked ones.
TEST(KeptOrders, PagesCutAtEveryOffsetAreThoseOfThePlainMerge) {
    std::mt19937_64 random(7);
    const SortKind kinds[] = {SortKind::FilenameAsc,      SortKind::Newest,           SortKind::ResolutionHigh,
                              SortKind::FilesizeSmallest, SortKind::DurationShortest, SortKind::DurationLongest};
    for (int trial = 0; trial < 60; ++trial) {
        const SortKind kind = kinds[static_cast<std::size_t>(trial) % std::size(kinds)];
        const std::size_t directories = 1 + random() % 5;
        std::vector<KeptRun> runs;
        runs.reserve(directories * 2);
        std::vector<KeptSequence> sequences;
        std::vector<MergedRow> all;
        for (std::size_t d = 0; d < directories; ++d) {
            // Two runs per directory, as a directory's main and apart rows, over different ids.
            const std::size_t size = random() % 40;
            std::vector<std::int64_t> ids(size * 2);
            std::iota(ids.begin(), ids.end(), 1);
            std::shuffle(ids.begin(), ids.end(), random);
            for (int half = 0; half < 2; ++half) {
                KeptRun& run = runs.emplace_back(kind);
                std::vector<bool> keep;
                for (std::size_t i = 0; i < size; ++i) {
                    SortKey key;
                    key.id = ids[static_cast<std::size_t>(half) * size + i];
                    key.text = fmt::format("n{}", random() % 6);
                    key.number = static_cast<std::int64_t>(random() % 6);
                    key.has_duration = random() % 3 != 0;
                    key.real = key.has_duration ? static_cast<double>(random() % 4) / 2 : 0.0;
                    run.add(key.id, static_cast<std::uint32_t>(i), key);
                }
                run.sort();
                KeptSequence sequence;
                sequence.run = &run;
                sequence.source = d;
                // The second run gives only the rows picked from it.
                sequence.all = half == 0;
                for (std::size_t i = 0; i < run.size(); ++i) {
                    if (!sequence.all && random() % 3 == 0) continue;
                    if (!sequence.all) sequence.picked.push_back(static_cast<std::uint32_t>(i));
                    SortKey key;
                    const auto view = run.key(i);
                    key.text = std::string(view.text);
                    key.number = view.number;
                    key.real = view.real;
                    key.has_duration = view.has_duration;
                    key.id = view.id;
                    all.push_back({key, d});
                }
                sequence.length = sequence.all ? run.size() : sequence.picked.size();
                sequences.push_back(std::move(sequence));
            }
        }
        const auto total = static_cast<std::int64_t>(all.size());
        for (std::int64_t per_page : {1, 3, 10}) {
            for (std::int64_t offset = 0; offset <= total + 1; ++offset) {
                std::vector<std::pair<std::size_t, std::int64_t>> got;
                for (const auto& e : cut_page(kind, sequences, offset, per_page)) got.emplace_back(e.source, e.id);
                ASSERT_EQ(got, merged_page(kind, all, offset, per_page))
                    << "trial " << trial << ", offset " << offset << " of " << total << ", " << per_page << " a page";
            }
        }
    }
}

// A window of the statement's rows takes the main rows and the apart rows placed within it, and a
// directory's page takes the rows at its places in the database's order.
TEST(KeptOrders, WindowsAndPlacesTakeTheRowsPlacedWithinThem) {
    KeptOrder order(SortKind::FilenameAsc);
    // Places 0 to 9 of the statement: 3 and 7 fold apart (and sort first), 5 does not read.
    for (std::uint32_t place : {0u, 1u, 2u, 4u, 6u, 8u, 9u})
        order.main.add(100 + place, place, SortKey{fmt::format("m{}", place), 0, 0.0, false, 100 + place});
    order.apart.add(107, 7, SortKey{"a7", 0, 0.0, false, 107});
    order.apart.add(103, 3, SortKey{"a3", 0, 0.0, false, 103});
    order.apart.sort();
    order.rows_read = 10;
    order.whole = true;

    std::vector<KeptSequence> sequences;
    add_sequences(order, 5, 0, sequences);
    std::vector<std::int64_t> window;
    for (const auto& e : cut_page(SortKind::FilenameAsc, sequences, 0, 100)) window.push_back(e.id);
    EXPECT_EQ(window, (std::vector<std::int64_t>{103, 100, 101, 102, 104}));

    EXPECT_EQ(ids_at_places(order, 2, 8), (std::vector<std::int64_t>{102, 103, 104, 106, 107}));
    EXPECT_EQ(ids_at_places(order, 9, 20), (std::vector<std::int64_t>{109}));
    EXPECT_TRUE(ids_at_places(order, 10, 20).empty());
}

// The orders kept stay within their budget, the least recently used going first; one larger than
// the whole budget is not kept; an order is found only at its epoch or an earlier one, and only
// for windows it covers.
TEST(KeptOrders, KeepsWithinTheBudgetAndAnswersOnlyWhatItCovers) {
    auto order_of = [](std::uint64_t epoch, std::int64_t rows, bool whole) {
        auto order = std::make_shared<KeptOrder>(SortKind::ResolutionLow);
        for (std::int64_t i = 0; i < rows; ++i)
            order->main.add(i + 1, static_cast<std::uint32_t>(i), SortKey{{}, i, 0.0, false, i + 1});
        order->epoch = epoch;
        order->rows_read = rows;
        order->whole = whole;
        return order;
    };
    const auto one = order_of(5, 1000, false);
    KeptOrders kept(one->bytes() * 3 + 64);
    kept.keep("a", one);
    EXPECT_EQ(kept.find("a", 5, 1000), one);
    EXPECT_EQ(kept.find("a", 4, 10), one) << "read after what the request found";
    EXPECT_EQ(kept.find("a", 6, 10), nullptr) << "read before a change the request found";
    EXPECT_EQ(kept.find("a", 5, 1001), nullptr) << "the window reaches past the rows read";
    kept.keep("a", order_of(4, 2000, true));
    EXPECT_EQ(kept.find("a", 5, 10), one) << "an older read does not replace a newer one";

    kept.keep("b", order_of(5, 1000, false));
    kept.keep("c", order_of(5, 1000, false));
    ASSERT_NE(kept.find("a", 5, 10), nullptr);  // a is now the most recently used
    kept.keep("d", order_of(5, 1000, false));
    EXPECT_EQ(kept.find("b", 5, 10), nullptr) << "the least recently used goes first";
    EXPECT_NE(kept.find("a", 5, 10), nullptr);
    EXPECT_NE(kept.find("d", 5, 10), nullptr);
    EXPECT_LE(kept.bytes(), one->bytes() * 3 + 64);

    kept.keep("huge", order_of(5, 4000, true));
    EXPECT_EQ(kept.find("huge", 5, 10), nullptr);
    EXPECT_NE(kept.find("a", 5, 10), nullptr) << "an order too large to keep takes nothing away";

    kept.keep_count("n", 5, 42);
    EXPECT_EQ(kept.find_count("n", 5), 42);
    EXPECT_EQ(kept.find_count("n", 6), std::nullopt);
}

}  // namespace
}  // namespace mirrowdale::services::image_search
