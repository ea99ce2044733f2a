// GET /api/directories/{directory_id}/comfyui-nodes: helps the user choose which ComfyUI nodes
// hold a directory's prompts.  Up to five PNG files of the directory are sampled; every node of
// their "prompt" graphs is listed once (from the first file that holds it) with its type and its
// text input, nodes with text first, beside the node ids the directory is set to now.  Reads only.

#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "db/watch_directories.hpp"
#include "routes/directories/care.hpp"
#include "routes/directories/library_choice.hpp"
#include "routes/prelude.hpp"
#include "services/metadata/generation_metadata.hpp"
#include "util/try.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::routes::directories {

namespace {

constexpr std::size_t kMaxSamples = 5;
constexpr std::size_t kMaxPreviewBytes = 200;

// The stored ids as the extraction task reads them, so the dialog shows what extraction will use.
json configured_node_ids(const std::optional<std::string>& text) {
    json ids = json::array();
    for (auto& id : services::metadata::parse_comfyui_node_ids(text)) ids.push_back(std::move(id));
    return ids;
}

bool has_png_extension(const fs::path& path) {
    const auto name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(extension[0]) == 'p' && lower(extension[1]) == 'n' && lower(extension[2]) == 'g';
}

// Up to five PNG files below `root`, in the order the file system lists them, links followed;
// to any depth when recursive, else only the direct entries.  Unreadable entries are passed over
// and a folder reached twice through links is walked once, so a link loop ends the branch.
class PngSampler {
public:
    explicit PngSampler(bool recursive) : recursive_(recursive) {}

    std::vector<std::string> sample(const fs::path& root) {
        walk(root);
        return std::move(taken_);
    }

private:
    bool first_visit(const fs::path& folder) {
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) return false;
        return visited_.emplace(info.st_dev, info.st_ino).second;
    }

    void walk(const fs::path& folder) {
        if (!first_visit(folder)) return;
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        for (; !ec && it != end && taken_.size() < kMaxSamples; it.increment(ec)) {
            std::error_code status_ec;
            const auto status = it->status(status_ec);  // follows links
            if (status_ec) continue;
            if (fs::is_regular_file(status)) {
                if (has_png_extension(it->path())) taken_.push_back(util::lossy_utf8(it->path().native()));
            } else if (fs::is_directory(status) && recursive_) {
                walk(it->path());
            }
        }
    }

    bool recursive_;
    std::set<std::pair<dev_t, ino_t>> visited_;
    std::vector<std::string> taken_;
};

// The trimmed text, cut after 200 bytes (at the last character boundary before them) with "...".
std::string preview(const std::string& text) {
    if (text.size() <= kMaxPreviewBytes) return text;
    std::size_t cut = kMaxPreviewBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

ApiResult<json> discover_comfyui_nodes(const db::Library& library, std::int64_t directory_id) {
    TRY_WITH(connection, library.pool.get(), pool_error);
    auto row = db::find_comfyui_directory(connection.get(), directory_id);
    if (!row || !*row) return std::unexpected(ApiError::not_found("Directory not found"));
    const std::string path = std::move((*row)->path);
    const bool recursive = (*row)->recursive;
    json current{{"comfyui_prompt_node_ids", configured_node_ids((*row)->prompt_node_ids)},
                 {"comfyui_negative_node_ids", configured_node_ids((*row)->negative_node_ids)}};

    std::error_code ec;
    if (!fs::exists(fs::status(path, ec)))
        return std::unexpected(ApiError::bad_request("Directory path does not exist"));

    const auto samples = PngSampler(recursive).sample(path);
    std::unordered_set<std::string> seen;
    json with_text = json::array(), without_text = json::array();
    for (const auto& file : samples) {
        auto chunks = services::metadata::read_png_text_chunks(file);
        if (!chunks) continue;
        auto graph = chunks->find("prompt");
        if (graph == chunks->end()) continue;
        auto nodes = services::metadata::comfyui_graph_nodes(graph->second);
        if (!nodes) continue;
        for (auto& node : *nodes) {
            if (!seen.insert(node.node_id).second) continue;
            const bool has_text = node.text.has_value();
            json candidate{{"node_id", node.node_id},
                           {"node_type", node.node_type},
                           {"has_text", has_text},
                           {"field", has_text ? json(*node.field) : json(nullptr)},
                           {"sample_text", has_text ? json(preview(*node.text)) : json(nullptr)}};
            (has_text ? with_text : without_text).push_back(std::move(candidate));
        }
    }
    // Each file's nodes come in ascending id order, but a later file may add ids between them.
    auto by_id = [](const json& a, const json& b) {
        return a["node_id"].get_ref<const std::string&>() < b["node_id"].get_ref<const std::string&>();
    };
    std::sort(with_text.begin(), with_text.end(), by_id);
    std::sort(without_text.begin(), without_text.end(), by_id);
    for (auto& candidate : without_text) with_text.push_back(std::move(candidate));
    return json{
        {"current_config", std::move(current)}, {"nodes", std::move(with_text)}, {"samples_scanned", samples.size()}};
}

}  // namespace

asio::awaitable<http::Response> get_comfyui_nodes(http::Request& req, state::AppState& state) {
    auto target = directory_target(req, state);
    if (!target) co_return std::move(target.error());
    auto work = [state, peer = req.peer, library = std::move(target->library), id = target->directory_id]() {
        auto visible = require_visible_directory(state, peer, *library, id);
        return visible ? discover_comfyui_nodes(*library, id) : ApiResult<json>(std::unexpected(visible.error()));
    };
    co_return finish(co_await util::blocking(std::move(work)));
}

}  // namespace mirrowdale::routes::directories
