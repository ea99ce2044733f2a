/*
 * Holds the sort keys of already read rows in packed parallel arrays and cuts pages out of them by
 * binary search. Rows enter a run through `add`, and the run must be in the merge's order before a
 * page is cut from it. A finished order goes into the cache through `keep`, and `find` hands it
 * back as shared and read-only. `add_sequences` then limits it to a window, and `cut_page` merges
 * the sequences of several directories. One mutex guards the orders, their recency list, the byte
 * total and the counts, while the reading locks are separate from it.
 */
#include "services/image_search/kept_orders.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <queue>

namespace mirrowdale::services::image_search {
namespace {

// Which array a run fills beside ids and places. `add`, `key` and `sort` all go by this, so a new
// `SortKind` needs its shape here and a matching case in each.
enum class KeyShape { Text, Number, Duration, None };

KeyShape shape_of(SortKind kind) {
    switch (kind) {
        case SortKind::Newest:
        case SortKind::Oldest:
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc:
        case SortKind::FolderAsc:
        case SortKind::FolderDesc:
            return KeyShape::Text;
        case SortKind::ResolutionLow:
        case SortKind::ResolutionHigh:
        case SortKind::FilesizeSmallest:
        case SortKind::FilesizeLargest:
            return KeyShape::Number;
        case SortKind::DurationShortest:
        case SortKind::DurationLongest:
            return KeyShape::Duration;
        case SortKind::Random:
            break;
    }
    return KeyShape::None;
}

// Counts capacity, not size, because reserved but unused room takes memory too.
template <class T>
std::size_t vector_bytes(const std::vector<T>& v) {
    return v.capacity() * sizeof(T);
}

// Rearranges `v` so that slot n holds the old `v[order[n]]`. Arrays that the run's kind does not
// use are empty while `order` is not, so they must be skipped before they are indexed.
template <class T>
void permute(std::vector<T>& v, const std::vector<std::uint32_t>& order) {
    if (v.empty()) return;
    std::vector<T> out;
    out.reserve(v.size());
    for (auto i : order) out.push_back(v[i]);
    v = std::move(out);
}

}  // namespace

// Appends one row at the same index in every array in use. Texts are joined into one string with
// only their ends stored: "ab", "" and "cde" give "abcde" with ends 2, 2 and 5. An empty text
// still pushes an end, or the later rows would read their neighbour's text.
void KeptRun::add(std::int64_t id, std::uint32_t place, const SortKey& key) {
    ids_.push_back(id);
    places_.push_back(place);
    switch (shape_of(kind_)) {
        case KeyShape::Text:
            texts_ += key.text;
            text_ends_.push_back(static_cast<std::uint32_t>(texts_.size()));
            break;
        case KeyShape::Number:
            numbers_.push_back(key.number);
            break;
        case KeyShape::Duration:
            reals_.push_back(key.has_duration ? key.real : std::numeric_limits<double>::quiet_NaN());
            break;
        case KeyShape::None:
            break;
    }
}

// Rebuilds the key that `add` took apart. The text is a view into `texts_`, so it holds only until
// the run is next changed by `add`, `sort` or `shrink_to_fit`.
SortKeyView KeptRun::key(std::size_t i) const {
    SortKeyView key;
    key.id = ids_[i];
    switch (shape_of(kind_)) {
        case KeyShape::Text: {
            // A text starts where the one before it ends. With ends 2, 2 and 5, row 2 begins at 2
            // and is 3 bytes long.
            const std::uint32_t begin = i == 0 ? 0 : text_ends_[i - 1];
            key.text = std::string_view(texts_).substr(begin, text_ends_[i] - begin);
            break;
        }
        case KeyShape::Number:
            key.number = numbers_[i];
            break;
        case KeyShape::Duration:
            // Only finite durations are kept as known, so NaN stands for a missing one.
            key.has_duration = !std::isnan(reals_[i]);
            key.real = key.has_duration ? reals_[i] : 0.0;
            break;
        case KeyShape::None:
            break;
    }
    return key;
}

// Sorts indexes first, then rearranges each array by them, so that the arrays stay parallel. The
// id breaks ties inside `sort_key_less`, so an unstable sort is enough for rows with distinct ids.
void KeptRun::sort() {
    std::vector<std::uint32_t> order(ids_.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return sort_key_less(kind_, key(a), key(b)); });
    if (shape_of(kind_) == KeyShape::Text) {
        std::string texts;
        texts.reserve(texts_.size());
        std::vector<std::uint32_t> ends;
        ends.reserve(order.size());
        // The new text is built aside because `key(i)` still reads the old `texts_` and
        // `text_ends_`. Both are replaced only after the last read.
        for (auto i : order) {
            texts += key(i).text;
            ends.push_back(static_cast<std::uint32_t>(texts.size()));
        }
        texts_ = std::move(texts);
        text_ends_ = std::move(ends);
    }
    permute(ids_, order);
    permute(places_, order);
    permute(numbers_, order);
    permute(reals_, order);
}

