#pragma once
// What the tag routes share: the normal form of a tag name, the category words, and which tags a
// client may learn of.
//
// Tags live once in `library.db`; the images that carry them live in the directory databases.
// A client that is not the host machine with family mode unlocked sees only the tags carried by
// images it could find: images of its visible directories, and while family mode is locked only
// those rated "pg" or "pg13". Such a request is restricted by a map from tag id to the number of
// those images. Everything here blocks: call it on the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/library.hpp"
#include "server/api_error.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"

namespace mirrowdale::routes::tags {

using VisibleTagCounts = std::unordered_map<std::int64_t, std::int64_t>;

// Lower-cased (full Unicode), each space made an underscore; nothing else changes.
std::string normalize_tag_name(std::string_view text);

// One of "general", "character", "copyright", "artist", "meta", exactly.
bool is_tag_category(std::string_view word);

// Per tag id, the distinct images of the visible directories that carry it and have one of the
// counted ratings (all five, or "pg" and "pg13" while family mode is locked). Only directories
// whose database file exists are read: an id is never given a new, empty database. A directory
// whose database cannot be read is passed over.
VisibleTagCounts visible_tag_counts(const db::Library& library, const state::DirectoryVisibility& visible,
                                    bool family_locked);

// Nothing for the host machine with family mode unlocked; otherwise the counts that restrict
// the request. `library_connection` is a borrowed connection of the library's `library.db`.
util::ApiResult<std::optional<VisibleTagCounts>> tag_restriction(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    const db::Library& library, db::Connection& library_connection);

// The counted ratings as SQL text: "'pg','pg13'" while family mode is locked, all five otherwise.
std::string_view counted_ratings(bool family_locked);

// The visible directories that have a database file, in no fixed order; every database file of
// the library without restriction.
std::vector<std::int64_t> visible_directories_with_database(const db::Library& library,
                                                            const state::DirectoryVisibility& visible);

// The number of counted images of one tag over the visible directories.
std::int64_t visible_count_of_tag(const db::Library& library, const state::DirectoryVisibility& visible,
                                  bool family_locked, std::int64_t tag_id);

// Nothing for the host machine with family mode unlocked; otherwise the directories that restrict
// the request ("Failed to query visible directories: {}" when they cannot be read).
util::ApiResult<std::optional<state::DirectoryVisibility>> restricting_directories(
    const state::AppState& state, const std::optional<boost::asio::ip::tcp::endpoint>& peer,
    db::Connection& library_connection);

// Whether a tag has at least one counted image in a visible directory, one tag at a time: what
// completion needs, which offers a few tags and must not count every tag of every directory to
// do so. Holds one connection of each visible directory database for its life.
class TagSeenCheck {
public:
    TagSeenCheck(const db::Library& library, const state::DirectoryVisibility& visible, bool family_locked);
    bool seen(std::int64_t tag_id);
    bool any_directory() const { return !connections_.empty(); }

private:
    std::string_view ratings_;
    std::vector<db::PooledConnection> connections_;
};

// The map's keys, in the map's order.
std::vector<std::int64_t> tag_ids(const VisibleTagCounts& counts);

}  // namespace mirrowdale::routes::tags
