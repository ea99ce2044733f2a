// Generation metadata read from PNG files the tests write: the chunk walk, both generators'
// conventions, and what a damaged or hostile file is allowed to do (nothing).

#include <gtest/gtest.h>

#include <fstream>

#include "services/metadata/generation_metadata.hpp"
#include "support/temp_dir.hpp"

namespace mirrowdale::services::metadata {
namespace {

namespace fs = std::filesystem;

// The eight bytes that open a PNG file. The reader wants both these and a .png extension.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Most significant byte first, as PNG stores its numbers: 500 is 0x1F4 and becomes 00 00 01 F4.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The length counts the data alone, not the type or the CRC that follows.
std::string chunk(std::string_view type, std::string_view data) {
    // The reader never checks a chunk's CRC.
    return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + be32(0);
}
// A tEXt chunk holds the keyword, one zero byte, then the value up to the chunk's end.
std::string text(std::string_view keyword, std::string_view value) {
    return chunk("tEXt", std::string(keyword) + '\0' + std::string(value));
}
// The IHDR has its proper 13 bytes, but they are filler: the walk steps over them without reading
// an image size. Extra chunks land between it and IEND, where text chunks are looked for.
std::string png(std::string chunks) {
    return kSignature + chunk("IHDR", std::string(13, '\1')) + chunks + chunk("IEND", "");
}

struct MetadataTest : ::testing::Test {
    testing::TempDir tmp{"generation-metadata"};
    // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
    // before the path is returned.
    std::string write(const std::string& name, const std::string& bytes) {
        auto path = (tmp / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(MetadataTest, ChunkWalkReadsTextChunksAndStopsWhereTheFileDoes) {
    struct Case {
        const char* what;
        std::string name;
        std::string bytes;
        PngTextChunks expected;
    };
    // The last header promises 500 bytes but only the five of "short" follow. The chunk read
    // before it must survive, and the cut is not reported as an error.
    const std::string cut = kSignature + text("parameters", "kept") + be32(500) + "tEXtshort";
    // Binary data is built with explicit lengths because a plain literal would end at its first
    // zero byte. The iTXt data of 22 bytes is the keyword (10), a zero, the compression flag and
    // method, "en" and its zero, an empty translated keyword's zero, and "hello" (5). A lone
    // ".png" is a file name without an extension. Empty text is kept from tEXt but dropped from
    // iTXt. The byte E9 alone is not valid UTF-8 and turns into U+FFFD, which is EF BF BD.
    const std::vector<Case> cases = {
        {"upper-case extension", "photo.PNG", png(text("parameters", "p")), {{"parameters", "p"}}},
        {"not a png by name", "photo.jpg", png(text("parameters", "p")), {}},
        {"no extension", ".png", png(text("parameters", "p")), {}},
        {"not a png by signature", "fake.png", "GIF89a" + text("parameters", "p"), {}},
        {"cut inside a later chunk", "cut.png", cut, {{"parameters", "kept"}}},
        {"after IEND", "late.png", png("") + text("parameters", "late"), {}},
        {"compressed text is skipped", "z.png", png(chunk("zTXt", std::string("parameters\0\0x", 13))), {}},
        {"later chunk wins",
         "two.png",
         png(text("parameters", "one") + text("parameters", "two")),
         {{"parameters", "two"}}},
        {"empty text is kept", "empty.png", png(text("Title", "")), {{"Title", ""}}},
        {"empty keyword adds nothing", "nokey.png", png(text("", "x")), {}},
        {"iTXt plain",
         "i.png",
         png(chunk("iTXt", std::string("parameters\0\0\0en\0\0hello", 22))),
         {{"parameters", "hello"}}},
        {"iTXt compressed", "ic.png", png(chunk("iTXt", std::string("parameters\0\1\0en\0\0hello", 22))), {}},
        {"iTXt without text", "ie.png", png(chunk("iTXt", std::string("parameters\0\0\0en\0\0", 17))), {}},
        {"invalid UTF-8 replaced", "latin.png", png(text("Comment", "caf\xe9")), {{"Comment", "caf\xEF\xBF\xBD"}}},
    };
    for (const auto& c : cases) {
        auto read = read_png_text_chunks(write(c.name, c.bytes));
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        EXPECT_EQ(*read, c.expected) << c.what;
    }
    // A missing file is an error, while a file that is simply no PNG gives an empty result.
    EXPECT_EQ(read_png_text_chunks((tmp / "missing.png").string()).error(),
              "File not found: " + (tmp / "missing.png").string());
    // Five bytes cannot fill the eight-byte signature, so this is a read failure, unlike fake.png,
    // whose first eight bytes can be read but do not match.
    auto short_file = read_png_text_chunks(write("x.png", "\x89PNG\r"));
    ASSERT_FALSE(short_file);
    EXPECT_TRUE(short_file.error().starts_with("Failed to read PNG signature: ")) << short_file.error();
}

TEST_F(MetadataTest, AHugeDeclaredLengthEndsTheWalkWithoutHoldingIt) {
    // A text chunk claiming 4 GiB after a good one: the walk keeps what it read and allocates
    // nothing for the claim, from a file and from memory alike.
    const std::string bytes = kSignature + text("parameters", "kept") + be32(0xFFFFFFF0u) + "tEXt" + "tiny";
    PngTextChunks expected = {{"parameters", "kept"}};
    EXPECT_EQ(read_png_text_chunks(write("huge.png", bytes)).value(), expected);
    EXPECT_EQ(parse_png_text_chunks(bytes), expected);
    // The same claim on a chunk type the reader does not want: stepping over it must also stop at
    // the end of the data.
    const std::string other = kSignature + text("parameters", "kept") + be32(0xFFFFFFF0u) + "abCD" + "tiny";
    EXPECT_EQ(parse_png_text_chunks(other), expected);
}

TEST(A1111Parameters, TableOfTexts) {
    struct Case {
        const char* text;
        GenerationMetadata expected;
    };
    // Takes the fields in the order they tend to appear in the text, which is not the order of the
    // struct; {} stands for a field that must stay unset.
    auto m = [](std::optional<std::string> prompt, std::optional<std::string> negative,
                std::optional<std::int32_t> steps, std::optional<std::string> sampler, std::optional<double> cfg,
                std::optional<std::string> seed, std::optional<std::string> model) {
        return GenerationMetadata{prompt, negative, model, sampler, seed, steps, cfg, "a1111"};
    };
    const std::string long_seed(30, '9');
    // The first line is prompt even if it looks like settings, so "Steps: 20, Seed: 1" alone
    // yields no steps. With two settings lines the last one counts: "Steps: 20" followed by
    // "Sampler: x, y" keeps only the sampler x. A trailing "Foo" is no settings line and does not
    // displace the steps. Values that do not fit are left unset without spoiling the others: a
    // seed of -1, or 2147483648 steps, one above the largest 32-bit number. A text opening with
    // the negative prompt has an empty prompt, not an absent one.
    const std::vector<Case> cases = {
        {"a cat\nNegative prompt: ugly\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 12345, Size: 512x512, Model "
         "hash: abc, Model: dream",
         m("a cat", "ugly", 20, "Euler a", 7.0, "12345", "dream")},
        {"a cat\nSteps: 30, Seed: 7", m("a cat", {}, 30, {}, {}, "7", {})},
        {"Steps: 20, Seed: 1", m("Steps: 20, Seed: 1", {}, {}, {}, {}, {}, {})},
        {"a cat\nSampler: DPM++ 2M, CFG scale: 5", m("a cat", {}, {}, "DPM++ 2M", 5.0, {}, {})},
        {"a cat\nSteps: many\nSampler: Euler", m("a cat", {}, {}, "Euler", {}, {}, {})},
        {"a\nSteps: 3, Seed: -1", m("a", {}, 3, {}, {}, {}, {})},
        {"a\nSteps: 2147483648", m("a", {}, {}, {}, {}, {}, {})},
        {"a\nSteps: 20\nFoo", m("a", {}, 20, {}, {}, {}, {})},
        {"a\nSteps: 20\nSampler: x, y", m("a", {}, {}, "x", {}, {}, {})},
        {"Negative prompt: bad\nSteps: 10", m("", "bad", 10, {}, {}, {}, {})},
        // A scale that is no finite number is refused, whatever the generator wrote.
        {"a\nSteps: 1, CFG scale: inf", m("a", {}, 1, {}, {}, {}, {})},
        {"a\nSteps: 1, CFG scale: NaN", m("a", {}, 1, {}, {}, {}, {})},
        {"a\nSteps: 1, CFG scale: 1e999", m("a", {}, 1, {}, {}, {}, {})},
        {"a\nSteps: 1, CFG scale: +-2", m("a", {}, 1, {}, {}, {}, {})},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_a1111_parameters(c.text), c.expected) << c.text;
    // Seeds are kept as text, so thirty nines, too many for a 64-bit number, come through
    // unchanged.
    EXPECT_EQ(parse_a1111_parameters("a\nSteps: 1, Seed: " + long_seed).seed, long_seed);
}

TEST(ComfyUiWorkflow, PromptsFromConfiguredNodesAndSettingsFromSamplers) {
    const std::string graph = R"({
        "3": {"class_type": "KSampler", "inputs": {"seed": 42, "steps": 20, "cfg": 8, "sampler_name": "euler",
              "positive": ["6", 0], "negative": ["7", 0]}},
        "6": {"inputs": {"text": " a castle "}},
        "7": {"inputs": {"text": "blurry"}},
        "8": {"inputs": {"text": "  ", "clip_l": "x"}}})";
    // The two lists name the nodes holding the positive and negative prompts. The sampler's own
    // links to 6 and 7 are not followed, as the call with empty lists below shows.
    auto read = parse_comfyui_workflow(graph, {"6"}, {"7"});
    EXPECT_TRUE(read.prompts_found);
    EXPECT_EQ(read.metadata, (GenerationMetadata{"a castle", "blurry", {}, "euler", "42", 20, 8.0, "comfyui"}));
    // Prompts are joined by line breaks in the order of the ids, repeats included, and the unknown
    // 99 is passed over. Node 8 has a blank text, so only its clip_l counts; node 6 is trimmed.
    EXPECT_EQ(parse_comfyui_workflow(graph, {"8", "6", "6", "99"}, {}).metadata.prompt, "x\na castle\na castle");
    EXPECT_FALSE(parse_comfyui_workflow(graph, {}, {}).prompts_found);
    EXPECT_FALSE(parse_comfyui_workflow("[1]", {"6"}, {}).prompts_found);

    // Nodes are visited in key order ("10" before "3"); a link leaves the seed to the next sampler.
    const std::string two = R"({"3": {"class_type": "KSampler", "inputs": {"seed": 5, "steps": 9}},
        "10": {"class_type": "SamplerCustom", "inputs": {"seed": ["1", 0], "steps": 25.7, "cfg": 2.5}}})";
    // Each setting comes from the first sampler that has a usable value for it. Node 10 gives
    // steps, 25.7 cut to 25, and the scale; its seed is a link, so node 3 supplies 5 while its 9
    // steps are ignored.
    auto both = parse_comfyui_workflow(two, {}, {}).metadata;
    EXPECT_EQ(both.seed, "5");
    EXPECT_EQ(both.steps, 25);
    EXPECT_EQ(both.cfg_scale, 2.5);
    struct Seed {
        const char* number;
        const char* text;
    };
    // The largest unsigned 64-bit number is capped at the largest signed one. The second seed is
    // 2^53 + 1, which a double cannot hold, so it comes out one lower.
    for (auto [number, expected] :
         {Seed{"18446744073709551615", "9223372036854775807"}, Seed{"9007199254740993", "9007199254740992"}}) {
        auto g = std::string(R"({"1": {"class_type": "KSampler", "inputs": {"seed": )") + number + "}}}";
        EXPECT_EQ(parse_comfyui_workflow(g, {}, {}).metadata.seed, expected) << number;
    }
}

// A graph whose node 1 has the prompt "castle" and an extra input nested `depth` levels deep in
// all (the graph's own object, the node and its inputs count as three).
std::string graph_nested(std::size_t depth) {
    // Needs a depth of at least 3, or the unsigned subtraction wraps round. At 512 it leaves 509
    // arrays.
    const auto extra = depth - 3;
    return R"({"1": {"inputs": {"text": "castle", "x": )" + std::string(extra, '[') + std::string(extra, ']') + "}}}";
}

TEST(ComfyUiWorkflow, GraphsNestedTooDeeplyAreRefusedBeforeParsing) {
    // The limit itself is still allowed; one level more is refused below.
    auto at_limit = parse_comfyui_workflow(graph_nested(kMaxGraphDepth), {"1"}, {});
    EXPECT_FALSE(at_limit.error);
    EXPECT_EQ(at_limit.metadata.prompt, "castle");
    ASSERT_TRUE(comfyui_graph_nodes(graph_nested(kMaxGraphDepth)));

    const std::string message = "ComfyUI graph is nested deeper than 512 levels";
    // Just past the limit, and so deep that a recursive parser could run out of stack, which is
    // why the depth is checked first.
    for (std::size_t depth : {kMaxGraphDepth + 1, std::size_t{2'000'000}}) {
        auto read = parse_comfyui_workflow(graph_nested(depth), {"1"}, {});
        EXPECT_EQ(read.error, message) << depth;
        EXPECT_FALSE(read.prompts_found) << depth;
        EXPECT_FALSE(comfyui_graph_nodes(graph_nested(depth))) << depth;
    }
    // Brackets inside strings, after an escaped quotation mark too, are text, not nesting; an
    // unbalanced text is left to the parser.
    const std::string brackets(100'000, '[');
    EXPECT_EQ(
        parse_comfyui_workflow(R"({"1": {"inputs": {"text": ")" + brackets + R"("}}})", {"1"}, {}).metadata.prompt,
        brackets);
    // A scan that took the escaped quotation mark for the end of the string would count the 600
    // brackets as nesting and refuse the graph.
    const std::string quoted = R"({"1": {"inputs": {"text": "\")" + std::string(600, '[') + R"("}}})";
    EXPECT_EQ(parse_comfyui_workflow(quoted, {"1"}, {}).metadata.prompt, "\"" + std::string(600, '['));
    // Closing brackets come first here; a depth count that wrapped below zero would look enormous
    // and wrongly report deep nesting.
    EXPECT_FALSE(parse_comfyui_workflow("]]]]{", {"1"}, {}).error);
}