// Belongs before `KeptOrders::keep`, which charges an order by capacity: room left over from
// reading would use up the budget.
void KeptRun::shrink_to_fit() {
    ids_.shrink_to_fit();
    places_.shrink_to_fit();
    numbers_.shrink_to_fit();
    reals_.shrink_to_fit();
    texts_.shrink_to_fit();
    text_ends_.shrink_to_fit();
}

std::size_t KeptRun::bytes() const {
    return vector_bytes(ids_) + vector_bytes(places_) + vector_bytes(numbers_) + vector_bytes(reals_) +
           texts_.capacity() + vector_bytes(text_ends_);
}

std::optional<std::int64_t> rows_to_keep(std::int64_t window) {
    // Places and text offsets are 32-bit.
    constexpr std::int64_t kMostRows = std::int64_t{1} << 30;
    // A window of exactly 2^30 still passes, and `bit_ceil` leaves it as it is, so the rounded
    // count never goes above the limit.
    if (window > kMostRows) return std::nullopt;
    // Windows of 1 to 64 give 64, 65 gives 128, and 1000 gives 1024.
    return std::max<std::int64_t>(64, static_cast<std::int64_t>(std::bit_ceil(static_cast<std::uint64_t>(window))));
}

KeptOrders& KeptOrders::shared() {
    static KeptOrders* orders = new KeptOrders;  // never destroyed: requests may still run during exit
    return *orders;
}

// Gives nothing when the kept order is older than the caller's epoch or too short for the window;
// the entry itself stays until `keep` replaces or evicts it. The shared pointer lets a caller go
// on using an order that is evicted meanwhile.
std::shared_ptr<const KeptOrder> KeptOrders::find(const std::string& key, std::uint64_t epoch, std::int64_t window) {
    std::lock_guard lock(mutex_);
    auto it = orders_.find(key);
    if (it == orders_.end()) return nullptr;
    const auto& order = it->second.order;
    if (order->epoch < epoch || !order->covers(window)) return nullptr;
    // `splice` relinks the node at the front without copying the key, so the iterator stored in
    // the slot stays valid.
    used_.splice(used_.begin(), used_, it->second.used);
    return order;
}

void KeptOrders::keep(const std::string& key, std::shared_ptr<const KeptOrder> order) {
    // Taken before `order` is moved into its slot. The same sum is subtracted on removal, so
    // `bytes_` stays exact only as long as a kept order does not change.
    const std::size_t size = order->bytes() + key.size();
    std::lock_guard lock(mutex_);
    auto it = orders_.find(key);
    if (it != orders_.end()) {
        const auto& old = it->second.order;
        // The newer content wins; of the same content, the one that holds more.
        if (old->epoch > order->epoch || (old->epoch == order->epoch && old->rows_read >= order->rows_read)) return;
        // The slot holds the list iterator and `old` refers into the slot, so both are used before
        // the slot is erased.
        bytes_ -= old->bytes() + key.size();
        used_.erase(it->second.used);
        orders_.erase(it);
    }
    // By now an older order under this key is already gone, so after an oversized one the key
    // finds nothing.
    if (size > budget_) return;
    used_.push_front(key);
    orders_.emplace(key, Slot{std::move(order), used_.begin()});
    bytes_ += size;
    // Evicts from the least recently used end. The new order is at the front and fits the budget
    // alone, so the loop ends before reaching it.
    while (bytes_ > budget_ && !used_.empty()) {
        auto last = orders_.find(used_.back());
        bytes_ -= last->second.order->bytes() + last->first.size();
        orders_.erase(last);
        used_.pop_back();
    }
}

