/*
 * Turns the rows of an image list query into the JSON items of a page. Rows are read and
 * type-checked first; their ids then drive chunked lookups of files and tag links in the directory
 * database and of tag names in the library database. The build functions join all of it by image
 * id without touching a database. An id that a lookup did not find has no entry in its map, and
 * the builders write null, "unknown" or an empty array instead. A failed query ends a lookup with
 * its error, whereas a row with unexpected column types is skipped.
 */
#include "services/image_search/items.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "db/reset_on_exit.hpp"
#include "services/image_search/sql.hpp"
#include "util/percent_encode.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::image_search {
using util::db_error;

namespace {

using nlohmann::json;

// Column readers with the rules of a typed row: NULL only where the field is optional, integers
// only where a number is read as an integer, and values that fit their field.
struct Reader {
    const db::Statement& s;
    // Once false it stays false: a failed read yields no value and reading goes on, so the caller
    // must check this after the last column, before using the row.
    bool ok = true;

    int type(int i) const { return s.column_type(i); }

    template <class T>
    std::optional<T> integer(int i) {
        // NULL leaves `ok` alone; whether it is allowed depends on the caller wrapping the read in
        // `required` or not.
        if (type(i) == SQLITE_NULL) return std::nullopt;
        if (type(i) != SQLITE_INTEGER) return fail<T>();
        const std::int64_t v = s.column_int64(i);
        // For a 32-bit field 3000000000 fails the row here; the cast alone would turn it into a
        // negative number.
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return fail<T>();
        return static_cast<T>(v);
    }
    std::optional<double> real(int i) {
        if (type(i) == SQLITE_NULL) return std::nullopt;
        // Integers are accepted too, since SQLite can hold a whole number such as 5 as an integer
        // in a column without REAL affinity.
        if (type(i) != SQLITE_INTEGER && type(i) != SQLITE_FLOAT) return fail<double>();
        return s.column_double(i);
    }
    std::optional<std::string> text(int i) {
        if (type(i) == SQLITE_NULL) return std::nullopt;
        if (type(i) != SQLITE_TEXT) return fail<std::string>();
        return s.column_string(i);
    }
    std::optional<bool> flag(int i) {
        auto v = integer<std::int64_t>(i);
        if (!v) return std::nullopt;
        return *v != 0;
    }
    template <class T>
    T required(std::optional<T> v) {
        // An empty T stands in for a missing value so that the remaining columns can still be
        // read; the row is already marked unusable.
        if (!v) ok = false;
        return v ? std::move(*v) : T{};
    }
    template <class T>
    std::optional<T> fail() {
        ok = false;
        return std::nullopt;
    }
};

// Positions are fixed: the SELECT must list these 22 columns in this order, and kRowKinds must
// follow any change here. The caller checks the column count before this call and `r.ok` after it.
ImageListRow read_common(Reader& r, bool legacy) {
    ImageListRow row;
    row.id = r.required(r.integer<std::int64_t>(0));
    row.filename = r.required(r.text(1));
    row.original_filename = r.text(2);
    row.file_hash = r.required(r.text(3));
    row.width = r.integer<std::int32_t>(4);
    row.height = r.integer<std::int32_t>(5);
    row.file_size = r.integer<std::int64_t>(6);
    row.duration = r.real(7);
    row.rating = r.text(8);
    row.is_favorite = r.flag(9);
    // The legacy form demands a rating and a favourite flag, while a directory row may have NULL
    // in either.
    if (legacy && (!row.rating || !row.is_favorite)) r.ok = false;
    row.prompt = r.text(10);
    row.negative_prompt = r.text(11);
    row.model_name = r.text(12);
    row.sampler = r.text(13);
    row.seed = r.text(14);
    row.steps = r.integer<std::int32_t>(15);
    row.cfg_scale = r.real(16);
    row.num_faces = r.integer<std::int32_t>(17);
    row.min_detected_age = r.integer<std::int32_t>(18);
    row.max_detected_age = r.integer<std::int32_t>(19);
    row.created_at = r.text(20);
    row.import_source = r.text(21);
    return row;
}

template <class T>
json optional_json(const std::optional<T>& v) {
    return v ? json(*v) : json(nullptr);
}

// JSON has no NaN or infinity, so such a number becomes null like a missing one.
json finite_json(const std::optional<double>& v) { return v && std::isfinite(*v) ? json(*v) : json(nullptr); }

// The keys an item of either form shares, from the row.
json common_item(const ImageListRow& row, const PageTags& tags) {
    json item = json::object();
    item["cfg_scale"] = finite_json(row.cfg_scale);
    item["created_at"] = optional_json(row.created_at);
    item["duration"] = finite_json(row.duration);
    item["file_hash"] = row.file_hash;
    item["file_size"] = optional_json(row.file_size);
    item["filename"] = row.filename;
    item["height"] = optional_json(row.height);
    item["id"] = row.id;
    item["import_source"] = optional_json(row.import_source);
    item["is_favorite"] = optional_json(row.is_favorite);
    item["max_age"] = optional_json(row.max_detected_age);
    item["min_age"] = optional_json(row.min_detected_age);
    item["model_name"] = optional_json(row.model_name);
    item["negative_prompt"] = optional_json(row.negative_prompt);
    item["num_faces"] = optional_json(row.num_faces);
    item["original_filename"] = optional_json(row.original_filename);
    item["prompt"] = optional_json(row.prompt);
    item["rating"] = optional_json(row.rating);
    item["sampler"] = optional_json(row.sampler);
    item["seed"] = optional_json(row.seed);
    item["steps"] = optional_json(row.steps);
    // `tags` has no entry for an image without known tags; the item still gets an array, so the
    // key has one type in every item.
    auto t = tags.find(row.id);
    item["tags"] = t != tags.end() ? t->second : json::array();
    item["width"] = optional_json(row.width);
    return item;
}

}  // namespace

