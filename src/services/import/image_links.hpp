#pragma once
// What the main database keeps of an image of a directory: its places in collections and its
// watch history, both named by library uuid, directory id and image id. When a changed file makes
// its image one with another image of the same directory, these go to that image.

#include <cstdint>
#include <string>

#include "db/connection.hpp"
#include "db/library.hpp"

namespace mirrowdale::services {

// Moves the collection places of image `from` to image `to` (a collection that holds both keeps
// one, and its count follows) and its watch history (kept when `to` has its own), in one
// transaction of `main`'s database. Blocking; takes one connection of `main` and holds no other.
db::Result<void> carry_image_links(const db::Library& main, const std::string& library_uuid, std::int64_t directory_id,
                                   std::int64_t from, std::int64_t to);

}  // namespace mirrowdale::services
