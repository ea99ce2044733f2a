// PATCH /api/directories/{directory_id}/comfyui-config: how the metadata extraction reads a
// directory's files — the metadata form to expect and, for ComfyUI graphs, the node ids of the
// positive and negative prompts.  Only the row changes, in one statement; images already read are
// read again only on request.  A member left out or null leaves its column as it is; node id texts
// are stored exactly as sent.

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "db/watch_directories.hpp"
#include "routes/directories/body_rules.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/prelude.hpp"
#include "util/try.hpp"

namespace mirrowdale::routes::directories {

namespace {

const util::Record kComfyUIConfigUpdate{"ComfyUIConfigUpdate",
                                        {{"comfyui_prompt_node_ids", FieldKind::String, Presence::Optional},
                                         {"comfyui_negative_node_ids", FieldKind::String, Presence::Optional},
                                         {"metadata_format", FieldKind::String, Presence::Optional}}};

constexpr std::array<std::string_view, 3> kColumns{"comfyui_prompt_node_ids", "comfyui_negative_node_ids",
                                                   "metadata_format"};
constexpr std::array<std::string_view, 4> kFormats{"auto", "a1111", "comfyui", "none"};

std::optional<std::string> member(const json& body, std::string_view name) {
    auto it = body.find(name);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

ApiResult<json> write_comfyui_config(const state::AppState& state,
                                     const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                                     const db::LibraryRef& library, std::int64_t directory_id, const json& body) {
    std::vector<std::string> values;
    std::vector<db::DirectorySetting> settings;
    values.reserve(kColumns.size());  // the settings point into it
    for (auto column : kColumns)
        if (auto value = member(body, column))
            settings.push_back({column, std::string_view(values.emplace_back(std::move(*value)))});
    if (settings.empty()) return std::unexpected(ApiError::bad_request("No fields to update"));
    TRY_OK(require_visible_directory(state, peer, *library, directory_id));
    TRY_WITH(connection, library->pool.get(), pool_error);
    TRY_DB(changed, db::update_watch_directory(connection.get(), directory_id, settings));
    if (changed == 0) return std::unexpected(ApiError::not_found("Directory not found"));
    json answer{{"id", directory_id}, {"updated", true}};
    for (auto column : kColumns) {
        auto value = member(body, column);
        answer[std::string(column)] = value ? json(*value) : json(nullptr);
    }
    return answer;
}

}  // namespace

asio::awaitable<http::Response> update_comfyui_config(http::Request& req, state::AppState& state) {
    auto address = directory_address(req);
    if (!address) co_return std::move(address.error());
    auto body = read_record(req, kComfyUIConfigUpdate);
    if (!body) co_return std::move(body.error());
    if (auto format = member(*body, "metadata_format");
        format && std::find(kFormats.begin(), kFormats.end(), *format) == kFormats.end())
        co_return server::api_error_response(ApiError::bad_request(
            fmt::format("Invalid metadata_format '{}'. Must be one of: auto, a1111, comfyui, none", *format)));
    auto library = select_request_library(state, address->library_id);
    if (!library) co_return server::api_error_response(std::move(library.error()));
    auto work = [state, peer = req.peer, library = *library, id = address->directory_id, body = std::move(*body)] {
        return write_comfyui_config(state, peer, library, id, body);
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