// The statements are kept with the connection, one per length that `in_list_length` writes, and
// reset before the next chunk or the return, so that no read stays open on the connection.
util::ApiResult<void> for_each_chunk(db::Connection& c, std::span<const std::int64_t> ids,
                                     std::string_view sql_template,
                                     const std::function<void(const db::Statement&)>& each) {
    // If the chunk size were 500, 1200 ids would run as 500, 500 and 200; an empty list runs no
    // query.
    const std::size_t chunk = in_list_chunk(c);
    for (std::size_t begin = 0; begin < ids.size(); begin += chunk) {
        const std::size_t n = std::min(chunk, ids.size() - begin);
        // The template needs one {} for the placeholders, and a literal brace in it would have to
        // be doubled. The ids are bound rather than written into the text, which lets one cached
        // statement serve different ids.
        TRY_DB(kept, c.cached(fmt::format(fmt::runtime(sql_template), placeholder_list(in_list_length(n, chunk)))));
        db::Statement& s = *kept;
        // Destroyed at the end of each pass, also when a bind or step below returns early with an
        // error.
        const db::ResetOnExit done(s);
        for (std::size_t i = 0; i < n; ++i) TRY_DB_OK(s.bind(static_cast<int>(i + 1), ids[begin + i]));
        for (;;) {
            TRY_DB(row, s.step());
            if (!row) break;
            // `each` sees the current row and must copy what it keeps, as the next step moves the
            // statement on.
            each(s);
        }
    }
    return {};
}

db::Result<ImageListRow> read_image_list_row(const db::Statement& s) {
    Reader r{s};
    // SQLite leaves reads of a column past the end undefined, so the count is checked before the
    // first read.
    if (s.column_count() < 23) return std::unexpected(std::string("Invalid column index"));
    ImageListRow row = read_common(r, false);
    row.file_modified_at = r.text(22);
    if (!r.ok) return std::unexpected(std::string("Invalid column type"));
    return row;
}

db::Result<LegacyImageListRow> read_legacy_image_list_row(const db::Statement& s) {
    Reader r{s};
    // One column fewer than a directory row: `file_modified_at` is not read and stays empty.
    if (s.column_count() < 22) return std::unexpected(std::string("Invalid column index"));
    ImageListRow row = read_common(r, true);
    if (!r.ok) return std::unexpected(std::string("Invalid column type"));
    return LegacyImageListRow{std::move(row)};
}

