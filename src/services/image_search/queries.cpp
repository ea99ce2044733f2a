// The queries of the image search. The parts of this file, in order:
//
//   run_each             the fan-out of per-directory work over the fan-out pool, in order
//   counts               counts of a filter, kept with the connection or among the kept counts
//   sort keys            the keys and columns each order reads from a row or an index
//   DirectoryStream      one directory's rows in the merged order, read in batches
//   open_stream          a stream's count, first batch and statement, or its kept order
//   kept orders          an order kept between requests: read, found, and a page cut from it
//   merge_page           the k-way merge of the streams into one page
//   random pages         drawn positions, the rows behind them, a random page over the streams
//   attempt_page         one attempt at a merged page, settled against the counts
//   entry points         the merged page; one directory in SQL or from its kept order; the
//                        library-wide tables of a library.db

#include "services/image_search/queries.hpp"

#include <algorithm>
#include <cmath>
#include <latch>
#include <limits>
#include <numeric>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "db/content_memo.hpp"
#include "db/image_tables.hpp"
#include "db/reset_on_exit.hpp"
#include "db/resilience.hpp"
#include "db/text_functions.hpp"
#include "db/transaction.hpp"
#include "services/image_search/connections.hpp"
#include "services/image_search/items.hpp"
#include "services/image_search/kept_orders.hpp"
#include "services/image_search/ordering.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::image_search {
using util::pool_error;

namespace {

using nlohmann::json;
using util::ApiError;
using util::ApiResult;

// Directory databases are independent files, so the directories of one listing are read side by
// side on the fan-out pool; the request's thread waits for them and keeps their order.
template <class F>
void run_each(std::size_t n, F&& f) {
    if (n == 0) return;
    if (n == 1) {
        f(std::size_t{0});
        return;
    }
    std::latch done(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        boost::asio::post(util::fan_out_pool(), [&, i] {
            f(i);
            done.count_down();
        });
    }
    done.wait();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::int64_t>::max() : out;
}

// The memo key of a count: its text and the values bound to it, each with its kind and the length
// of a text, so that two different bindings never write the same key.
std::string count_memo_key(const std::string& sql, std::span<const SqlValue> params) {
    std::string key = sql;
    for (const auto& p : params) {
        std::visit(
            [&](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                    fmt::format_to(std::back_inserter(key), "\x1fs{}:{}", v.size(), v);
                else
                    fmt::format_to(std::back_inserter(key), "\x1fi{}", static_cast<std::int64_t>(v));
            },
            p);
    }
    return key;
}

// The key of a directory's filter among the kept orders and counts: the database's file, and the
// count's text with its bindings (the same for every plan of the same filter).
std::string kept_filter_key(db::Connection& c, const SqlConditions& conditions) {
    const char* file = sqlite3_db_filename(c.handle(), "main");
    return fmt::format("{}\x1e{}", file ? file : "", count_memo_key(count_sql(conditions), conditions.params));
}

// Statements of the same filter shape recur with every page and every client, so the count and the
// page statements stay prepared with the directory's connection.  The count itself is the dearest
// part of a first page (it reads every matching row), and it is asked again with every page: it is
// kept with the connection and answered again for as long as the database's content is what it was
// counted on.  Any commit to the file (an import, a deletion, a discard, a rating or favourite, a
// file found missing), by any connection, changes the data version and so forces a new count.
db::Result<std::int64_t> run_count(db::Connection& c, const SqlConditions& conditions) {
    const std::string sql = count_sql(conditions);
    TRY(version, db::data_version(c));
    db::ContentMemo* memo = db::ContentMemo::of(c);
    std::string key = memo ? count_memo_key(sql, conditions.params) : std::string();
    if (memo)
        if (auto kept = memo->find(key, version)) return *kept;

    TRY(cached, c.cached(sql));
    auto& s = *cached;
    const db::ResetOnExit done(s);  // ends its read now, not when the connection next prepares it
    TRY_OK(bind_list_params(s, conditions.params));
    TRY(row, s.step());
    if (!row) return std::unexpected(std::string("Query returned no rows"));
    const std::int64_t total = s.column_int64(0);
    // Kept only when the count read the very content that the version names: a commit that came
    // in between has moved the version on.
    if (memo && db::last_data_version(c) == version) memo->remember(std::move(key), version, total);
    return total;
}

std::optional<std::string_view> text_column(const db::Statement& s, int i) {
    if (s.column_type(i) != SQLITE_TEXT) return std::nullopt;
    return s.column_text(i);
}

// What a merged listing reads of each row before the page is chosen, unless the order has an index
// of its value (`index_key_columns`, below): the row's columns, so that whether the whole row reads
// is told from their types (`image_list_row_readable`, which copies nothing; the same test written
// in SQL costs a function call per column and row), and the fields the orders use, by their places
// among them. The page's rows themselves are read once it is cut.
std::string_view key_columns() { return kDirectoryRowColumns; }
namespace key {
constexpr int kId = 0, kOriginalFilename = 2, kWidth = 4, kHeight = 5, kFileSize = 6, kDuration = 7, kCreatedAt = 20,
              kImportSource = 21, kFileModifiedAt = 22;
}  // namespace key

// The order fields of the current row of a statement over `key_columns`.
SortKey row_sort_key(SortKind kind, const db::Statement& s) {
    auto number = [&](int i) { return s.column_type(i) == SQLITE_NULL ? 0 : s.column_int64(i); };
    SortFields f;
    f.id = s.column_int64(key::kId);
    switch (kind) {
        case SortKind::Newest:
        case SortKind::Oldest:
            f.file_modified_at = text_column(s, key::kFileModifiedAt);
            f.created_at = text_column(s, key::kCreatedAt);
            break;
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc:
            f.original_filename = text_column(s, key::kOriginalFilename);
            break;
        case SortKind::FolderAsc:
        case SortKind::FolderDesc:
            f.import_source = text_column(s, key::kImportSource);
            break;
        case SortKind::ResolutionLow:
        case SortKind::ResolutionHigh:
            f.width = number(key::kWidth);
            f.height = number(key::kHeight);
            break;
        case SortKind::FilesizeSmallest:
        case SortKind::FilesizeLargest:
            f.file_size = number(key::kFileSize);
            break;
        case SortKind::DurationShortest:
        case SortKind::DurationLongest:
            // A duration that is not finite is written as null, and null counts as missing.
            if (s.column_type(key::kDuration) != SQLITE_NULL && std::isfinite(s.column_double(key::kDuration)))
                f.duration = s.column_double(key::kDuration);
            break;
        case SortKind::Random:
            break;
    }
    return sort_key_of(kind, f);
}

// What a merged listing reads of each row instead, under an order with an index on its own value
// (the date, pixel and size orders): the id and that value, so that walking the order reads the
// index alone and not one row of the table; for a page deep in the list that walk is most of the
// request.  Whether a row reads is then told by the directory's index of the rows that do not
// (`unreadable_ids`).
std::optional<std::string_view> index_key_columns(SortKind kind) {
    switch (kind) {
        case SortKind::Newest:
        case SortKind::Oldest:
            return "i.id, COALESCE(i.file_modified_at, i.created_at)";
        case SortKind::ResolutionLow:
        case SortKind::ResolutionHigh:
            return "i.id, COALESCE(i.width, 0) * COALESCE(i.height, 0)";
        case SortKind::FilesizeSmallest:
        case SortKind::FilesizeLargest:
            return "i.id, COALESCE(i.file_size, 0)";
        default:
            return std::nullopt;
    }
}

// The order fields of the current row of a statement over `index_key_columns(kind)`: the date
// (the file's, else the import's), or the pixels or size as the database computed them.
SortKey index_row_sort_key(SortKind kind, const db::Statement& s) {
    SortKey key;
    key.id = s.column_int64(0);
    if (kind == SortKind::Newest || kind == SortKind::Oldest) {
        if (s.column_type(1) == SQLITE_TEXT) key.text = s.column_text(1);
    } else {
        key.number = s.column_int64(1);
    }
    return key;
}

// The ids of the directory's rows that do not read, from its index of them: nothing when the
// directory has no such index (one that has not been opened since it was added), and the caller
// then reads the rows themselves.
std::optional<std::unordered_set<std::int64_t>> unreadable_ids(db::Connection& c) {
    static const std::string sql = fmt::format("SELECT id FROM images INDEXED BY {} WHERE {}",
                                               db::kUnreadableImagesIndex, db::kUnreadableImageRow);
    auto cached = c.cached(sql);
    if (!cached) return std::nullopt;
    auto& statement = **cached;
    const db::ResetOnExit done(statement);
    std::unordered_set<std::int64_t> ids;
    for (;;) {
        auto more = statement.step();
        if (!more) return std::nullopt;
        if (!*more) break;
        ids.insert(statement.column_int64(0));
    }
    return ids;
}

struct Candidate {
    SortKey key;
    std::int64_t id = 0;
};

// The test, in SQL, of the rows whose order under `kind` the database cannot give as the merge
// compares them (see `folds_apart`); nothing for the orders it gives exactly.
std::string_view fold_apart_sql(SortKind kind) {
    switch (kind) {
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc:
            // LOWER(NULL) is NULL, which the database puts before every text; the merge reads a
            // missing name as an empty one.
            return "(i.original_filename IS NULL OR unicode_fold_differs(i.original_filename))";
        case SortKind::FolderAsc:
        case SortKind::FolderDesc:
            return "unicode_fold_differs(i.import_source)";
        default:
            return {};
    }
}

// Whether the current row of a statement over `key_columns` is one that `fold_apart_sql` selects:
// its place in the database's order (LOWER folds ASCII letters only) can differ from its place
// in the merge's (all of Unicode folded).  Every other row has the same key both ways, so among
// themselves they keep the database's order.
bool folds_apart(SortKind kind, const db::Statement& s) {
    switch (kind) {
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc: {
            const int type = s.column_type(key::kOriginalFilename);
            return type == SQLITE_NULL ||
                   db::unicode_fold_differs(type, type == SQLITE_TEXT ? s.column_text(key::kOriginalFilename) : "");
        }
        case SortKind::FolderAsc:
        case SortKind::FolderDesc: {
            const int type = s.column_type(key::kImportSource);
            return db::unicode_fold_differs(type, type == SQLITE_TEXT ? s.column_text(key::kImportSource) : "");
        }
        default:
            return false;
    }
}

// One directory's contribution: its count and its rows in the merged order.  The rows come in
// batches of its page statement (LIMIT and OFFSET within its first `window` rows); no connection
// is held between batches, nor between the count and the first rows, so a request never waits
// for one directory's connection while it holds another.  Under the name and folder orders the few rows whose folding the database does not
// share (`folds_apart`) are read at once, sorted here, and merged with the batches, which leave
// them out: memory follows the batch, not the window.
struct DirectoryStream {
    std::optional<ApiError> error;
    std::int64_t total = 0;
    std::optional<SqlConditions> conditions;
    bool from_tags = false;  // the conditions start from the required tags' images
    // Random pages: the same test with the tags' images as sets to test each image against, for
    // images drawn by id (only when `conditions` start from the tags).
    std::optional<SqlConditions> drawn_conditions;
    std::string sql;
    // The statement reads `index_key_columns`, and these are the directory's rows that do not read.
    bool index_keys = false;
    std::unordered_set<std::int64_t> unreadable;
    std::int64_t fetched = 0;  // rows of the statement read so far, readable or not
    bool exhausted = true;
    std::vector<Candidate> rows;
    std::size_t next = 0;
    std::vector<Candidate> apart;  // in the merge's order
    std::size_t next_apart = 0;
    bool has_head = false;
    Candidate head;
    bool busy = false;  // the error is a connection that did not come in time
    // With `kept`: the directory's content epoch as the count found it, the key of its order under
    // the filter among the kept orders, and that order once found or read (kept_orders.hpp).
    bool kept = false;
    std::uint64_t epoch = 0;
    std::string order_key;
    std::shared_ptr<const KeptOrder> order;

