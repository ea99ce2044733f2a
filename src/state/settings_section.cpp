/*
 * Reads and writes one named settings section through blocking jobs that own copies of the folder
 * and arguments, so neither job touches `state` once it runs.
 */
#include "state/settings_section.hpp"

#include "db/settings_store.hpp"
#include "util/joined_result.hpp"
#include "util/runtime.hpp"
#include "util/try.hpp"

namespace mirrowdale::state {

namespace asio = boost::asio;
using util::ApiResult;
using util::json;

asio::awaitable<ApiResult<json>> read_section(const AppState& state, std::string name) {
    auto work = [dir = state->data_dir, name = std::move(name)]() -> ApiResult<json> {
        return db::settings::get_settings_section(dir, name);
    };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

asio::awaitable<ApiResult<json>> write_section(const AppState& state, std::string name, json updates) {
    auto work = [dir = state->data_dir, name = std::move(name), updates = std::move(updates)]() -> ApiResult<json> {
        // A failed update leaves here as an internal error built by `writer_error`; on success the
        // caller gets the value the update returned.
        TRY_WITH(written, db::settings::update_settings_section(dir, name, updates), writer_error);
        return written;
    };
    co_return util::joined_result(co_await util::blocking(std::move(work)));
}

util::ApiError writer_error(std::string message) { return util::ApiError::internal(std::move(message)); }

}  // namespace mirrowdale::state