std::optional<std::int64_t> KeptOrders::find_count(const std::string& key, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it == counts_.end() || it->second.epoch < epoch) return std::nullopt;
    return it->second.total;
}

// A count of the same or a newer epoch overwrites the kept one; a late count from an older epoch
// is dropped.
void KeptOrders::keep_count(const std::string& key, std::uint64_t epoch, std::int64_t total) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it != counts_.end()) {
        if (it->second.epoch <= epoch) it->second = {epoch, total};
        return;
    }
    if (counts_.size() >= kCountCapacity) counts_.clear();
    counts_.emplace(key, Count{epoch, total});
}

// Keys share a fixed set of locks by hash, so two different keys can wait for each other. A thread
// that holds one of these locks must not ask for a second, which could be the same mutex. `find`
// and `keep` may be called while it is held, as they take only `mutex_`.
std::unique_lock<std::mutex> KeptOrders::reading(const std::string& key) {
    return std::unique_lock(reading_[std::hash<std::string>{}(key) % kReadingLocks]);
}

std::size_t KeptOrders::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

namespace {

// Whether row i of sequence a goes before row j of sequence b in the merged order.
bool goes_before(SortKind kind, const KeptSequence& a, std::size_t i, const KeptSequence& b, std::size_t j) {
    const SortKeyView ka = a.run->key(a.index(i)), kb = b.run->key(b.index(j));
    if (sort_key_less(kind, ka, kb)) return true;
    if (sort_key_less(kind, kb, ka)) return false;
    // Neither key is less, so value and id are both equal, which rows of two directories can be.
    // The lower source goes first, which gives `cut_page` one definite order to search and merge
    // by.
    return a.source < b.source;
}

// How many rows of sequence t go before row j of sequence s.
std::size_t rows_before(SortKind kind, const KeptSequence& t, const KeptSequence& s, std::size_t j) {
    // Binary search for the first row of `t` that does not go before row j of `s`; it relies on
    // `t` being in the merge's order.
    std::size_t lo = 0, hi = t.length;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (goes_before(kind, t, mid, s, j))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

std::vector<CutEntry> cut_page(SortKind kind, std::span<const KeptSequence> sequences, std::int64_t offset,
                               std::int64_t per_page) {
    const std::size_t n = sequences.size();
    const auto target = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    // Where each sequence's rows past the first `offset` of the merge begin lies in [low, high].
    std::vector<std::size_t> low(n, 0), high(n), counted(n);
    std::size_t all = 0;
    for (std::size_t t = 0; t < n; ++t) {
        // No sequence can give more than `target` rows to the first `target`, nor more than it
        // has.
        high[t] = std::min(sequences[t].length, target);
        all += sequences[t].length;
    }
    // Past the end there is no page. This also returns for an empty `sequences`, before `high[0]`
    // is read below.
    if (target >= all) return {};
    // Narrows all ranges until each is one point; the points then add up to `target`. Take a = 1,
    // 4, 6 and b = 2, 3, 5 with offset 3. Row 4 of a has 1 + 2 = 3 rows before it, so the highs
    // become 1 and 2. Row 3 of b has 1 + 1 = 2 before it, so the lows become 1 and 2. The page
    // starts at 4 in a and 5 in b.
    for (;;) {
        std::size_t s = 0;
        for (std::size_t t = 1; t < n; ++t)
            if (high[t] - low[t] > high[s] - low[s]) s = t;
        if (high[s] == low[s]) break;
        // The row in the middle of the widest range, and how many rows of the merge go before it.
        const std::size_t middle = low[s] + (high[s] - low[s]) / 2;
        // `middle` rows of its own sequence go before it; the other sequences add theirs.
        std::size_t rank = middle;
        for (std::size_t t = 0; t < n; ++t) {
            if (t == s) continue;
            counted[t] = rows_before(kind, sequences[t], sequences[s], middle);
            rank += counted[t];
        }
        if (rank < target) {
            // It is among the first `offset`, and so is every row before it.
            low[s] = middle + 1;
            for (std::size_t t = 0; t < n; ++t)
                if (t != s) low[t] = std::max(low[t], counted[t]);
        } else {
            // It comes after them, and so does every row after it.
            high[s] = middle;
            for (std::size_t t = 0; t < n; ++t)
                if (t != s) high[t] = std::min(high[t], counted[t]);
        }
    }

    std::vector<std::size_t> next = low;
    // `priority_queue` keeps its largest element on top, so the comparison is reversed to bring up
    // the earliest row.
    auto later = [&](std::size_t a, std::size_t b) {
        return goes_before(kind, sequences[b], next[b], sequences[a], next[a]);
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
    for (std::size_t t = 0; t < n; ++t)
        if (next[t] < sequences[t].length) heap.push(t);
    std::vector<CutEntry> page;
    while (static_cast<std::int64_t>(page.size()) < per_page && !heap.empty()) {
        const std::size_t t = heap.top();
        heap.pop();
        const auto& sequence = sequences[t];
        page.push_back({sequence.source, sequence.run->id(sequence.index(next[t]))});
        // `next[t]` changes only while t is out of the heap, because the heap compares its entries
        // through `next`.
        if (++next[t] < sequence.length) heap.push(t);
    }
    return page;
}

// The sequences point into `order`, which must outlive them. An order read further than asked is
// cut back here: with 128 rows read and a window of 100, places 100 to 127 are left out.
void add_sequences(const KeptOrder& order, std::int64_t window, std::size_t source, std::vector<KeptSequence>& out) {
    auto below = [&](std::uint32_t place) { return static_cast<std::int64_t>(place) < window; };
    KeptSequence main;
    main.run = &order.main;
    main.source = source;
    std::size_t lo = 0, hi = order.main.size();
    while (lo < hi) {  // the main rows' places rise
        const std::size_t mid = lo + (hi - lo) / 2;
        if (below(order.main.place(mid)))
            lo = mid + 1;
        else
            hi = mid;
    }
    main.length = lo;
    if (main.length > 0) out.push_back(std::move(main));
    KeptSequence apart;
    apart.run = &order.apart;
    apart.source = source;
    apart.all = false;
    // The places of apart rows do not rise, so each one is checked. Indexes are picked in
    // ascending order, which keeps the merge's order.
    for (std::size_t i = 0; i < order.apart.size(); ++i)
        if (below(order.apart.place(i))) apart.picked.push_back(static_cast<std::uint32_t>(i));
    apart.length = apart.picked.size();
    if (apart.length > 0) out.push_back(std::move(apart));
}

// Finds the start in the main rows by binary search, since their places rise, and scans the apart
// rows. Asking for places 20 to 39 when the row at 25 did not read gives 19 ids.
std::vector<std::int64_t> ids_at_places(const KeptOrder& order, std::int64_t first, std::int64_t end) {
    std::vector<std::pair<std::uint32_t, std::int64_t>> found;  // place, id
    auto within = [&](std::uint32_t place) { return place >= first && place < end; };
    const KeptRun& main = order.main;
    std::size_t lo = 0, hi = main.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (static_cast<std::int64_t>(main.place(mid)) < first)
            lo = mid + 1;
        else
            hi = mid;
    }
    for (std::size_t i = lo; i < main.size() && within(main.place(i)); ++i)
        found.emplace_back(main.place(i), main.id(i));
    for (std::size_t i = 0; i < order.apart.size(); ++i)
        if (within(order.apart.place(i))) found.emplace_back(order.apart.place(i), order.apart.id(i));
    // Sorting by place puts the apart rows back among the main ones.
    std::sort(found.begin(), found.end());
    std::vector<std::int64_t> ids;
    ids.reserve(found.size());
    for (const auto& [place, id] : found) ids.push_back(id);
    return ids;
}

}  // namespace mirrowdale::services::image_search