    void fail(ApiError e) {
        error = std::move(e);
        order.reset();
        rows.clear();
        apart.clear();
        has_head = false;
        exhausted = true;
        total = 0;
    }
    void fail(Borrowed&& b) {
        busy = b.busy;
        fail(std::move(*b.error));
    }
};

// Reads up to `count` more rows of the stream's statement on `c`.
std::optional<ApiError> read_batch(db::Connection& c, DirectoryStream& stream, SortKind kind, std::int64_t count,
                                   std::int64_t window) {
    auto cached = c.cached(stream.sql);
    if (!cached) return db_error(cached.error());
    auto& statement = **cached;
    const db::ResetOnExit done(statement);
    const std::int64_t extra[] = {count, stream.fetched};
    if (auto r = bind_list_params(statement, stream.conditions->params, extra); !r) return db_error(r.error());
    std::int64_t read = 0;
    for (;;) {
        auto more = statement.step();
        if (!more) return db_error(more.error());
        if (!*more) break;
        ++read;
        if (stream.index_keys) {
            const std::int64_t id = statement.column_int64(0);
            if (!stream.unreadable.contains(id)) stream.rows.push_back({index_row_sort_key(kind, statement), id});
            continue;
        }
        if (!image_list_row_readable(statement)) continue;  // a row that does not read is left out
        if (folds_apart(kind, statement)) continue;    // read with the stream's apart rows
        stream.rows.push_back(
            {kind == SortKind::Random ? SortKey{} : row_sort_key(kind, statement), statement.column_int64(key::kId)});
    }
    stream.fetched += read;
    stream.exhausted = read < count || stream.fetched >= window;
    return std::nullopt;
}

// The rows among the stream's first `window` that `folds_apart` selects, in the merge's order.
std::optional<ApiError> read_apart(db::Connection& c, DirectoryStream& stream, SortKind kind, std::string_view order_by,
                                   std::int64_t window) {
    const SqlConditions& conditions = *stream.conditions;
    std::string sql;
    std::vector<std::int64_t> extra;
    if (window >= stream.total) {
        // The window holds the whole directory: one pass over it, no order to walk.
        sql = fmt::format("SELECT {} FROM images i {} AND {}", key_columns(), conditions.where_clause(),
                          fold_apart_sql(kind));
    } else {
        sql = fmt::format("SELECT {} FROM images i WHERE i.id IN ({}) AND {}", key_columns(),
                          page_sql("i.id", conditions, order_by), fold_apart_sql(kind));
        extra = {window, 0};
    }
    auto cached = c.cached(sql);
    if (!cached) return db_error(cached.error());
    auto& statement = **cached;
    const db::ResetOnExit done(statement);
    if (auto r = bind_list_params(statement, conditions.params, extra); !r) return db_error(r.error());
    for (;;) {
        auto more = statement.step();
        if (!more) return db_error(more.error());
        if (!*more) break;
        if (!image_list_row_readable(statement)) continue;
        stream.apart.push_back({row_sort_key(kind, statement), statement.column_int64(key::kId)});
    }
    std::sort(stream.apart.begin(), stream.apart.end(),
              [&](const Candidate& a, const Candidate& b) { return sort_key_less(kind, a.key, b.key); });
    return std::nullopt;
}

// The next batch of a stream whose rows ran out before the page was complete.
void refill(DirectoryStream& stream, const MergeDirectory& dir, SortKind kind, std::int64_t window) {
    stream.rows.clear();
    stream.next = 0;
    auto borrowed = borrow_directory(dir.pool);
    if (!borrowed.connection) return stream.fail(std::move(borrowed));
    auto& connection = borrowed.connection;
    const std::int64_t count = std::min(window - stream.fetched, std::max<std::int64_t>(256, stream.fetched));
    if (auto e = read_batch(connection->get(), stream, kind, count, window)) return stream.fail(std::move(*e));
}

// Moves the stream's head to its next row in the merged order, reading a batch when the last one
// is spent.
void advance(DirectoryStream& stream, const MergeDirectory& dir, SortKind kind, std::int64_t window) {
    while (stream.next >= stream.rows.size() && !stream.exhausted) refill(stream, dir, kind, window);
    const bool has_row = stream.next < stream.rows.size();
    const bool has_apart = stream.next_apart < stream.apart.size();
    stream.has_head = has_row || has_apart;
    if (!stream.has_head) return;
    // A row and an apart row never tie: they differ in id.
    if (has_row &&
        (!has_apart || sort_key_less(kind, stream.rows[stream.next].key, stream.apart[stream.next_apart].key)))
        stream.head = std::move(stream.rows[stream.next++]);
    else
        stream.head = std::move(stream.apart[stream.next_apart++]);
}

// Counts the directory's matching rows; the first step of a stream, on every directory before any
// row is read, so that a page past the end is answered from the counts alone. The count starts
// from the required tags; so do the rows when few match (`FromTags`): walking the sort's index
// for them would read most of the directory.
//
// With `keep`, the count is first looked for among the kept counts, under the directory's content
// epoch taken now, and kept there once counted; the stream then takes its order from the kept
// orders (`find_kept_order`).
void count_stream(DirectoryStream& stream, const MergeDirectory& dir, const MergeLibrary& library,
                  const ImageListFilter& base, std::int64_t window, bool keep) {
    ImageListFilter filter = base;
    filter.show_images = dir.show_images;
    filter.show_videos = dir.show_videos;
    stream.conditions = directory_conditions(filter, library.tags, TagPlan::FromTags);
    if (!stream.conditions) return;  // nothing can match: an empty answer, no query
    auto borrowed = borrow_directory(dir.pool);
    if (!borrowed.connection) return stream.fail(std::move(borrowed));
    auto& c = borrowed.connection->get();
    std::string count_key;
    std::optional<std::int64_t> total;
    if (keep) {
        if (auto epoch = db::content_epoch(c)) {
            stream.kept = true;
            stream.epoch = *epoch;
            count_key = kept_filter_key(c, *stream.conditions);
            stream.order_key = fmt::format("{}\x1e{}", count_key, static_cast<int>(sort_kind(base.sort)));
            total = KeptOrders::shared().find_count(count_key, stream.epoch);
            // A kept order found now spares the directory a second turn (`find_kept_order`).
            if (total && sort_kind(base.sort) != SortKind::Random)
                stream.order = KeptOrders::shared().find(stream.order_key, stream.epoch, window);
        }
    }
    if (!total) {
        auto counted = run_count(c, *stream.conditions);
        if (!counted) return stream.fail(db_error(counted.error()));
        total = *counted;
        if (stream.kept) KeptOrders::shared().keep_count(count_key, stream.epoch, *total);
    }
    stream.total = *total;
    if (rows_plan(library.tags, *total, window) == TagPlan::WalkOrder)
        stream.conditions = directory_conditions(filter, library.tags, TagPlan::WalkOrder);
    else if (!library.tags.include.empty()) {
        stream.from_tags = true;
        if (sort_kind(base.sort) == SortKind::Random)
            stream.drawn_conditions = directory_conditions(filter, library.tags, TagPlan::WalkOrder);
    }
}

// Reads the first rows of a counted stream.
void open_stream(DirectoryStream& stream, const MergeDirectory& dir, const ImageListFilter& base, std::int64_t window,
                 std::int64_t first_batch, SortKind kind) {
    if (!stream.conditions || stream.error) return;
    // A random page draws its rows once every directory's count is known (`draw_random_page`).
    if (stream.total == 0 || window == 0 || kind == SortKind::Random) return;
    {
        auto borrowed = borrow_directory(dir.pool);
        if (!borrowed.connection) return stream.fail(std::move(borrowed));
        auto& c = borrowed.connection->get();
        const std::string_view order_by = order_by_clause(base.sort);
        const auto index_keys = index_key_columns(kind);
        auto unreadable = index_keys ? unreadable_ids(c) : std::nullopt;
        stream.index_keys = unreadable.has_value();
        if (unreadable) stream.unreadable = std::move(*unreadable);
        stream.sql = page_sql(stream.index_keys ? *index_keys : key_columns(), *stream.conditions, order_by);
        if (!database_order_is_exact(kind))
            if (auto e = read_apart(c, stream, kind, order_by, window)) return stream.fail(std::move(*e));
        if (auto e = read_batch(c, stream, kind, std::min(window, first_batch), window))
            return stream.fail(std::move(*e));
    }
    advance(stream, dir, kind, window);
}

// The first `rows` rows of a counted stream's statement, read into an order to keep, all in one
// read of the database taken after its content epoch. Under the orders with an index of their
// value the walk reads that index alone, as `open_stream` does; under the name and folder orders
// the rows whose folding the database does not share go apart and are sorted here.
db::Result<std::shared_ptr<const KeptOrder>> read_kept_order(db::Connection& c, const DirectoryStream& stream,
                                                             SortKind kind, std::string_view order_by,
                                                             std::int64_t rows) {
    TRY(epoch, db::content_epoch(c));
    auto read = db::Transaction::begin_read(c);
    if (!read) return std::unexpected(read.error());
    const auto index_keys = index_key_columns(kind);
    auto unreadable = index_keys ? unreadable_ids(c) : std::nullopt;
    const SqlConditions& conditions = *stream.conditions;
    TRY(cached, c.cached(page_sql(unreadable ? *index_keys : key_columns(), conditions, order_by)));
    auto& statement = *cached;
    const db::ResetOnExit done(statement);
    const std::int64_t extra[] = {rows, 0};
    TRY_OK(bind_list_params(statement, conditions.params, extra));
    auto order = std::make_shared<KeptOrder>(kind);
    order->epoch = epoch;
    std::uint32_t place = 0;
    for (;; ++place) {
        TRY(more, statement.step());
        if (!more) break;
        const std::int64_t id = statement.column_int64(0);
        if (unreadable) {
            if (!unreadable->contains(id)) order->main.add(id, place, index_row_sort_key(kind, statement));
            continue;
        }
        if (!image_list_row_readable(statement)) continue;  // a row that does not read is left out
        (folds_apart(kind, statement) ? order->apart : order->main).add(id, place, row_sort_key(kind, statement));
    }
    order->rows_read = place;
    order->whole = place < rows;
    order->apart.sort();
    order->main.shrink_to_fit();
    order->apart.shrink_to_fit();
    return order;
}

// The stream's order from the kept orders, when one read at its epoch or later covers the window;
// else read now and kept. Requests that miss the same order at once read it once: the others wait
// for that read, holding no connection.
void find_kept_order(DirectoryStream& stream, const MergeDirectory& dir, const ImageListFilter& base,
                     std::int64_t window, SortKind kind) {
    if (!stream.conditions || stream.error || stream.total == 0 || window == 0) return;
    auto& kept = KeptOrders::shared();
    if ((stream.order = kept.find(stream.order_key, stream.epoch, window))) return;
    const auto rows = rows_to_keep(window);
    if (!rows) return stream.fail(ApiError::internal("Database error: the window is too large to keep"));
    auto reading = kept.reading(stream.order_key);
    if ((stream.order = kept.find(stream.order_key, stream.epoch, window))) return;
    auto borrowed = borrow_directory(dir.pool);
    if (!borrowed.connection) return stream.fail(std::move(borrowed));
    auto order = read_kept_order(borrowed.connection->get(), stream, kind, order_by_clause(base.sort), *rows);
    if (!order) return stream.fail(db_error(order.error()));
    kept.keep(stream.order_key, *order);
    stream.order = std::move(*order);
}

struct PageEntry {
    std::size_t source = 0;
    std::int64_t id = 0;
};

// The entries of the page, cut from the streams' kept orders.
std::vector<PageEntry> cut_kept_page(const std::vector<DirectoryStream>& streams, SortKind kind, std::int64_t offset,
                                     std::int64_t per_page) {
    const std::int64_t window = saturating_add(offset, per_page);
    std::vector<KeptSequence> sequences;
    for (std::size_t s = 0; s < streams.size(); ++s)
        if (streams[s].order && !streams[s].error) add_sequences(*streams[s].order, window, s, sequences);
    std::vector<PageEntry> page;
    for (const auto& e : cut_page(kind, sequences, offset, per_page)) page.push_back({e.source, e.id});
    return page;
}

// The entries of the page, in order, by a k-way merge of the streams.
std::vector<PageEntry> merge_page(std::vector<DirectoryStream>& streams, const std::vector<MergeDirectory>& directories,
                                  SortKind kind, std::int64_t offset, std::int64_t per_page) {
    std::vector<PageEntry> page;
    auto later = [&](std::size_t a, std::size_t b) {
        const auto& ka = streams[a].head.key;
        const auto& kb = streams[b].head.key;
        if (sort_key_less(kind, kb, ka)) return true;
        if (sort_key_less(kind, ka, kb)) return false;
        return a > b;
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
    for (std::size_t s = 0; s < streams.size(); ++s)
        if (streams[s].has_head) heap.push(s);
    const std::int64_t end = saturating_add(offset, per_page);
    for (std::int64_t position = 0; position < end && !heap.empty(); ++position) {
        const std::size_t s = heap.top();
        heap.pop();
        auto& stream = streams[s];
        if (position >= offset) page.push_back({s, stream.head.id});
        advance(stream, directories[s], kind, end);
        if (stream.has_head) heap.push(s);
    }
    return page;
}

// `n` distinct positions below `range`, uniformly chosen (Floyd's selection: each of the last n
// values of the range in turn, or a lower one at random).
std::vector<std::int64_t> draw_positions(std::int64_t n, std::int64_t range) {
    std::vector<std::int64_t> out;
    if (n <= 0) return out;
    out.reserve(static_cast<std::size_t>(n));
    std::unordered_set<std::int64_t> taken;
    for (std::int64_t j = range - n; j < range; ++j) {
        const std::int64_t t = random_below(j + 1);
        const std::int64_t pick = taken.contains(t) ? j : t;
        taken.insert(pick);
        out.push_back(pick);
    }
    return out;
}

// Rows, files and tag links of one directory's share of the page.
struct DirectoryShare {
    std::vector<std::int64_t> ids;
    bool filled = false;  // read already, with the rows drawn
    std::unordered_map<std::int64_t, ImageListRow> rows;
    std::size_t gone = 0;  // ids whose row was deleted between the order's read and the rows'
    PageFiles files;
    TagLinks links;
};

std::optional<ApiError> fill_share(db::Connection& c, DirectoryShare& share, bool need_rows) {
    if (need_rows) {
        static const std::string rows_sql =
            fmt::format("SELECT {} FROM images i WHERE i.id IN ({{}})", kDirectoryRowColumns);
        std::unordered_set<std::int64_t> present;
        auto read = for_each_chunk(c, share.ids, rows_sql, [&](const db::Statement& s) {
            if (s.column_type(0) == SQLITE_INTEGER) present.insert(s.column_int64(0));
            if (auto row = read_image_list_row(s)) share.rows.emplace(row->id, std::move(*row));
        });
        if (!read) return read.error();
        share.gone = static_cast<std::size_t>(
            std::count_if(share.ids.begin(), share.ids.end(), [&](std::int64_t id) { return !present.contains(id); }));
    }
    auto files = fetch_page_files(c, share.ids);
    if (!files) return files.error();
    share.files = std::move(*files);
    auto links = fetch_tag_links(c, share.ids);
    if (!links) return links.error();
    share.links = std::move(*links);
    return std::nullopt;
}

// The ids of the rows that `sql` returns, in its order.
std::optional<ApiError> read_ids(db::Connection& c, const std::string& sql, std::span<const SqlValue> params,
                                 std::span<const std::int64_t> extra, std::vector<std::int64_t>& out) {
    auto cached = c.cached(sql);
    if (!cached) return db_error(cached.error());
    auto& statement = **cached;
    const db::ResetOnExit done(statement);
    if (auto r = bind_list_params(statement, params, extra); !r) return db_error(r.error());
    for (;;) {
        auto more = statement.step();
        if (!more) return db_error(more.error());
        if (!*more) break;
        out.push_back(statement.column_int64(0));
    }
    return std::nullopt;
}

// The ids that a directory's file rows span, and how many images it holds; kept with the connection
// like the counts while its content stays as it was.
struct FileExtent {
    std::int64_t first = 0, last = -1, images = 0;
};

db::Result<FileExtent> file_extent(db::Connection& c) {
    static const std::string kSql =
        "SELECT (SELECT MIN(id) FROM image_files), (SELECT MAX(id) FROM image_files), (SELECT COUNT(*) FROM images)";
    // The memo's keys: the text and what it reads.
    static const std::string kFirst = kSql + "\x1f" + "first", kLast = kSql + "\x1f" + "last",
                             kImages = kSql + "\x1f" + "images";
    TRY(version, db::data_version(c));
    db::ContentMemo* memo = db::ContentMemo::of(c);
    if (memo) {
        auto first = memo->find(kFirst, version), last = memo->find(kLast, version);
        auto images = memo->find(kImages, version);
        if (first && last && images) return FileExtent{*first, *last, *images};
    }
    TRY(cached, c.cached(kSql));
    auto& s = *cached;
    const db::ResetOnExit done(s);
    TRY(row, s.step());
    if (!row) return std::unexpected(std::string("Query returned no rows"));
    FileExtent extent;
    if (s.column_type(0) == SQLITE_INTEGER && s.column_type(1) == SQLITE_INTEGER)
        extent = {s.column_int64(0), s.column_int64(1), s.column_int64(2)};
    if (memo && db::last_data_version(c) == version) {
        memo->remember(kFirst, version, extent.first);
        memo->remember(kLast, version, extent.last);
        memo->remember(kImages, version, extent.images);
    }
    return extent;
}

// Of the file rows with the given ids, those that stand for a matching image, with the image: each
// listed image has exactly one such row, its first file that is neither missing nor discarded, so
// the standing condition holds by the row itself. The ids are bound after the filter's parameters
// (their "?" take the numbers after the filter's, so they come last in the text).
std::string drawn_files_sql(const SqlConditions& conditions, std::size_t ids) {
    std::string filter;
    for (const auto& condition : conditions.conditions)
        if (condition != kDirectoryStandingCondition) filter += fmt::format("{} AND ", condition);
    return fmt::format(
        "SELECT pick.id, i.id FROM image_files pick CROSS JOIN images i WHERE {}i.id = pick.image_id AND "
        "pick.file_status != 'missing' AND pick.curation_discarded_at IS NULL AND pick.id = (SELECT MIN(alt.id) "
        "FROM image_files alt WHERE alt.image_id = pick.image_id AND alt.file_status != 'missing' AND "
        "alt.curation_discarded_at IS NULL) AND pick.id IN ({})",
        filter, placeholder_list(ids));
}

// A directory with at most this many matching rows keeps their ids in memory for the random pages
// that would sort them all by RANDOM() (and, under a tag filter, intersect the tags' images again).
constexpr std::int64_t kDrawnFromKeptIds = 4096;

// `n` of the stream's matching rows drawn among their ids as kept under the stream's key for
// "random", or read now on `c` and kept: every matching row, those that do not read included, as
// the sort takes them.  Read on the connection held, without waiting for another request's read.
std::optional<ApiError> draw_kept_ids(db::Connection& c, DirectoryStream& stream, std::int64_t n,
                                      std::vector<std::int64_t>& out) {
    auto& kept = KeptOrders::shared();
    auto order = kept.find(stream.order_key, stream.epoch, stream.total);
    if (!order) {
        auto epoch = db::content_epoch(c);
        if (!epoch) return db_error(epoch.error());
        auto ids = std::make_shared<KeptOrder>(SortKind::Random);
        ids->epoch = *epoch;
        ids->whole = true;
        auto cached = c.cached(fmt::format("SELECT i.id FROM images i {}", stream.conditions->where_clause()));
        if (!cached) return db_error(cached.error());
        auto& statement = **cached;
        const db::ResetOnExit done(statement);
        if (auto r = bind_list_params(statement, stream.conditions->params); !r) return db_error(r.error());
        for (std::uint32_t place = 0;; ++place) {
            auto more = statement.step();
            if (!more) return db_error(more.error());
            if (!*more) break;
            ids->main.add(statement.column_int64(0), place, SortKey{});
            ids->rows_read = place + 1;
        }
        ids->main.shrink_to_fit();
        kept.keep(stream.order_key, ids);
        order = std::move(ids);
    }
    const auto size = static_cast<std::int64_t>(order->main.size());
    for (auto p : draw_positions(std::min(n, size), size)) out.push_back(order->main.id(static_cast<std::size_t>(p)));
    return std::nullopt;
}

// `n` of the stream's matching rows, each set of n equally likely, in no particular order.
//
// Sorting a directory by RANDOM() reads every row it holds to keep n of them. Where the matching
// images are a fair share of the directory, file rows are drawn at random among the ids their
// table spans instead and tested in batches (`drawn_files_sql`), the first n that stand for a
// matching image (in the order drawn) being kept: n distinct ids drawn uniformly, the images
// that the standing rows among them show are a uniform choice of the matching images. That reads
// about n × span / matches rows, found by their ids. Where it would read about as much as the
// sort (few images match, or few more than the matching ones are read from the required tags), or
// drawing gives up after as many ids as the sort would read, the sort draws them; of a few
// thousand matching rows, their ids kept in memory do (`draw_kept_ids`).
std::optional<ApiError> draw_rows(db::Connection& c, DirectoryStream& stream, std::int64_t n,
                                  std::vector<std::int64_t>& out) {
    auto sorted = [&]() -> std::optional<ApiError> {
        out.clear();
        if (stream.kept && stream.total <= kDrawnFromKeptIds) return draw_kept_ids(c, stream, n, out);
        const SqlConditions& all = *stream.conditions;
        const std::int64_t extra[] = {n, 0};
        return read_ids(c, page_sql("i.id", all, order_by_clause("random")), all.params, extra, out);
    };
    if (n >= stream.total || (stream.from_tags && !stream.drawn_conditions)) return sorted();
    const SqlConditions& conditions = stream.from_tags ? *stream.drawn_conditions : *stream.conditions;
    // A candidate costs about as much as two rows the sort reads.
    constexpr std::int64_t kCandidateCost = 2;
    const std::int64_t chunk =
        static_cast<std::int64_t>(in_list_chunk(c)) - static_cast<std::int64_t>(conditions.params.size());
    if (chunk < 8) return sorted();
    auto extent = file_extent(c);
    if (!extent) return db_error(extent.error());
    std::int64_t span = 0;
    if (extent->last < extent->first || __builtin_sub_overflow(extent->last, extent->first, &span) ||
        span == std::numeric_limits<std::int64_t>::max())
        return sorted();
    span += 1;
    const std::int64_t matching = std::clamp<std::int64_t>(stream.total, 1, span);
    const auto expected = static_cast<__int128>(n) * span / matching;
    // The sort reads every image, or (from the tags) at least every matching one.
    const std::int64_t sorted_rows = stream.from_tags ? stream.total : extent->images;
    const std::int64_t budget = std::min(sorted_rows / kCandidateCost, span / 2);
    if (expected > budget) return sorted();

    std::unordered_set<std::int64_t> tried;
    std::vector<std::int64_t> candidates;
    std::unordered_map<std::int64_t, std::int64_t> standing;  // file id → its image
    while (static_cast<std::int64_t>(out.size()) < n) {
        const std::int64_t left = budget - static_cast<std::int64_t>(tried.size());
        if (left <= 0) return sorted();
        // Enough candidates to find what is still missing, a quarter more, and two.
        const auto want =
            static_cast<__int128>(n - static_cast<std::int64_t>(out.size())) * span * 5 / (matching * 4) + 2;
        const auto batch = static_cast<std::int64_t>(std::min<__int128>({want, chunk, left}));
        candidates.clear();
        while (static_cast<std::int64_t>(candidates.size()) < batch) {
            const std::int64_t id = extent->first + random_below(span);
            if (tried.insert(id).second) candidates.push_back(id);
        }
        auto cached =
            c.cached(drawn_files_sql(conditions, in_list_length(candidates.size(), static_cast<std::size_t>(chunk))));
        if (!cached) return db_error(cached.error());
        auto& statement = **cached;
        const db::ResetOnExit done(statement);
        if (auto r = bind_list_params(statement, conditions.params, candidates); !r) return db_error(r.error());
        standing.clear();
        for (;;) {
            auto more = statement.step();
            if (!more) return db_error(more.error());
            if (!*more) break;
            standing.emplace(statement.column_int64(0), statement.column_int64(1));
        }
        // The rows come back in the order of the files' ids; the first drawn are kept.
        for (auto id : candidates) {
            if (static_cast<std::int64_t>(out.size()) >= n) break;
            if (auto it = standing.find(id); it != standing.end()) out.push_back(it->second);
        }
    }
    return std::nullopt;
}

// A random page: a uniformly random choice of the page's length among the matching rows of every
// directory together, each row as likely as any other, in a uniformly random order.  The page's
// length is that of the page at `offset` of a list of them all (`per_page`, less at the end). It is
// drawn in three steps: how many of the page's rows fall to each directory (a draw of that many
// distinct positions among all the rows, each directory holding as many positions as it has
// matching rows), that many of each directory's rows (`draw_rows`), then the page shuffled. Only
// the page's rows are read.
std::vector<PageEntry> draw_random_page(std::vector<DirectoryStream>& streams,
                                        const std::vector<MergeDirectory>& directories,
                                        const std::vector<bool>& excluded, std::int64_t offset, std::int64_t per_page,
                                        std::vector<DirectoryShare>& shares) {
    std::vector<std::int64_t> ends(streams.size());  // running sum of the directories' matching rows
    std::int64_t all = 0;
    for (std::size_t s = 0; s < streams.size(); ++s) {
        if (!excluded[s] && !streams[s].error) all = saturating_add(all, streams[s].total);
        ends[s] = all;
    }
    const std::int64_t length = std::clamp<std::int64_t>(all - offset, 0, per_page);
    std::vector<std::int64_t> wanted(streams.size(), 0);
    for (auto p : draw_positions(length, all))
        ++wanted[static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), p) - ends.begin())];
    run_each(streams.size(), [&](std::size_t s) {
        if (wanted[s] == 0) return;
        auto& stream = streams[s];
        auto borrowed = borrow_directory(directories[s].pool);
        if (!borrowed.connection) return stream.fail(std::move(borrowed));
        auto& share = shares[s];
        if (auto e = draw_rows(borrowed.connection->get(), stream, wanted[s], share.ids))
            return stream.fail(std::move(*e));
        // Read on the same connection while the rows' pages are in its cache.
        if (auto e = fill_share(borrowed.connection->get(), share, true)) return stream.fail(std::move(*e));
        share.filled = true;
    });
    std::vector<PageEntry> drawn;
    for (std::size_t s = 0; s < streams.size(); ++s)
        if (!streams[s].error)
            for (auto id : shares[s].ids) drawn.push_back({s, id});
    // The rows come back directory by directory.
    std::vector<std::uint32_t> order(drawn.size());
    std::iota(order.begin(), order.end(), 0u);
    shuffle_positions(order);
    std::vector<PageEntry> page;
    page.reserve(drawn.size());
    for (auto i : order) page.push_back(drawn[i]);
    return page;
}

