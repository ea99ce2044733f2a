#pragma once
// Carrying an image from one directory database of a library into another, after its files have
// moved into that directory's folder, with everything that names it.
//
// Image ids are counted per directory database, so the image gets a new id in the target (or
// joins the target's image of the same content). What names an image by its directory and id
// follows it: collection items and covers, watch history, waiting tasks, and the directories'
// image and favourite counts. The transaction runs on a
// connection of `library.db` with both directory databases attached, so their write locks are
// always taken in one order (`library.db`, then directory databases by ascending id) and two
// carries that cross can only wait for each other, never hold each other up. On any failure
// nothing of the carry is left (see below for a process that ends in it).

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "db/library.hpp"

namespace mirrowdale::services::editing {

struct ImageCarry {
    std::int64_t from_directory = 0;
    std::int64_t image_id = 0;
    std::int64_t to_directory = 0;
    // The image's files that moved: (recorded path, new path).
    std::vector<std::pair<std::string, std::string>> moved;
};

struct CarriedImage {
    std::int64_t image_id = 0;  // its id in the target directory's database
    bool joined = false;        // an image of the same content was there already and took it in
};

// Blocking. Errors: the opening error of a directory database, "Connection pool error: {}",
// "Database error: {}".
//
// The carry commits in two steps, as a transaction over several WAL files is atomic in each file
// only: first the image's rows at its new place, then what names it and the removal of its old
// rows. A process that ends between them leaves the image in both databases, whole at its old
// place; `finish_carry` completes such a carry from the rows at the new place.
std::expected<CarriedImage, std::string> carry_image(const db::Library& library, const ImageCarry& carry);

// The second step of a carry whose first one landed (`carried_id`: the image at the new place).
// Blocking; the errors of `carry_image`.
std::expected<void, std::string> finish_carry(const db::Library& library, const ImageCarry& carry,
                                              std::int64_t carried_id);

}  // namespace mirrowdale::services::editing
