// GET /api/settings/util/dimensions?file_path=: the pixel size of one media file in a watched
// directory the client may see; videos through ffprobe (with the frame rate), images from their
// header.  Apart from a refused path the answer is 200 with `success` and the size or an `error`.

#include "routes/settings/mod.hpp"

#include <array>

#include "routes/prelude.hpp"
#include "routes/settings/media_probe_text.hpp"
#include "routes/settings/route_support.hpp"
#include "services/media/image_decoding.hpp"
#include "services/media/media_probe.hpp"
#include "state/app_state.hpp"
#include "state/media_tools.hpp"

namespace mirrowdale::routes::settings {

namespace {

// Compared with a lowercased extension without its dot, so entries must be written that way.
constexpr std::array<std::string_view, 13> kVideoExtensions{"mp4", "mkv", "avi",  "mov",  "wmv",  "flv", "m4v",
                                                            "mpg", "3gp", "ogv", "webm", "mpeg", "ts"};

// Judges by the text after the last dot: "Trip.Part1.MP4" gives "mp4" and is a video. A name whose
// only dot comes first, such as ".mp4", has no extension here, and "clip." gives an empty one that
// matches nothing.
bool has_video_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    std::string extension = name.substr(dot + 1);
    // The cast to `unsigned char` matters for non-ASCII names: `std::tolower` is undefined for
    // negative values other than EOF.
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return is_one_of(extension, kVideoExtensions);
}

json measure_image(const fs::path& path) {
    auto size = services::read_image_dimensions(path);
    if (!size) return json{{"success", false}, {"error", "Failed to read image dimensions: not a readable image of a supported format"}};
    return json{{"success", true}, {"width", size->first}, {"height", size->second}};
}

asio::awaitable<http::Response> get_image_dimensions(http::Request& request, state::AppState& state) {
    auto file_path = server::required_query_text(request, "file_path");
    if (!file_path) co_return std::move(file_path.error());
    // The path is resolved for this client before the disk is looked at, so a refused path is
    // answered without revealing whether the file exists.
    auto resolved = co_await state::client_media_path(state, request.peer, *file_path);
    if (!resolved) co_return server::api_error_response(std::move(resolved.error()));
    std::error_code ec;
    // With `ec` passed, `exists` does not throw; a failed check returns false and is answered as
    // "File not found" too.
    if (!fs::exists(*resolved, ec))
        co_return server::json_result_response(json{{"success", false}, {"error", "File not found"}});
    // Every other extension takes the image branch, so "notes.txt" ends as an unreadable image and
    // not as a separate error.
    if (!has_video_extension(*resolved)) {
        // Reading the header touches the file, so it runs on the blocking pool with its own copy
        // of the path.
        auto work = [path = *resolved]() -> ApiResult<json> { return measure_image(path); };
        co_return server::json_result_response(util::joined_result(co_await util::blocking(std::move(work))));
    }
    // Only the first video stream (`v:0`) is asked for. Rotation is requested both as a stream tag
    // and as side data, since a file may carry it in either form.
    std::vector<std::string> argv{
        "ffprobe",
        "-v",
        "error",
        "-select_streams",
        "v:0",
        "-show_entries",
        "stream=width,height,r_frame_rate,avg_frame_rate:stream_tags=rotate:stream_side_data=rotation:format=duration",
        "-of",
        "json",
        services::tool_input_path(*resolved)};
    auto run = co_await state::run_media_tool(std::move(argv), state::kProbeLimit);
    if (!run)
        co_return server::json_result_response(
            json{{"success", false}, {"error", fmt::format("Failed to run ffprobe: {}", run.error())}});
    // The JSON asked for above is turned into the answer here, so the requested entries and this
    // parser must change together.
    co_return server::json_result_response(dimensions_from_probe(*run));
}

}  // namespace

void register_dimension_routes(server::Router& router) {
    router.get("/api/settings/util/dimensions", get_image_dimensions);
}

}  // namespace mirrowdale::routes::settings
