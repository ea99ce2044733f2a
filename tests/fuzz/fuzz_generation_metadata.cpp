// What the metadata reader takes from a picture's PNG text chunks: the chunk walk over the whole
// input, then both generator readings of every text found, with node ids taken from the graph's
// own keys so the prompt look-ups are reached.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/metadata/generation_metadata.hpp"

using namespace mirrowdale::services::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto chunks = parse_png_text_chunks(bytes);
    // Inputs that are no PNG still exercise the text readings.
    if (chunks.empty()) chunks.emplace("parameters", std::string(bytes));
    const std::vector<std::string> ids = {"1", "3", "6", "7", "10"};
    for (const auto& [keyword, text] : chunks) {
        (void)parse_a1111_parameters(text);
        (void)parse_comfyui_workflow(text, ids, {"7", "3"});
        (void)parse_comfyui_workflow(text, {}, {});
    }
    (void)has_comfyui_prompt(chunks);
    return 0;
}
