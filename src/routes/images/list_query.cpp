#include "routes/images/list_query.hpp"

#include <algorithm>
#include <cmath>
#include <latch>
#include <limits>
#include <numeric>
#include <queue>
#include <thread>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "db/content_memo.hpp"
#include "db/reset_on_exit.hpp"
#include "routes/images/list_items.hpp"
#include "routes/images/ordering.hpp"
#include "util/log.hpp"

namespace mirrowdale::routes::images {
namespace {

using nlohmann::json;
using server::ApiError;
using server::ApiResult;

ApiError pool_error(const std::string& message) {
    return ApiError::internal(fmt::format("Connection pool error: {}", message));
}

// Directory databases are independent files, so the directories of one listing are read side by
// side on a pool of their own; the request's thread waits for them and keeps their order.
boost::asio::thread_pool& fan_out_pool() {
    static boost::asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
    return pool;
}

template <class F>
void run_each(std::size_t n, F&& f) {
    if (n == 0) return;
    if (n == 1) {
        f(std::size_t{0});
        return;
    }
    std::latch done(static_cast<std::ptrdiff_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        boost::asio::post(fan_out_pool(), [&, i] {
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
        std::visit([&](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                fmt::format_to(std::back_inserter(key), "\x1fs{}:{}", v.size(), v);
            else
                fmt::format_to(std::back_inserter(key), "\x1fi{}", static_cast<std::int64_t>(v));
        }, p);
    }
    return key;
}

// Statements of the same filter shape recur with every page and every client, so the count and the
// page statements stay prepared with the directory's connection.  The count itself is the dearest
// part of a first page (it reads every matching row), and it is asked again with every page: it is
// kept with the connection and answered again for as long as the database's content is what it was
// counted on.  Any commit to the file (an import, a deletion, a discard, a rating or favourite, a
// file found missing), by any connection, changes the data version and so forces a new count.
db::Result<std::int64_t> run_count(db::Connection& c, const SqlConditions& conditions) {
    const std::string sql = count_sql(conditions);
    auto version = db::data_version(c);
    if (!version) return std::unexpected(version.error());
    db::ContentMemo* memo = db::ContentMemo::of(c);
    std::string key = memo ? count_memo_key(sql, conditions.params) : std::string();
    if (memo)
        if (auto kept = memo->find(key, *version)) return *kept;

    auto cached = c.cached(sql);
    if (!cached) return std::unexpected(cached.error());
    auto& s = **cached;
    const db::ResetOnExit done(s);  // ends its read now, not when the connection next prepares it
    if (auto r = bind_all(s, conditions.params); !r) return std::unexpected(r.error());
    auto row = s.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    const std::int64_t total = s.column_int64(0);
    // Kept only when the count read the very content that the version names: a commit that came
    // in between has moved the version on.
    if (memo && db::last_data_version(c) == *version) memo->remember(std::move(key), *version, total);
    return total;
}

std::optional<std::string_view> text_column(const db::Statement& s, int i) {
    if (sqlite3_column_type(s.handle(), i) != SQLITE_TEXT) return std::nullopt;
    return s.column_text(i);
}

// What a merged listing reads of each row before the page is chosen: the id, whether the whole row
// reads, and the fields the orders use. The page's rows themselves are read once it is cut.
std::string key_columns() {
    return fmt::format("i.id, {}, i.file_modified_at, i.created_at, i.original_filename, i.import_source, i.width, "
                       "i.height, i.file_size, i.duration",
                       image_list_row_readable_sql());
}

// The order fields of the current row of a statement over `key_columns`.
SortKey row_sort_key(SortKind kind, const db::Statement& s) {
    auto number = [&](int i) { return sqlite3_column_type(s.handle(), i) == SQLITE_NULL ? 0 : s.column_int64(i); };
    SortFields f;
    f.id = s.column_int64(0);
    switch (kind) {
        case SortKind::Newest:
        case SortKind::Oldest:
            f.file_modified_at = text_column(s, 2);
            f.created_at = text_column(s, 3);
            break;
        case SortKind::FilenameAsc:
        case SortKind::FilenameDesc: f.original_filename = text_column(s, 4); break;
        case SortKind::FolderAsc:
        case SortKind::FolderDesc: f.import_source = text_column(s, 5); break;
        case SortKind::ResolutionLow:
        case SortKind::ResolutionHigh:
            f.width = number(6);
            f.height = number(7);
            break;
        case SortKind::FilesizeSmallest:
        case SortKind::FilesizeLargest: f.file_size = number(8); break;
        case SortKind::DurationShortest:
        case SortKind::DurationLongest:
            // A duration that is not finite is written as null, and null counts as missing.
            if (sqlite3_column_type(s.handle(), 9) != SQLITE_NULL && std::isfinite(s.column_double(9)))
                f.duration = s.column_double(9);
            break;
        case SortKind::Random: break;
    }
    return sort_key_of(kind, f);
}

struct Candidate {
    SortKey key;
    std::int64_t id = 0;
};

// One directory's contribution: its count and its rows in the merged order, read in batches of
// its page statement (LIMIT and OFFSET within its first `window` rows).  No connection is held
// between batches: a request never waits for one directory's connection while it holds another.
struct DirectoryStream {
    std::optional<ApiError> error;
    std::int64_t total = 0;
    std::optional<SqlConditions> conditions;
    std::string sql;
    std::int64_t fetched = 0;  // rows of the statement read so far, readable or not
    bool exhausted = true;
    std::vector<Candidate> rows;
    std::size_t next = 0;
    bool has_head = false;
    Candidate head;

    void fail(ApiError e) {
        error = std::move(e);
        rows.clear();
        has_head = false;
        exhausted = true;
        total = 0;
    }

    void advance() {
        has_head = next < rows.size();
        if (has_head) head = std::move(rows[next++]);
    }
};

// Reads up to `count` more rows of the stream's statement on `c`.
std::optional<ApiError> read_batch(db::Connection& c, DirectoryStream& stream, SortKind kind, std::int64_t count,
                                   std::int64_t window) {
    auto cached = c.cached(stream.sql);
    if (!cached) return db_error(cached.error());
    auto& statement = **cached;
    const std::int64_t extra[] = {count, stream.fetched};
    if (auto r = bind_all(statement, stream.conditions->params, extra); !r) return db_error(r.error());
    std::int64_t read = 0;
    for (;;) {
        auto more = statement.step();
        if (!more || !*more) break;
        ++read;
        if (statement.column_int64(1) == 0) continue;  // a row that does not read is left out
        stream.rows.push_back({kind == SortKind::Random ? SortKey{} : row_sort_key(kind, statement),
                               statement.column_int64(0)});
    }
    statement.reset();
    stream.fetched += read;
    stream.exhausted = read < count || stream.fetched >= window;
    return std::nullopt;
}

void open_stream(DirectoryStream& stream, const MergeDirectory& dir, const MergeLibrary& library,
                 const ImageListFilter& base, std::int64_t window, std::int64_t first_batch, SortKind kind) {
    ImageListFilter filter = base;
    filter.show_images = dir.show_images;
    filter.show_videos = dir.show_videos;
    stream.conditions = directory_conditions(filter, library.tags);
    if (!stream.conditions) return;  // nothing can match: an empty answer, no query
    auto connection = dir.pool.get();
    if (!connection) return stream.fail(pool_error(connection.error()));
    auto& c = connection->get();

    auto total = run_count(c, *stream.conditions);
    if (!total) return stream.fail(db_error(total.error()));
    stream.total = *total;
    if (*total == 0 || window == 0) return;
    stream.sql = page_sql(key_columns(), *stream.conditions, order_by_clause(base.sort));
    if (kind == SortKind::Random) {
        // The merge shuffles every row it gathers, so only which rows a directory gives counts, not
        // their order: the database draws the ids alone (from an index, without the rows) and the
        // rows' fields are read for those ids only.
        stream.sql = fmt::format("SELECT {} FROM images i WHERE i.id IN ({})", key_columns(),
                                 page_sql("i.id", *stream.conditions, order_by_clause(base.sort)));
    }
    // Orders the database cannot give exactly are read whole (up to the window) and sorted here.
    const std::int64_t batch = database_order_is_exact(kind) ? std::min(window, first_batch) : window;
    if (auto e = read_batch(c, stream, kind, batch, window)) return stream.fail(std::move(*e));
    if (kind == SortKind::Random) return;
    if (!database_order_is_exact(kind)) {
        // A stable sort of each directory's rows, merged with ties going to the earlier
        // directory, is the stable sort of all rows in their gathered order.
        std::stable_sort(stream.rows.begin(), stream.rows.end(),
                         [&](const Candidate& a, const Candidate& b) { return sort_key_less(kind, a.key, b.key); });
    }
    stream.advance();
}

// The next batch of a stream whose rows ran out before the page was complete.
void refill(DirectoryStream& stream, const MergeDirectory& dir, SortKind kind, std::int64_t window) {
    stream.rows.clear();
    stream.next = 0;
    auto connection = dir.pool.get();
    if (!connection) return stream.fail(pool_error(connection.error()));
    const std::int64_t count = std::min(window - stream.fetched, std::max<std::int64_t>(256, stream.fetched));
    if (auto e = read_batch(connection->get(), stream, kind, count, window)) return stream.fail(std::move(*e));
}

struct PageEntry {
    std::size_t source = 0;
    std::int64_t id = 0;
};

// The entries of the page, in order, by a k-way merge of the streams.
std::vector<PageEntry> merge_page(std::vector<DirectoryStream>& streams, const std::vector<MergeDirectory>& directories,
                                  SortKind kind, std::int64_t offset, std::int64_t per_page) {
    std::vector<PageEntry> page;
    if (kind == SortKind::Random) {
        std::vector<std::pair<std::size_t, std::int64_t>> all;
        for (std::size_t s = 0; s < streams.size(); ++s)
            for (const auto& c : streams[s].rows) all.emplace_back(s, c.id);
        std::vector<std::uint32_t> order(all.size());
        std::iota(order.begin(), order.end(), 0u);
        shuffle_positions(order);
        for (std::int64_t p = offset; p < static_cast<std::int64_t>(order.size()) && p - offset < per_page; ++p) {
            const auto& [s, id] = all[order[static_cast<std::size_t>(p)]];
            page.push_back({s, id});
        }
        return page;
    }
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
        stream.advance();
        if (!stream.has_head && !stream.exhausted) {
            refill(stream, directories[s], kind, end);
            stream.advance();
        }
        if (stream.has_head) heap.push(s);
    }
    return page;
}

// Rows, files and tag links of one directory's share of the page.
struct DirectoryShare {
    std::vector<std::int64_t> ids;
    std::unordered_map<std::int64_t, ImageListRow> rows;
    PageFiles files;
    TagLinks links;
};

std::optional<ApiError> fill_share(db::Connection& c, DirectoryShare& share, bool need_rows) {
    if (need_rows) {
        const std::size_t chunk = in_list_chunk(c);
        for (std::size_t begin = 0; begin < share.ids.size(); begin += chunk) {
            const std::size_t n = std::min(chunk, share.ids.size() - begin);
            auto s = c.prepare(fmt::format("SELECT {} FROM images i WHERE i.id IN ({})", kDirectoryRowColumns, placeholder_list(n)));
            if (!s) return db_error(s.error());
            for (std::size_t i = 0; i < n; ++i)
                if (auto r = s->bind(static_cast<int>(i + 1), share.ids[begin + i]); !r) return db_error(r.error());
            for (auto& row : collect_image_list_rows(*s)) share.rows.emplace(row.id, std::move(row));
        }
    }
    auto files = fetch_page_files(c, share.ids);
    if (!files) return files.error();
    share.files = std::move(*files);
    auto links = fetch_tag_links(c, share.ids);
    if (!links) return links.error();
    share.links = std::move(*links);
    return std::nullopt;
}

// Kept out of line: g++ 12 misreads the inlined destruction of the moved-from result.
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

// One attempt at the page; answers the directories that failed after the page was cut, which the
// caller leaves out before trying again.
std::vector<std::size_t> attempt_page(const std::vector<MergeLibrary>& libraries,
                                      const std::vector<MergeDirectory>& directories,
                                      std::vector<bool>& excluded, const ImageListFilter& filter,
                                      std::int64_t offset, std::int64_t per_page, ImagePage& out) {
    const SortKind kind = sort_kind(filter.sort);
    const std::int64_t window = saturating_add(offset, per_page);
    std::vector<DirectoryStream> streams(directories.size());
    // Rows a directory gives to the page when all directories share it evenly, twice over: most
    // directories never need a second batch.
    const std::int64_t share = window / static_cast<std::int64_t>(std::max<std::size_t>(1, directories.size()));
    const std::int64_t first_batch = saturating_add(saturating_add(share, share), 64);
    run_each(directories.size(), [&](std::size_t i) {
        if (excluded[i]) return;
        open_stream(streams[i], directories[i], libraries[directories[i].library], filter, window, first_batch, kind);
    });
    out = {};
    for (std::size_t i = 0; i < streams.size(); ++i) {
        if (excluded[i]) continue;
        if (streams[i].error) {
            log_failure(directories[i].id, *streams[i].error);
            excluded[i] = true;  // not asked again if the page has to be cut anew
        }
        out.total += streams[i].total;
    }

    std::vector<PageEntry> page = merge_page(streams, directories, kind, offset, per_page);
    std::vector<bool> failed_late(directories.size(), false);
    for (std::size_t i = 0; i < streams.size(); ++i) failed_late[i] = !excluded[i] && streams[i].error.has_value();

    std::vector<DirectoryShare> shares(directories.size());
    for (const auto& e : page) shares[e.source].ids.push_back(e.id);
    std::vector<std::optional<ApiError>> share_errors(directories.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (failed_late[i]) share_errors[i] = streams[i].error;  // a later batch failed during the merge
    run_each(directories.size(), [&](std::size_t i) {
        if (shares[i].ids.empty() || share_errors[i]) return;
        auto connection = directories[i].pool.get();
        if (!connection) {
            share_errors[i] = pool_error(connection.error());
            return;
        }
        share_errors[i] = fill_share(connection->get(), shares[i], true);
    });

    // Tag names, once per library, on the connection its caller holds.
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
        auto failure = load_tag_details(*libraries[l].connection, tag_ids, details[l]);
        if (!failure) continue;
        for (std::size_t i = 0; i < directories.size(); ++i)
            if (directories[i].library == l && !shares[i].links.pairs.empty() && !share_errors[i]) share_errors[i] = failure;
    }

    std::vector<std::size_t> failed;
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (!share_errors[i]) continue;
        log_failure(directories[i].id, *share_errors[i]);
        failed.push_back(i);
    }
    if (!failed.empty()) return failed;

    std::vector<PageTags> tags(directories.size());
    for (std::size_t i = 0; i < directories.size(); ++i)
        if (!shares[i].ids.empty()) tags[i] = assemble_page_tags(shares[i].links, details[directories[i].library]);
    for (auto& e : page) {
        const auto& dir = directories[e.source];
        auto& share = shares[e.source];
        auto it = share.rows.find(e.id);
        if (it == share.rows.end()) continue;  // gone since it was counted, or unreadable
        auto built = build_image_list_items(std::span(&it->second, 1), share.files, tags[e.source], dir.id,
                                            libraries[dir.library].uuid, dir.name);
        out.items.push_back(std::move(built.front()));
    }
    return {};
}

}  // namespace

ImagePage collect_merged_page(const std::vector<MergeLibrary>& libraries, const std::vector<MergeDirectory>& directories,
                              const ImageListFilter& filter, std::int64_t offset, std::int64_t per_page) {
    std::vector<bool> excluded(directories.size(), false);
    ImagePage page;
    for (;;) {
        auto failed = attempt_page(libraries, directories, excluded, filter, offset, per_page, page);
        if (failed.empty()) return page;
        for (auto i : failed) excluded[i] = true;
    }
}

ApiResult<ImagePage> query_directory_images(const db::DbPool& directory_pool, std::int64_t directory_id,
                                            db::Connection& library, const std::optional<std::string>& directory_name,
                                            const ImageListFilter& filter, std::string_view library_uuid) {
    auto connection = directory_pool.get();
    if (!connection) return std::unexpected(pool_error(connection.error()));
    auto& c = connection->get();
    if (!filter.show_images && !filter.show_videos) return ImagePage{};
    auto tags = resolve_filter_tags(library, filter);
    if (!tags) return std::unexpected(db_error(tags.error()));
    auto conditions = directory_conditions(filter, *tags);
    if (!conditions) return ImagePage{};

    auto total = run_count(c, *conditions);
    if (!total) return std::unexpected(db_error(total.error()));
    auto statement = c.prepare(page_sql(kDirectoryRowColumns, *conditions, order_by_clause(filter.sort)));
    if (!statement) return std::unexpected(db_error(statement.error()));
    const std::int64_t extra[] = {filter.limit, filter.offset};
    if (auto r = bind_all(*statement, conditions->params, extra); !r) return std::unexpected(db_error(r.error()));
    auto rows = collect_image_list_rows(*statement);
    const auto ids = page_image_ids(rows);
    auto files = fetch_page_files(c, ids);
    if (!files) return std::unexpected(files.error());
    auto page_tags = fetch_page_tags(c, library, ids);
    if (!page_tags) return std::unexpected(page_tags.error());
    return ImagePage{build_image_list_items(rows, *files, *page_tags, directory_id, library_uuid, directory_name), *total};
}

ApiResult<ImagePage> query_library_images(db::Connection& c, const ImageListFilter& filter,
                                          const std::unordered_set<std::int64_t>* visible) {
    auto conditions = library_conditions(filter, visible);
    if (!conditions) return ImagePage{};
    auto total = run_count(c, *conditions);
    if (!total) return std::unexpected(db_error(total.error()));
    auto statement = c.prepare(page_sql(kLibraryRowColumns, *conditions, library_order_by_clause(filter.sort)));
    if (!statement) return std::unexpected(db_error(statement.error()));
    const std::int64_t extra[] = {filter.limit, filter.offset};
    if (auto r = bind_all(*statement, conditions->params, extra); !r) return std::unexpected(db_error(r.error()));

    std::vector<LegacyImageListRow> rows;
    std::vector<std::int64_t> ids;
    for (;;) {
        auto more = statement->step();
        if (!more || !*more) break;
        if (auto row = read_legacy_image_list_row(*statement)) {
            ids.push_back(row->row.id);
            rows.push_back(std::move(*row));
        }
    }
    if (rows.empty()) return ImagePage{{}, *total};

    LegacyFiles files;
    {
        const std::size_t chunk = in_list_chunk(c);
        for (std::size_t begin = 0; begin < ids.size(); begin += chunk) {
            const std::size_t n = std::min(chunk, ids.size() - begin);
            auto s = c.prepare(fmt::format(
                "SELECT image_id, original_path, file_status, watch_directory_id FROM image_files WHERE image_id IN ({})",
                placeholder_list(n)));
            if (!s) return std::unexpected(db_error(s.error()));
            for (std::size_t i = 0; i < n; ++i)
                if (auto r = s->bind(static_cast<int>(i + 1), ids[begin + i]); !r) return std::unexpected(db_error(r.error()));
            for (;;) {
                auto more = s->step();
                if (!more || !*more) break;
                auto t = [&](int i) { return sqlite3_column_type(s->handle(), i); };
                if (t(0) != SQLITE_INTEGER || t(1) != SQLITE_TEXT || t(2) != SQLITE_TEXT) continue;
                if (t(3) != SQLITE_INTEGER && t(3) != SQLITE_NULL) continue;
                std::optional<std::int64_t> dir;
                if (t(3) == SQLITE_INTEGER) dir = s->column_int64(3);
                files.try_emplace(s->column_int64(0), LegacyFile{s->column_string(1), s->column_string(2), dir});
            }
        }
    }
    auto tags = fetch_page_tags(c, c, ids);
    if (!tags) return std::unexpected(tags.error());

    DirectoryNames names;
    std::vector<std::int64_t> dir_ids;
    {
        std::unordered_set<std::int64_t> seen;
        for (const auto& [id, f] : files)
            if (f.watch_directory_id && seen.insert(*f.watch_directory_id).second) dir_ids.push_back(*f.watch_directory_id);
    }
    if (!dir_ids.empty()) {
        const std::size_t chunk = in_list_chunk(c);
        for (std::size_t begin = 0; begin < dir_ids.size(); begin += chunk) {
            const std::size_t n = std::min(chunk, dir_ids.size() - begin);
            auto s = c.prepare(fmt::format("SELECT id, COALESCE(name, path) FROM watch_directories WHERE id IN ({})",
                                           placeholder_list(n)));
            if (!s) return std::unexpected(db_error(s.error()));
            for (std::size_t i = 0; i < n; ++i)
                if (auto r = s->bind(static_cast<int>(i + 1), dir_ids[begin + i]); !r) return std::unexpected(db_error(r.error()));
            for (;;) {
                auto more = s->step();
                if (!more || !*more) break;
                if (sqlite3_column_type(s->handle(), 0) != SQLITE_INTEGER || sqlite3_column_type(s->handle(), 1) != SQLITE_TEXT) continue;
                names.emplace(s->column_int64(0), s->column_string(1));
            }
        }
    }
    return ImagePage{build_legacy_image_list_items(rows, files, names, *tags), *total};
}

}  // namespace mirrowdale::routes::images