// Kept out of line (src/README.md, "Coroutines and g++ 12", rule 6).
[[gnu::noinline]] std::optional<ApiError> load_tag_details(db::Connection& c, const std::vector<std::int64_t>& ids,
                                                           TagDetails& out) {
    auto found = fetch_tag_details(c, ids);
    if (!found) return found.error();
    out = std::move(*found);
    return std::nullopt;
}

void log_failure(std::int64_t directory_id, const ApiError& error) {
    util::log::warn(kListLogTarget, "[Images] Error querying directory {}: {}", directory_id, error.to_string());
}

// How one attempt at the page ended: cut, or with directories that failed (left out of the next
// attempt), or with a failure of the whole request (a directory that gave no connection in time,
// or the library's own database).
struct Attempt {
    std::vector<std::pair<std::size_t, ApiError>> failed;  // directory and its error
    std::optional<ApiError> fatal;
    bool short_of_gone = false;  // a row of the page was deleted after the order was read
};

// How many times a page that came out short, a row deleted under it, is read again: with the
// watcher deleting files while clients page the library, a page is otherwise one short and the
// next one starts a row late.
constexpr int kPageTopUps = 3;

std::function<void()>& page_rows_hook() {
    static std::function<void()> hook;
    return hook;
}

void run_page_rows_hook() {
    if (auto& hook = page_rows_hook()) hook();
}

