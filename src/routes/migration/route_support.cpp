/*
 * Gives the migration routes their request record, the readers for a body's ids and mode, and the
 * list of watched directories. The two readers take a body that `server::read_json_body` has
 * already checked against `mode_and_ids_record`, so they test no types themselves.
 */
#include "routes/migration/route_support.hpp"

#include <fmt/format.h>

#include "db/migration_reads.hpp"
#include "server/extract.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::migration {

const util::Record& mode_and_ids_record() {
    static const util::Record record{
        "MigrationRequest",
        {{"mode", util::FieldKind::String},
         {"directory_ids", util::FieldKind::Array, util::Presence::Defaulted, util::FieldKind::Integer}}};
    return record;
}

// Order and duplicates are kept as sent.
std::vector<std::int64_t> body_ids(const json& body) {
    std::vector<std::int64_t> ids;
    if (auto it = body.find("directory_ids"); it != body.end())
        for (const auto& id : *it) ids.push_back(id.get<std::int64_t>());
    return ids;
}

std::expected<services::migration::MigrationMode, http::Response> migration_mode(const json& body) {
    // `body` is const, so `mode` must be present: indexing a const json with a missing key is
    // undefined, and `get_ref` throws on a value that is not a string.
    const auto& mode = body["mode"].get_ref<const std::string&>();
    if (mode == "full") return services::migration::MigrationMode::Full;
    if (mode == "selective") return services::migration::MigrationMode::Selective;
    return std::unexpected(server::plain_refusal(
        422, fmt::format("Failed to deserialize the JSON body into the target type: mode: unknown variant `{}`, "
                         "expected `full` or `selective`",
                         mode)));
}

ApiResult<std::vector<std::int64_t>> all_directory_ids(db::Connection& main) {
    TRY_DB(ids, db::watch_directory_ids(main));
    return ids;
}

}  // namespace mirrowdale::routes::migration
