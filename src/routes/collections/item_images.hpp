#pragma once
// Turning a collection item into the image it names.
//
// An item added with its directory (and library) names exactly that image: it is looked for there
// and nowhere else. Items kept from before directories were stored carry only an image id; for
// them the primary library's directory databases are searched, and the item is the image only when
// exactly one directory holds the id and the client may see it. Only databases that exist are
// read: nothing here creates one. Blocking.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "db/collections.hpp"
#include "db/library.hpp"
#include "server/api_error.hpp"
#include "state/app_state.hpp"
#include "state/visibility.hpp"
#include "util/json.hpp"

namespace mirrowdale::routes::collections {

using ItemLocator = db::CollectionItem;

// Which directories one client may see, asked once per library and remembered for the request.
class ClientDirectories {
public:
    ClientDirectories(state::AppState state, std::optional<boost::asio::ip::tcp::endpoint> peer)
        : state_(std::move(state)), peer_(std::move(peer)) {}
    util::ApiResult<const state::DirectoryVisibility*> of(const db::Library& library);
    // The host machine with family mode unlocked: no directory is hidden from it.
    bool sees_all() const;

private:
    state::AppState state_;
    std::optional<boost::asio::ip::tcp::endpoint> peer_;
    std::map<std::string, state::DirectoryVisibility> known_;
};

// The library an item belongs to, or none when it is not open.
db::LibraryRef item_library(const state::AppState& state, const ItemLocator& item);

// The image's entry of a collection page: the resolved form with its addresses, or `{"id": n}`.
util::json resolve_item(const state::AppState& state, ClientDirectories& directories, const ItemLocator& item);

// For a client from whom directories may be hidden: the entries of the items that resolve to an
// image it may see, in their order.  Any other item is left out, and so not counted, rather than
// shown as a stub: a stub would tell the client something of a hidden directory was added.
std::vector<util::json> visible_entries(const state::AppState& state, ClientDirectories& directories,
                                        const std::vector<ItemLocator>& items);

// The directories of the primary library the client may see that hold an image of this id.
std::vector<std::int64_t> directories_holding(const state::AppState& state, ClientDirectories& directories,
                                              std::int64_t image_id);

// The thumbnail address of a collection's cover, from the item that holds the cover image:
// with the item's directory and library when they are known, otherwise the bare address.
std::string cover_thumbnail_url(const state::AppState& state, const ItemLocator& cover);

}  // namespace mirrowdale::routes::collections