// Takes the directories whose streams failed out of the page, logging each; a busy one ends the
// attempt.  Answers the running total of the others.
std::int64_t settle(std::vector<DirectoryStream>& streams, const std::vector<MergeDirectory>& directories,
                    std::vector<bool>& excluded, Attempt& attempt) {
    std::int64_t total = 0;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (excluded[i]) continue;
        if (streams[i].error) {
            log_failure(directories[i].id, *streams[i].error);
            if (streams[i].busy && !attempt.fatal)
                attempt.fatal = directory_busy(directories[i].id, streams[i].error->message);
            excluded[i] = true;  // not asked again if the page has to be cut anew
            attempt.failed.emplace_back(i, *streams[i].error);
            continue;
        }
        total = saturating_add(total, streams[i].total);
    }
    return total;
}

// Whether the filter's counts and orders may be kept: not under a timeframe, whose bound moves on
// with the clock.
bool may_keep(const ImageListFilter& filter) { return !filter.timeframe; }

// The rows a directory reads first: half as many again as it gives to the window when the window
// takes from every directory in proportion to its count, and a few more, so that most directories
// never need a second batch; one that does (its rows come first in the order) reads on in batches
// of a growing size up to the window (`refill`). The rows read beyond the page are the dearest
// part of a first page.
std::int64_t first_batch(std::int64_t window, std::int64_t total, std::int64_t all) {
    if (all <= 0) return 0;
    const auto expected =
        static_cast<std::int64_t>(std::min<__int128>((static_cast<__int128>(window) * total + all - 1) / all, window));
    return saturating_add(saturating_add(expected, expected / 2), 8);
}