TEST(ComfyUiNodeIds, TableOfStoredTexts) {
    // One level too deep to be read as JSON. It contains no comma, so the fallback returns the
    // whole text as a single id.
    const std::string deep = std::string(kMaxGraphDepth + 1, '[') + std::string(kMaxGraphDepth + 1, ']');
    // A JSON array made up of strings gives its entries untrimmed, less the empty ones. Other text
    // is split at commas, trimmed, and its empty parts dropped. An array holding a number or
    // another array falls back to the split, so "[6, 7]" gives "[6" and "7]".
    const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> cases = {
        {std::nullopt, {}},
        {"   ", {}},
        {"6, 7", {"6", "7"}},
        {" 9, ,10 ", {"9", "10"}},
        {R"(["6", "", " 12"])", {"6", " 12"}},
        {R"( ["6","7"] )", {"6", "7"}},
        {"[6, 7]", {"[6", "7]"}},
        {R"(["6", ["7"]])", {R"(["6")", R"(["7"]])"}},
        {R"(["6"] x)", {R"(["6"] x)"}},
        {deep, {deep}},
    };
    // The failure message is cut to 40 characters because the deep case is over a thousand long.
    for (const auto& [text, ids] : cases)
        EXPECT_EQ(parse_comfyui_node_ids(text), ids) << text.value_or("<null>").substr(0, 40);
}

