#pragma once
// The recorded paths of one image's files, read from its directory database. Deleting an image
// wants every record, serving its original the present ones, making its thumbnail or preview frames the
// present ones that curation has not discarded: one query, told apart by its condition. Blocking.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "util/api_error.hpp"

namespace mirrowdale::state {

enum class FileRecords {
    All,        // every record of the image
    Present,    // its file was there when last looked at
    Available,  // present, and not discarded by curation
};

// The WHERE clause that picks the records of the image bound to ?1, for queries that embed it.
std::string_view file_records_where(FileRecords which);

// The paths of the image's records of that kind, oldest record first; "Database error: {}".
// Asked on every media and thumbnail request: the statement is kept with the connection.
util::ApiResult<std::vector<std::string>> image_file_paths(db::Connection& connection, std::int64_t image_id,
                                                           FileRecords which);

}  // namespace mirrowdale::state