// One attempt at the page over the directories not excluded.
Attempt attempt_page(const std::vector<MergeLibrary>& libraries, const std::vector<MergeDirectory>& directories,
                     std::vector<bool>& excluded, const ImageListFilter& filter, const Page& page, ImagePage& out) {
    Attempt attempt;
    const SortKind kind = sort_kind(filter.sort);
    const std::int64_t window = saturating_add(page.offset, page.limit);
    std::vector<DirectoryStream> streams(directories.size());
    out.items.clear();
    out.total = 0;

    // 1. Count every directory, so that a page past the end is answered from the counts alone.
    const bool keep = may_keep(filter);
    run_each(directories.size(), [&](std::size_t i) {
        if (!excluded[i])
            count_stream(streams[i], directories[i], libraries[directories[i].library], filter, window, keep);
    });
    out.total = settle(streams, directories, excluded, attempt);
    if (attempt.fatal || !attempt.failed.empty()) return attempt;
    if (page.offset >= out.total) return attempt;

    // 2. Under a stored order, each directory's kept order when every directory has one to give;
    // else each directory's first rows, merged into the page.
    const bool cut = kind != SortKind::Random && rows_to_keep(window) &&
                     std::all_of(streams.begin(), streams.end(),
                                 [](const DirectoryStream& s) { return s.kept || !s.conditions || s.error; });
    const std::int64_t all = out.total;
    std::vector<std::size_t> reading;
    for (std::size_t i = 0; i < directories.size(); ++i)
        if (!excluded[i] && !(cut && streams[i].order)) reading.push_back(i);
    run_each(reading.size(), [&](std::size_t k) {
        const std::size_t i = reading[k];
        if (cut)
            find_kept_order(streams[i], directories[i], filter, window, kind);
        else
            open_stream(streams[i], directories[i], filter, window, first_batch(window, streams[i].total, all), kind);
    });
    out.total = settle(streams, directories, excluded, attempt);
    if (attempt.fatal || !attempt.failed.empty()) return attempt;
    // A random page reads its rows as it draws them.
    std::vector<DirectoryShare> shares(directories.size());
    std::vector<PageEntry> entries =
        kind == SortKind::Random ? draw_random_page(streams, directories, excluded, page.offset, page.limit, shares)
        : cut                    ? cut_kept_page(streams, kind, page.offset, page.limit)
                                 : merge_page(streams, directories, kind, page.offset, page.limit);
    // A later batch may have failed during the merge.
    settle(streams, directories, excluded, attempt);
    if (attempt.fatal || !attempt.failed.empty()) return attempt;

    // 3. The page's rows, files and tag links, from each directory that holds some of them.
    run_page_rows_hook();
    if (kind != SortKind::Random)
        for (const auto& e : entries) shares[e.source].ids.push_back(e.id);
    std::vector<std::optional<ApiError>> share_errors(directories.size());
    std::vector<bool> share_busy(directories.size(), false);
    std::vector<std::size_t> filling;
    for (std::size_t i = 0; i < directories.size(); ++i)
        if (!shares[i].ids.empty() && !shares[i].filled) filling.push_back(i);
    run_each(filling.size(), [&](std::size_t k) {
        const std::size_t i = filling[k];
        auto borrowed = borrow_directory(directories[i].pool);
        if (!borrowed.connection) {
            share_errors[i] = std::move(borrowed.error);
            share_busy[i] = borrowed.busy;
            return;
        }
        share_errors[i] = fill_share(borrowed.connection->get(), shares[i], true);
    });

    // 4. Tag names, once per library, on a library.db connection taken now that no directory
    // connection is held.
    std::vector<TagDetails> details(libraries.size());
    for (std::size_t l = 0; l < libraries.size(); ++l) {
        std::vector<std::int64_t> tag_ids;
        std::unordered_set<std::int64_t> seen;
        for (std::size_t i = 0; i < directories.size(); ++i) {
            if (directories[i].library != l || share_errors[i]) continue;
            for (auto t : shares[i].links.distinct_tags)
                if (seen.insert(t).second) tag_ids.push_back(t);
        }
        if (tag_ids.empty()) continue;
        auto connection = borrow_library(*libraries[l].library);
        if (!connection) {
            attempt.fatal = std::move(connection.error());
            return attempt;
        }
        if (auto failure = load_tag_details(connection->get(), tag_ids, details[l])) {
            attempt.fatal = std::move(*failure);  // the library's own database: nothing to leave out
            return attempt;
        }
    }

    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (!share_errors[i]) continue;
        log_failure(directories[i].id, *share_errors[i]);
        if (share_busy[i] && !attempt.fatal)
            attempt.fatal = directory_busy(directories[i].id, share_errors[i]->message);
        excluded[i] = true;
        attempt.failed.emplace_back(i, *share_errors[i]);
    }
    if (attempt.fatal || !attempt.failed.empty()) return attempt;

    std::vector<PageTags> tags(directories.size());
    for (std::size_t i = 0; i < directories.size(); ++i)
        if (!shares[i].ids.empty()) tags[i] = assemble_page_tags(shares[i].links, details[directories[i].library]);
    for (auto& e : entries) {
        const auto& dir = directories[e.source];
        auto& share = shares[e.source];
        auto it = share.rows.find(e.id);
        if (it == share.rows.end()) continue;  // gone since it was counted (see below), or unreadable
        auto built = build_image_list_items(std::span(&it->second, 1), share.files, tags[e.source], dir.id,
                                            libraries[dir.library].uuid, dir.name);
        out.items.push_back(std::move(built.front()));
    }
    for (const auto& share : shares) attempt.short_of_gone = attempt.short_of_gone || share.gone > 0;
    return attempt;
}

