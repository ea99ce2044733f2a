#pragma once
// Image-generation metadata: the prompt and settings image generators store in PNG text chunks.
// Two conventions are read: the A1111 web UI's "parameters" text, and ComfyUI's "prompt" node
// graph (JSON).  Pure functions of their arguments and of the one file they open.
//
// What it promises: a damaged or hostile file never stops the process.  A text chunk longer than
// `kMaxTextChunkBytes` ends the walk like a file that breaks off, and a settings value that is not
// a finite number is no `cfg_scale`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mirrowdale::services::metadata {

// The largest text chunk held in memory (generation graphs are a few hundred kilobytes).
inline constexpr std::uint32_t kMaxTextChunkBytes = 16u * 1024 * 1024;

// The deepest nesting of arrays and objects read from a graph.  ComfyUI's own graphs are four or
// five levels deep; a text of 16 MiB of brackets would otherwise build eight million nested values.
inline constexpr std::size_t kMaxGraphDepth = 512;

using PngTextChunks = std::unordered_map<std::string, std::string>;

struct GenerationMetadata {
    std::optional<std::string> prompt;
    std::optional<std::string> negative_prompt;
    std::optional<std::string> model_name;
    std::optional<std::string> sampler;
    std::optional<std::string> seed;
    std::optional<std::int32_t> steps;
    std::optional<double> cfg_scale;
    std::string format;

    bool operator==(const GenerationMetadata&) const = default;
};

struct ComfyUiReading {
    GenerationMetadata metadata;
    bool prompts_found = false;
    // Why the graph could not be read at all (it is nested too deeply); nothing found then.
    std::optional<std::string> error;
};

struct ExtractionResult {
    std::string status;  // "success", "no_metadata", "config_mismatch" or "error"
    std::optional<GenerationMetadata> metadata;
    std::optional<std::string> message;
};

// The text chunks of a PNG file; an empty map for a file that is not a PNG by name or signature.
// Errors: "File not found: {}", "Failed to open file: {}", "Failed to read PNG signature: {}".
std::expected<PngTextChunks, std::string> read_png_text_chunks(const std::string& path);
// The same walk over bytes already in memory (the signature included).
PngTextChunks parse_png_text_chunks(std::string_view bytes);

bool has_comfyui_prompt(const PngTextChunks& chunks);
GenerationMetadata parse_a1111_parameters(std::string_view text);
ComfyUiReading parse_comfyui_workflow(std::string_view text, const std::vector<std::string>& prompt_node_ids,
                                      const std::vector<std::string>& negative_node_ids);

// One node of a ComfyUI graph as a user choosing the prompt nodes sees it: its type ("Unknown"
// when `class_type` is missing or not a string) and its first non-blank text input, trimmed, under
// "text", "string", "prompt", "clip_l", "clip_g", "positive" or "negative", in that order.
struct ComfyUiNode {
    std::string node_id;
    std::string node_type;
    std::optional<std::string> field;
    std::optional<std::string> text;
};

// A node id list written as text: split at every ",", each piece trimmed of white space, empty
// pieces dropped, order kept.
std::vector<std::string> split_node_id_list(std::string_view text);

// A directory's stored ComfyUI node ids as extraction and node discovery both read them: a JSON
// array of strings (empty ones dropped), else the comma-separated list of `split_node_id_list`.
std::vector<std::string> parse_comfyui_node_ids(const std::optional<std::string>& text);

// The nodes of a "prompt" graph in ascending byte order of their ids; nothing for a text that is
// not a JSON object or is nested deeper than `kMaxGraphDepth`.
std::optional<std::vector<ComfyUiNode>> comfyui_graph_nodes(std::string_view text);

ExtractionResult extract_generation_metadata(const std::string& path, std::string_view metadata_format,
                                             const std::vector<std::string>& prompt_node_ids,
                                             const std::vector<std::string>& negative_node_ids);

}  // namespace mirrowdale::services::metadata