TEST_F(MetadataTest, ExtractionByFormat) {
    const std::string a1111 = text("parameters", "a cat\nSteps: 3");
    const std::string comfy = text("prompt", R"({"6": {"inputs": {"text": "castle"}}})");
    const auto both = write("both.png", png(a1111 + comfy));
    const auto only_comfy = write("comfy.png", png(comfy));
    const auto not_json = write("nojson.png", png(text("prompt", "not json")));
    const auto deep = write("deep.png", png(text("prompt", graph_nested(1'000'000))));
    const std::string too_deep = "ComfyUI graph is nested deeper than 512 levels";
    struct Case {
        std::string path, format;
        std::vector<std::string> ids;
        std::string status;
        std::optional<std::string> message;
        std::optional<std::string> format_read;
    };
    // With both kinds of text present, "auto" picks a1111. Format names are case-sensitive, so
    // "Auto" finds nothing, just as "none" does. Asking for "comfyui" without node ids is a
    // mismatch even when the text is not JSON, while "auto" reports the same file as having no
    // metadata. A graph nested too deeply is an error in both modes.
    const std::vector<Case> cases = {
        {both, "auto", {}, "success", {}, "a1111"},
        {only_comfy, "auto", {"6"}, "success", {}, "comfyui"},
        {only_comfy, "comfyui", {}, "config_mismatch", "ComfyUI metadata found but no node mapping configured", {}},
        {only_comfy,
         "comfyui",
         {"99"},
         "config_mismatch",
         "ComfyUI metadata found but configured nodes yielded no prompts",
         {}},
        {not_json, "auto", {}, "no_metadata", {}, {}},
        {not_json, "comfyui", {}, "config_mismatch", "ComfyUI metadata found but no node mapping configured", {}},
        {deep, "auto", {"1"}, "error", too_deep, {}},
        {deep, "comfyui", {"1"}, "error", too_deep, {}},
        {both, "none", {}, "no_metadata", {}, {}},
        {both, "Auto", {}, "no_metadata", {}, {}},
        {(tmp / "gone.png").string(), "auto", {}, "error", "File not found: " + (tmp / "gone.png").string(), {}},
    };
    for (const auto& c : cases) {
        auto result = extract_generation_metadata(c.path, c.format, c.ids, {});
        EXPECT_EQ(result.status, c.status) << c.path << " " << c.format;
        EXPECT_EQ(result.message, c.message) << c.path << " " << c.format;
        // No metadata may come with a mismatch, an error or an empty result, so the format is
        // compared as an optional.
        EXPECT_EQ(result.metadata ? std::optional(result.metadata->format) : std::nullopt, c.format_read);
    }
}

}  // namespace
}  // namespace mirrowdale::services::metadata