// A directory whose reads failed: damaged when its database proves so (it is then set aside),
// else unreadable.
UnavailableDirectory unavailable_directory(const MergeLibrary& library, const MergeDirectory& dir,
                                           const ApiError& error) {
    const bool damaged =
        db::names_database_damage(error.message) && library.library->directory_dbs.check_damage(dir.id);
    return {library.uuid, dir.id, damaged ? "damaged" : "unreadable"};
}

}  // namespace

ApiResult<ImagePage> collect_merged_page(const std::vector<MergeLibrary>& libraries,
                                         const std::vector<MergeDirectory>& directories, const ImageListFilter& filter,
                                         const Page& page) {
    std::vector<bool> excluded(directories.size(), false);
    std::vector<UnavailableDirectory> unavailable;
    ImagePage out;
    for (int top_ups = 0;;) {
        auto attempt = attempt_page(libraries, directories, excluded, filter, page, out);
        if (attempt.fatal) return std::unexpected(std::move(*attempt.fatal));
        for (const auto& [i, error] : attempt.failed)
            unavailable.push_back(unavailable_directory(libraries[directories[i].library], directories[i], error));
        // A row deleted under the page: the page is read again from the counts on.
        if (attempt.failed.empty() && attempt.short_of_gone && top_ups++ < kPageTopUps) continue;
        if (attempt.failed.empty()) break;
    }
    for (auto& u : unavailable) out.unavailable.push_back(std::move(u));
    return out;
}