namespace {

// Column kinds of a directory list row by position: 'I' 64-bit, 'i' 32-bit, 'j' 64-bit, 'r' real,
// 't' text; upper-case fields required, the others may be NULL.
constexpr std::string_view kRowKinds = "ITtTiijrtjtttttiriiittt";

}  // namespace

// Reaches the verdict of read_image_list_row without building a row or copying text; if the two
// drift apart, a row accepted here could be refused there.
bool image_list_row_readable(const db::Statement& s) {
    if (s.column_count() < 23) return false;
    auto type = [&](int i) { return s.column_type(i); };
    auto fits32 = [&](int i) {
        const auto v = s.column_int64(i);
        return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
    };
    const std::string_view kKinds = kRowKinds;
    for (int i = 0; i < 23; ++i) {
        const char k = kKinds[static_cast<std::size_t>(i)];
        const int t = type(i);
        const bool required = k == 'I' || k == 'T';
        // NULL is settled before the kind is looked at, so the switch below deals with values
        // alone.
        if (t == SQLITE_NULL) {
            if (required) return false;
            continue;
        }
        switch (k) {
            case 'I':
            case 'j':
                if (t != SQLITE_INTEGER) return false;
                break;
            case 'i':
                if (t != SQLITE_INTEGER || !fits32(i)) return false;
                break;
            case 'r':
                if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return false;
                break;
            default:
                if (t != SQLITE_TEXT) return false;
                break;
        }
    }
    return true;
}

db::Result<std::vector<ImageListRow>> collect_image_list_rows(db::Statement& s) {
    std::vector<ImageListRow> rows;
    for (;;) {
        TRY(more, s.step());
        if (!more) break;
        // An unreadable row is left out and reading goes on, so the result can be shorter than the
        // number of rows stepped; a failing step instead discards everything.
        if (auto row = read_image_list_row(s)) rows.push_back(std::move(*row));
    }
    return rows;
}

