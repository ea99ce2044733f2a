#pragma once
// The stored orders of directories, kept in memory between requests: for one directory database,
// one filter and one order, the matching images of the first rows of the directory's own order,
// in the order the merge reads them, with their sort keys and their places among the rows the
// directory's statement gives. A page deep in the list is then cut from memory, as a random page
// is drawn from counts: where each directory's share of the page begins is found among the kept
// keys without stepping over the rows before it (`cut_page`), and only the page's own rows are read
// from the databases. The counts of the same filters are kept beside them.
//
// What it promises: an order or a count is found only by a request that took the directory's
// content epoch (db/content_memo.hpp) at or before the epoch it was read at, so nothing kept
// misses a change that the request could have seen; an import, a deletion, a tag, a rating, a
// favourite or a discard moves the epoch on. Memory: at most `kKeptOrdersBudget` bytes of orders,
// the least recently used going first; an order larger than that serves its request only.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "services/image_search/ordering.hpp"

namespace mirrowdale::services::image_search {

// At 1M images in 10 directories, every directory's whole order under one name and filter takes
// about 30 MB: room for that, or for the first hundred pages of many orders and filters at once.
inline constexpr std::size_t kKeptOrdersBudget = 48u << 20;

// Rows of one directory in the merge's order, with what the order compares: the text, or the
// number, or the duration, as the kind reads it (the others stay empty).
class KeptRun {
public:
    explicit KeptRun(SortKind kind = SortKind::Newest) : kind_(kind) {}
    void add(std::int64_t id, std::uint32_t place, const SortKey& key);
    std::size_t size() const { return ids_.size(); }
    std::int64_t id(std::size_t i) const { return ids_[i]; }
    // The row's place among the rows of the directory's statement (those that do not read included).
    std::uint32_t place(std::size_t i) const { return places_[i]; }
    SortKeyView key(std::size_t i) const;
    // Puts the rows in the merge's order.
    void sort();
    // Gives back what the reading reserved beyond the rows: a kept order holds what it counts.
    void shrink_to_fit();
    std::size_t bytes() const;

private:
    SortKind kind_;
    std::vector<std::int64_t> ids_;
    std::vector<std::uint32_t> places_;
    std::vector<std::int64_t> numbers_;
    std::vector<double> reals_;  // durations, NaN for a missing one
    std::string texts_;
    std::vector<std::uint32_t> text_ends_;
};

// One directory's order under one filter: the rows among the first `rows_read` of its statement
// that read, split as the merge reads them. `main` holds those whose place in the database's
// order is their place in the merge's (every row, under the orders the database gives exactly),
// in that order, so their places rise; `apart` the few whose folded names the database orders
// otherwise (see queries.cpp), in the merge's order.
struct KeptOrder {
    explicit KeptOrder(SortKind k) : kind(k), main(k), apart(k) {}
    SortKind kind;
    std::uint64_t epoch = 0;     // the directory's content epoch taken before the rows were read
    std::int64_t rows_read = 0;  // of the statement, those that do not read included
    bool whole = false;          // the statement ran out: every matching row is here
    KeptRun main, apart;

    // Whether it holds every row of the statement's first `window`.
    bool covers(std::int64_t window) const { return whole || rows_read >= window; }
    std::size_t bytes() const { return sizeof(*this) + main.bytes() + apart.bytes(); }
};

// How many of the statement's rows to read for a window, so that pages further on find them read
// already: the window rounded up to a power of two, 64 at least. Nothing past what a kept order
// can number (the caller then reads as before).
std::optional<std::int64_t> rows_to_keep(std::int64_t window);

class KeptOrders {
public:
    explicit KeptOrders(std::size_t budget = kKeptOrdersBudget) : budget_(budget) {}
    // The one of this process.
    static KeptOrders& shared();

    // The order kept under `key`, when it was read at `epoch` or later and covers `window`.
    std::shared_ptr<const KeptOrder> find(const std::string& key, std::uint64_t epoch, std::int64_t window);
    // Keeps an order, in place of an older one under the same key.
    void keep(const std::string& key, std::shared_ptr<const KeptOrder> order);
    std::optional<std::int64_t> find_count(const std::string& key, std::uint64_t epoch);
    void keep_count(const std::string& key, std::uint64_t epoch, std::int64_t total);
    // Held while one caller reads the order of `key`, so that requests that all miss it at once
    // read it once; taken with no connection held.
    std::unique_lock<std::mutex> reading(const std::string& key);

    std::size_t bytes() const;

private:
    struct Slot {
        std::shared_ptr<const KeptOrder> order;
        std::list<std::string>::iterator used;
    };
    struct Count {
        std::uint64_t epoch = 0;
        std::int64_t total = 0;
    };
    // Counts are a few dozen bytes each; a full table starts again empty.
    static constexpr std::size_t kCountCapacity = 4096;
    static constexpr std::size_t kReadingLocks = 256;

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Slot> orders_;
    std::list<std::string> used_;  // most recently used first
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, Count> counts_;
    std::mutex reading_[kReadingLocks];
};

// One sequence of rows a page is cut from: a kept run, or the rows of one picked from it
// (`picked` holds their indexes, in order), of the directory at `source`. Sequences of one
// directory never hold the same image.
struct KeptSequence {
    const KeptRun* run = nullptr;
    std::vector<std::uint32_t> picked;
    bool all = true;  // every row of `run` up to `length`, not `picked`
    std::size_t length = 0;
    std::size_t source = 0;

    std::size_t index(std::size_t i) const { return all ? i : picked[i]; }
};

// Adds the sequences that the merge reads of one directory's order for a window: its main rows
// and its apart rows, each of them among the statement's first `window`.
void add_sequences(const KeptOrder& order, std::int64_t window, std::size_t source, std::vector<KeptSequence>& out);

// The ids of the rows at places [first, end) of the directory's statement, in the database's order
// (the page of a single directory); rows that do not read are not there.
std::vector<std::int64_t> ids_at_places(const KeptOrder& order, std::int64_t first, std::int64_t end);

struct CutEntry {
    std::size_t source = 0;
    std::int64_t id = 0;
};

// The rows [offset, offset + per_page) of the sequences merged in the order `kind`, ties between
// directories going to the lower source. Where each sequence's share begins is searched among the
// keys (halving the largest open range each step), so a deep page costs a few thousand
// comparisons however deep it is; the page itself is then merged.
std::vector<CutEntry> cut_page(SortKind kind, std::span<const KeptSequence> sequences, std::int64_t offset,
                               std::int64_t per_page);

}  // namespace mirrowdale::services::image_search