ApiResult<ImagePage> query_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                            const db::Library& library, const ResolvedTags& tags,
                                            const std::optional<std::string>& directory_name,
                                            const ImageListFilter& filter, const Page& page,
                                            std::string_view library_uuid) {
    if (!filter.show_images && !filter.show_videos) return ImagePage{};
    auto conditions = directory_conditions(filter, tags, TagPlan::FromTags);
    if (!conditions) return ImagePage{};

    std::vector<ImageListRow> rows;
    std::int64_t total = 0;
    PageFiles files;
    TagLinks links;
    {
        auto borrowed = borrow_directory(directory_pool);
        if (!borrowed.connection) {
            if (borrowed.busy) return std::unexpected(directory_busy(directory_id, borrowed.error->message));
            return std::unexpected(std::move(*borrowed.error));
        }
        auto& c = borrowed.connection->get();
        TRY_DB(counted, run_count(c, *conditions));
        total = counted;
        // Past the end nothing is read: the database would step over every row to skip them.
        if (page.offset >= total) return ImagePage{{}, total, {}};
        if (rows_plan(tags, total, saturating_add(page.offset, page.limit)) == TagPlan::WalkOrder)
            conditions = directory_conditions(filter, tags, TagPlan::WalkOrder);
        TRY_DB(statement, c.prepare(page_sql(kDirectoryRowColumns, *conditions, order_by_clause(filter.sort))));
        const std::int64_t extra[] = {page.limit, page.offset};
        TRY_DB_OK(bind_list_params(statement, conditions->params, extra));
        TRY_DB(found_rows, collect_image_list_rows(statement));
        rows = std::move(found_rows);
        const auto ids = page_image_ids(rows);
        TRY(found_files, fetch_page_files(c, ids));
        files = std::move(found_files);
        if (!ids.empty()) {
            TRY(found_links, fetch_tag_links(c, ids));
            links = std::move(found_links);
        }
    }
    // The tag names, once the directory connection is back.
    TagDetails details;
    if (!links.pairs.empty()) {
        TRY(connection, borrow_library(library));
        if (auto failure = load_tag_details(connection.get(), links.distinct_tags, details))
            return std::unexpected(std::move(*failure));
    }
    return ImagePage{build_image_list_items(rows, files, assemble_page_tags(links, details), directory_id, library_uuid,
                                            directory_name),
                     total,
                     {}};
}