std::vector<std::int64_t> page_image_ids(std::span<const ImageListRow> rows) {
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

util::ApiResult<PageFiles> fetch_page_files(db::Connection& directory, std::span<const std::int64_t> ids) {
    PageFiles files;
    auto done = for_each_chunk(directory, ids,
                               "SELECT image_id, original_path, file_status FROM image_files WHERE image_id IN ({})",
                               [&](const db::Statement& s) {
                                   Reader r{s};
                                   auto id = r.integer<std::int64_t>(0);
                                   auto path = r.text(1);
                                   auto status = r.text(2);
                                   if (!r.ok || !id || !path || !status) return;
                                   // An image with several file rows keeps the first one read;
                                   // without an ORDER BY, SQLite chooses which that is.
                                   files.try_emplace(*id, PageFile{std::move(*path), std::move(*status)});
                               });
    if (!done) return std::unexpected(done.error());
    return files;
}

util::ApiResult<TagLinks> fetch_tag_links(db::Connection& directory, std::span<const std::int64_t> ids) {
    TagLinks links;
    std::unordered_set<std::int64_t> seen;
    auto done = for_each_chunk(directory, ids, "SELECT image_id, tag_id FROM image_tags WHERE image_id IN ({})",
                               [&](const db::Statement& s) {
                                   Reader r{s};
                                   auto image = r.integer<std::int64_t>(0);
                                   auto tag = r.integer<std::int64_t>(1);
                                   if (!r.ok || !image || !tag) return;
                                   links.pairs.emplace_back(*image, *tag);
                                   // Links (1,7) and (2,7) stay two pairs but give one distinct
                                   // tag, so the library is asked for tag 7 once.
                                   if (seen.insert(*tag).second) links.distinct_tags.push_back(*tag);
                               });
    if (!done) return std::unexpected(done.error());
    return links;
}

// Works on the distinct ids gathered by fetch_tag_links. The links come from the directory
// connection and the names from the library's, so assemble_page_tags joins the two in memory.
util::ApiResult<TagDetails> fetch_tag_details(db::Connection& library, std::span<const std::int64_t> tag_ids) {
    TagDetails details;
    auto done = for_each_chunk(library, tag_ids, "SELECT id, name, category FROM tags WHERE id IN ({})",
                               [&](const db::Statement& s) {
                                   Reader r{s};
                                   auto id = r.integer<std::int64_t>(0);
                                   auto name = r.text(1);
                                   auto category = r.text(2);
                                   if (!r.ok || !id || !name || !category) return;
                                   details.try_emplace(*id, TagDetail{std::move(*name), std::move(*category)});
                               });
    if (!done) return std::unexpected(done.error());
    return details;
}

PageTags assemble_page_tags(const TagLinks& links, const TagDetails& details) {
    PageTags tags;
    for (const auto& [image, tag] : links.pairs) {
        auto d = details.find(tag);
        // A link whose tag has no details is dropped. This test comes before the try_emplace, so
        // an image with no known tag gets no entry at all.
        if (d == details.end()) continue;
        auto [it, fresh] = tags.try_emplace(image, json::array());
        it->second.push_back(json{{"category", d->second.category}, {"name", d->second.name}});
    }
    return tags;
}

// Needs both connections for the whole call. A caller that may hold just one at a time can run the
// three steps itself, as none of them uses more than one.
util::ApiResult<PageTags> fetch_page_tags(db::Connection& directory, db::Connection& library,
                                          std::span<const std::int64_t> ids) {
    if (ids.empty()) return PageTags{};
    TRY(links, fetch_tag_links(directory, ids));
    if (links.pairs.empty()) return PageTags{};
    TRY(details, fetch_tag_details(library, links.distinct_tags));
    return assemble_page_tags(links, details);
}

std::vector<json> build_image_list_items(std::span<const ImageListRow> rows, const PageFiles& files,
                                         const PageTags& tags, std::int64_t directory_id, std::string_view library_uuid,
                                         const std::optional<std::string>& directory_name) {
    // The encoded form goes into the URLs, where a character such as & would end the parameter;
    // the `library_id` key carries the plain id.
    const std::string encoded = util::percent_encode(library_uuid);
    std::vector<json> items;
    items.reserve(rows.size());
    for (const auto& row : rows) {
        json item = common_item(row, tags);
        auto f = files.find(row.id);
        item["file_path"] = f != files.end() ? json(f->second.original_path) : json(nullptr);
        // A null path and the status "unknown" go together: both mean that the image has no entry
        // in `files`.
        item["file_status"] = f != files.end() ? f->second.file_status : std::string("unknown");
        item["directory_id"] = directory_id;
        item["directory_name"] = optional_json(directory_name);
        item["file_modified_at"] = optional_json(row.file_modified_at);
        item["library_id"] = std::string(library_uuid);
        item["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail?directory_id={}&library_id={}&file_hash={}",
                                            row.id, directory_id, encoded, row.file_hash);
        item["url"] = fmt::format("/api/images/{}/file?directory_id={}&library_id={}&file_hash={}", row.id,
                                  directory_id, encoded, row.file_hash);
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<json> build_legacy_image_list_items(std::span<const LegacyImageListRow> rows, const LegacyFiles& files,
                                                const DirectoryNames& names, const PageTags& tags) {
    std::vector<json> items;
    items.reserve(rows.size());
    for (const auto& legacy : rows) {
        const auto& row = legacy.row;
        json item = common_item(row, tags);
        auto f = files.find(row.id);
        item["file_path"] = f != files.end() ? json(f->second.original_path) : json(nullptr);
        item["file_status"] = f != files.end() ? f->second.file_status : std::string("unknown");
        item["directory_id"] = nullptr;
        json name = nullptr;
        // The name takes two lookups, image to file and file to watched directory; a miss in
        // either leaves null.
        if (f != files.end() && f->second.watch_directory_id) {
            if (auto n = names.find(*f->second.watch_directory_id); n != names.end()) name = n->second;
        }
        item["directory_name"] = std::move(name);
        item["thumbnail_url"] = fmt::format("/api/images/{}/thumbnail", row.id);
        item["url"] = fmt::format("/api/images/{}/file", row.id);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace mirrowdale::services::image_search