namespace {

// One attempt at a directory's page from its kept order; `gone` tells whether a row of it was
// deleted after the order was read.
ApiResult<ImagePage> kept_directory_page(const db::DbPool& directory_pool, std::int64_t directory_id,
                                         const db::Library& library, const ResolvedTags& tags,
                                         const std::optional<std::string>& directory_name,
                                         const ImageListFilter& filter, const Page& page, std::string_view library_uuid,
                                         bool& gone) {
    const SortKind kind = sort_kind(filter.sort);
    const std::int64_t window = saturating_add(page.offset, page.limit);
    auto in_sql = [&] {
        return query_directory_images(directory_pool, directory_id, library, tags, directory_name, filter, page,
                                      library_uuid);
    };
    if (!may_keep(filter) || kind == SortKind::Random || !rows_to_keep(window)) return in_sql();
    if (!filter.show_images && !filter.show_videos) return ImagePage{};
    const MergeDirectory dir{0, directory_id, directory_pool, directory_name, filter.show_images, filter.show_videos};
    const MergeLibrary merge_library{std::string(library_uuid), &library, tags};
    DirectoryStream stream;
    auto failure = [&]() -> ApiResult<ImagePage> {
        if (stream.busy) return std::unexpected(directory_busy(directory_id, stream.error->message));
        return std::unexpected(std::move(*stream.error));
    };
    count_stream(stream, dir, merge_library, filter, window, true);
    if (stream.error) return failure();
    if (!stream.conditions) return ImagePage{};
    if (!stream.kept) return in_sql();
    // Past the end nothing is read.
    if (page.offset >= stream.total) return ImagePage{{}, stream.total, {}};
    find_kept_order(stream, dir, filter, window, kind);
    if (stream.error) return failure();

    DirectoryShare share;
    if (stream.order) share.ids = ids_at_places(*stream.order, page.offset, window);
    if (share.ids.empty()) return ImagePage{{}, stream.total, {}};
    run_page_rows_hook();
    {
        auto borrowed = borrow_directory(directory_pool);
        if (!borrowed.connection) {
            if (borrowed.busy) return std::unexpected(directory_busy(directory_id, borrowed.error->message));
            return std::unexpected(std::move(*borrowed.error));
        }
        if (auto e = fill_share(borrowed.connection->get(), share, true)) return std::unexpected(std::move(*e));
    }
    // The tag names, once the directory connection is back.
    TagDetails details;
    if (!share.links.pairs.empty()) {
        TRY(connection, borrow_library(library));
        if (auto e = load_tag_details(connection.get(), share.links.distinct_tags, details))
            return std::unexpected(std::move(*e));
    }
    std::vector<ImageListRow> rows;
    rows.reserve(share.ids.size());
    for (auto id : share.ids)
        if (auto it = share.rows.find(id); it != share.rows.end()) rows.push_back(std::move(it->second));
    gone = share.gone > 0;
    return ImagePage{build_image_list_items(rows, share.files, assemble_page_tags(share.links, details), directory_id,
                                            library_uuid, directory_name),
                     stream.total,
                     {}};
}

}  // namespace

void set_page_rows_hook(std::function<void()> hook) { page_rows_hook() = std::move(hook); }

ApiResult<ImagePage> page_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                           const db::Library& library, const ResolvedTags& tags,
                                           const std::optional<std::string>& directory_name,
                                           const ImageListFilter& filter, const Page& page,
                                           std::string_view library_uuid) {
    // A row deleted under the page: the page is read again, as a merged page is.
    for (int top_ups = 0;; ++top_ups) {
        bool gone = false;
        auto answer = kept_directory_page(directory_pool, directory_id, library, tags, directory_name, filter, page,
                                          library_uuid, gone);
        if (!answer || !gone || top_ups >= kPageTopUps) return answer;
    }
}

ApiResult<ImagePage> query_library_images(db::Connection& c, const ImageListFilter& filter, const Page& page,
                                          const std::unordered_set<std::int64_t>* visible) {
    auto conditions = library_conditions(filter, visible);
    if (!conditions) return ImagePage{};
    TRY_DB(total, run_count(c, *conditions));
    if (page.offset >= total) return ImagePage{{}, total, {}};
    TRY_DB(statement, c.prepare(page_sql(kLibraryRowColumns, *conditions, library_order_by_clause(filter.sort))));
    const std::int64_t extra[] = {page.limit, page.offset};
    TRY_DB_OK(bind_list_params(statement, conditions->params, extra));

    std::vector<LegacyImageListRow> rows;
    std::vector<std::int64_t> ids;
    for (;;) {
        TRY_DB(more, statement.step());
        if (!more) break;
        if (auto row = read_legacy_image_list_row(statement)) {
            ids.push_back(row->row.id);
            rows.push_back(std::move(*row));
        }
    }
    if (rows.empty()) return ImagePage{{}, total, {}};

    LegacyFiles files;
    auto read_files = for_each_chunk(
        c, ids,
        "SELECT image_id, original_path, file_status, watch_directory_id FROM image_files WHERE image_id IN ({})",
        [&](const db::Statement& s) {
            auto t = [&](int i) { return s.column_type(i); };
            if (t(0) != SQLITE_INTEGER || t(1) != SQLITE_TEXT || t(2) != SQLITE_TEXT) return;
            if (t(3) != SQLITE_INTEGER && t(3) != SQLITE_NULL) return;
            std::optional<std::int64_t> dir;
            if (t(3) == SQLITE_INTEGER) dir = s.column_int64(3);
            files.try_emplace(s.column_int64(0), LegacyFile{s.column_string(1), s.column_string(2), dir});
        });
    if (!read_files) return std::unexpected(read_files.error());
    TRY(tags, fetch_page_tags(c, c, ids));

    DirectoryNames names;
    std::vector<std::int64_t> dir_ids;
    {
        std::unordered_set<std::int64_t> seen;
        for (const auto& [id, f] : files)
            if (f.watch_directory_id && seen.insert(*f.watch_directory_id).second)
                dir_ids.push_back(*f.watch_directory_id);
    }
    auto read_names =
        for_each_chunk(c, dir_ids, "SELECT id, COALESCE(name, path) FROM watch_directories WHERE id IN ({})",
                       [&](const db::Statement& s) {
                           if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT) return;
                           names.emplace(s.column_int64(0), s.column_string(1));
                       });
    if (!read_names) return std::unexpected(read_names.error());
    return ImagePage{build_legacy_image_list_items(rows, files, names, tags), total, {}};
}

}  // namespace mirrowdale::services::image_search
