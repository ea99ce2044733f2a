/*
 * Reads the prompt and sampler settings that image generators store in PNG text chunks. A walk
 * over the chunks, from a file or from bytes in memory, collects keywords and texts; the
 * `parameters` text then goes to a line-based reader and the `prompt` text to a JSON graph reader.
 * extract_generation_metadata joins these steps and answers with a status word, a record on
 * success and a message where there is one to give. The graph readers check the nesting depth
 * before they parse. Nothing is kept between calls.
 */
#include "services/metadata/generation_metadata.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "services/media/media_files.hpp"
#include "util/unicode_text.hpp"

namespace mirrowdale::services::metadata {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::array<unsigned char, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::string trim(std::string_view text) { return std::string(util::trim_unicode_white_space(text)); }

// True when the arrays and objects of `text` nest at most `limit` deep.  A scan of the bytes that
// skips strings, so a hostile text is refused before the parser builds anything of it; the text
// need not be valid JSON.
bool nesting_within(std::string_view text, std::size_t limit) {
    // Opening brackets of both kinds share one counter and closers are not matched by kind, which
    // is enough for an upper bound on depth. With a limit of 1, "[1]" passes and "[[1]]" is
    // refused at its second bracket.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // An escape hides the character after it, so the quote in \" does not end the string
            // and brackets behind it stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Returning at the first bracket past the limit also spares the scan of the rest of a
            // long text.
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above zero, since a stray closer would otherwise wrap the
            // unsigned counter to a huge value and refuse the next opener.
            --depth;
        }
    }
    return true;
}

// A graph as JSON, or discarded when it is not JSON or nests too deeply.
json parse_graph(std::string_view text) {
    // Both refusals look alike to the caller; parse_comfyui_workflow does the two steps itself
    // because it reports excess depth as an error.
    if (!nesting_within(text, kMaxGraphDepth)) return json(json::value_t::discarded);
    // The false turns exceptions off, so malformed text comes back as a discarded value that
    // callers must test for before using it.
    return json::parse(text, nullptr, false);
}

std::string too_deep_message() { return fmt::format("ComfyUI graph is nested deeper than {} levels", kMaxGraphDepth); }

// A sequential reader over a stream or over bytes in memory; every read is all or nothing.
class ChunkSource {
public:
    explicit ChunkSource(std::istream* stream) : stream_(stream) {}
    explicit ChunkSource(std::string_view bytes) : bytes_(bytes) {}

    bool read(char* out, std::size_t n) {
        if (stream_) {
            // A short read sets the stream's fail state, so gcount is compared instead of the
            // state, and later non-empty reads give nothing.
            stream_->read(out, static_cast<std::streamsize>(n));
            return static_cast<std::size_t>(stream_->gcount()) == n;
        }
        // The offset never passes the size, so the subtraction cannot wrap, whereas offset plus n
        // could overflow for a large n.
        if (bytes_.size() - offset_ < n) return false;
        std::memcpy(out, bytes_.data() + offset_, n);
        offset_ += n;
        return true;
    }
    // Takes 64 bits because the caller adds the checksum's 4 bytes to a length that may already
    // fill 32. A skip that runs past the end fails just as a read does, so a truncated file ends
    // the walk.
    bool skip(std::uint64_t n) {
        if (stream_) {
            stream_->ignore(static_cast<std::streamsize>(n));
            return static_cast<std::uint64_t>(stream_->gcount()) == n;
        }
        if (bytes_.size() - offset_ < n) return false;
        offset_ += static_cast<std::size_t>(n);
        return true;
    }

private:
    std::istream* stream_ = nullptr;
    std::string_view bytes_;
    std::size_t offset_ = 0;
};

// The chunk holds a keyword, a zero byte and the text. Without the zero byte or with an empty
// keyword it is ignored; an empty text is stored. A later chunk with the same keyword replaces the
// earlier one.
void decode_text_chunk(std::string_view data, PngTextChunks& chunks) {
    const auto zero = data.find('\0');
    if (zero == std::string_view::npos || zero == 0) return;
    chunks[util::lossy_utf8(data.substr(0, zero))] = util::lossy_utf8(data.substr(zero + 1));
}

// The layout is keyword, zero, compression flag, compression method, language, zero, translated
// keyword, zero, text. For the keyword "prompt" with empty language and translation, the first
// zero is at 6, the flag at 7, the method at 8, the other two zeros at 9 and 10, and the text
// starts at 11.
void decode_itxt_chunk(std::string_view data, PngTextChunks& chunks) {
    const auto zero = data.find('\0');
    if (zero == std::string_view::npos || zero == 0) return;
    // At least the flag, the method and one more byte must follow the keyword, which keeps the
    // reads at zero + 1 and from zero + 3 inside the data.
    if (data.size() - zero - 1 < 3) return;
    const char flag = data[zero + 1];
    const auto language_end = data.find('\0', zero + 3);
    if (language_end == std::string_view::npos || language_end + 1 >= data.size()) return;
    const auto translated_end = data.find('\0', language_end + 1);
    // A flag other than 0 marks compressed text, which is not unpacked here, so the chunk is left
    // out.
    if (translated_end == std::string_view::npos || flag != 0) return;
    const auto text = data.substr(translated_end + 1);
    // Unlike in a tEXt chunk, an empty text is dropped here, so it does not replace an earlier
    // text under the same keyword.
    if (text.empty()) return;
    chunks[util::lossy_utf8(data.substr(0, zero))] = util::lossy_utf8(text);
}

std::uint32_t big_endian(const char* bytes) {
    std::uint32_t value = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would extend its sign over the
    // bits gathered so far. The bytes 00 00 01 02 give 258.
    for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The chunk walk after the signature: stops at IEND, at any read that fails, and at a text chunk
// too long to hold.
PngTextChunks walk_chunks(ChunkSource& source) {
    PngTextChunks chunks;
    std::string data;
    for (;;) {
        char header[8];
        // Each chunk begins with a 4-byte length and a 4-byte type. The length counts only the
        // data, not this header or the 4-byte checksum behind the data.
        if (!source.read(header, sizeof header)) break;
        const std::uint32_t length = big_endian(header);
        const std::string_view type(header + 4, 4);
        if (type == "IEND") break;
        const bool text = type == "tEXt" || type == "iTXt";
        if (!text || !is_valid_utf8(type)) {
            // Widened before the addition: in 32 bits a length of 0xFFFFFFFF plus 4 would wrap to
            // 3, and the walk would go on in the middle of the data.
            if (!source.skip(std::uint64_t{length} + 4)) break;
            continue;
        }
        // Tested before the buffer grows, so a length field cannot demand more memory than the
        // limit. The texts gathered up to here are still returned.
        if (length > kMaxTextChunkBytes) break;
        data.resize(length);
        if (!source.read(data.data(), length)) break;
        // Read to bring the source to the next header. The result is ignored, so a text whose
        // checksum is cut off still counts, and the next header read then ends the walk.
        char crc[4];
        (void)source.read(crc, sizeof crc);
        (type == "tEXt" ? decode_text_chunk : decode_itxt_chunk)(data, chunks);
    }
    return chunks;
}

bool is_png_name(const std::string& path) {
    // The extension as `lowercase_extension` reads it, with "..", ".png" and "png" having none.
    auto ext = lowercase_extension(fs::path(path));
    return ext && *ext == "png";
}

// The value after "{key}: " up to the first comma after it, else the first line feed, else the end.
std::optional<std::string> a1111_setting_value(std::string_view settings, std::string_view key) {
    // The colon and blank belong to the search, so "Model" passes over "Model hash: 1a2b" and
    // finds "Model: " further on. The match is case-sensitive and the first one wins.
    const auto needle = fmt::format("{}: ", key);
    const auto at = settings.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto begin = at + needle.size();
    auto end = settings.find(',', begin);
    if (end == std::string_view::npos) end = settings.find('\n', begin);
    auto value = trim(settings.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    // A key with nothing behind it counts as absent, so callers never receive an empty value.
    if (value.empty()) return std::nullopt;
    return value;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int32_t> parse_i32(std::string_view text) {
    // from_chars does not accept a leading plus, so one is taken off by hand; "++5" and "+-5" are
    // then refused explicitly.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text and fit the type: "20" gives 20, while "20.5", "20
    // steps" and "3000000000" give nothing.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A decimal number with an optional sign, fraction and exponent.  The words "inf" and "nan" read
// as numbers too, but a scale that is not finite is none: it is refused here.
std::optional<double> parse_finite_double(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || (plus && text.front() == '-')) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value too large for a double, such as "1e999", is refused through ec before the finiteness
    // test matters.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

void parse_a1111_settings(std::string_view settings, GenerationMetadata& out) {
    if (auto v = a1111_setting_value(settings, "Steps")) out.steps = parse_i32(*v);
    out.sampler = a1111_setting_value(settings, "Sampler");
    if (auto v = a1111_setting_value(settings, "CFG scale")) out.cfg_scale = parse_finite_double(*v);
    // The seed stays text, so its size is not bound by an integer type. Only digits are accepted,
    // so "-1" leaves it unset.
    if (auto v = a1111_setting_value(settings, "Seed"); v && std::all_of(v->begin(), v->end(), is_ascii_digit))
        out.seed = *v;
    out.model_name = a1111_setting_value(settings, "Model");
}

// Gives the offset of the first character of the settings line, just after its line feed, so the
// caller can cut the text there. Both passes need a preceding line feed, so settings on the very
// first line are not found. The first pass covers the whole text before the second begins, so a
// "Steps:" line with a number wins over an earlier line that merely looks like a setting.
std::optional<std::size_t> find_a1111_settings_start(std::string_view text) {
    for (auto at = text.find("\nSteps:"); at != std::string_view::npos; at = text.find("\nSteps:", at + 1)) {
        // 7 is the length of the searched text with its line feed. Requiring a digit keeps a
        // prompt line such as "Steps: leading to a temple" from ending the prompt.
        auto rest = util::trim_unicode_white_space(text.substr(at + 7));
        if (!rest.empty() && is_ascii_digit(rest.front())) return at + 1;
    }
    // For settings without a usable "Steps:" line, takes the first line that opens like "Size:
    // 512x768": a capital, then a short plain name, a colon and a blank.
    for (auto at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        const auto line = text.substr(at + 1);
        if (line.size() < 3 || line.front() < 'A' || line.front() > 'Z') continue;
        // The line is not cut at its end, so the colon may belong to a later one. The name then
        // contains a line feed and fails the plain test, unless the distance limit has already
        // refused it.
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos || colon > 20) continue;
        const auto head = line.substr(0, colon);
        const bool plain = std::all_of(head.begin(), head.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == ' ' || c == '_';
        });
        if (plain) return at + 1;
    }
    return std::nullopt;
}

// The input name is a view into the caller's name table, so it must not outlive the characters
// that table points to; the tables here hold string literals.
struct NodeText {
    std::string_view input;
    std::string text;
};

// The first input of `names` of one node that is a string with something but white space in it
// (an input linked to another node is an array and never counts), trimmed.
std::optional<NodeText> node_text_input(const json& node, std::span<const std::string_view> names) {
    if (!node.is_object()) return std::nullopt;
    auto inputs = node.find("inputs");
    if (inputs == node.end() || !inputs->is_object()) return std::nullopt;
    // The order of the names is the priority: only the first usable input is returned, and a blank
    // or linked one lets the next have its turn.
    for (auto name : names) {
        auto value = inputs->find(std::string(name));
        if (value == inputs->end() || !value->is_string()) continue;
        auto text = trim(value->get_ref<const std::string&>());
        if (!text.empty()) return NodeText{name, std::move(text)};
    }
    return std::nullopt;
}

std::optional<std::string> node_text(const json& root, const std::string& id, std::span<const std::string_view> names) {
    auto node = root.find(id);
    if (node == root.end()) return std::nullopt;
    auto found = node_text_input(*node, names);
    if (!found) return std::nullopt;
    return std::move(found->text);
}

// Texts follow the order of the configured ids, not of the graph. Ids that are missing or have no
// usable text are skipped without an empty line; when none yields text the answer is nothing,
// which is how the caller tells that no prompt was found.
std::optional<std::string> joined_texts(const json& root, const std::vector<std::string>& ids,
                                        std::span<const std::string_view> names) {
    std::vector<std::string> texts;
    for (const auto& id : ids)
        if (auto text = node_text(root, id, names)) texts.push_back(std::move(*text));
    if (texts.empty()) return std::nullopt;
    return fmt::format("{}", fmt::join(texts, "\n"));
}

// Drops the fraction and clamps to the range of Int, because casting a double outside that range
// is undefined. For 32 bits, 7.9 gives 7 and 3e9 gives 2147483647; a NaN gives 0.
template <class Int>
Int saturating_truncate(double value) {
    if (std::isnan(value)) return 0;
    // Must be >= and not >: the largest 64-bit integer rounds up to 2^63 as a double, and a value
    // equal to that would no longer fit the cast.
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    if (value <= static_cast<double>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    return static_cast<Int>(value);
}

// A substring match, so variants such as "KSamplerAdvanced" count too. Nodes that are no objects
// or lack a textual class_type are passed over.
bool is_sampler_node(const json& node) {
    if (!node.is_object()) return false;
    auto type = node.find("class_type");
    if (type == node.end() || !type->is_string()) return false;
    const auto& text = type->get_ref<const std::string&>();
    return text.find("KSampler") != std::string::npos || util::unicode_lower(text).find("sampler") != std::string::npos;
}

// Each field is filled by the first sampler node that has a direct value for it, so the record may
// combine several nodes. Nodes come in the sorted order of their keys as text, which puts "10"
// before "3".
void read_sampler_settings(const json& root, GenerationMetadata& out) {
    for (const auto& [key, node] : root.items()) {
        if (!is_sampler_node(node)) continue;
        auto inputs = node.find("inputs");
        if (inputs == node.end() || !inputs->is_object()) continue;
        // An input linked to another node is an array, not a number; it leaves the field open for
        // a later sampler node.
        auto number = [&](const char* name) -> std::optional<double> {
            auto v = inputs->find(name);
            if (v == inputs->end() || !v->is_number()) return std::nullopt;
            return v->get<double>();
        };
        if (!out.seed)
            if (auto v = number("seed")) out.seed = std::to_string(saturating_truncate<std::int64_t>(*v));
        if (!out.steps)
            if (auto v = number("steps")) out.steps = saturating_truncate<std::int32_t>(*v);
        if (!out.cfg_scale) out.cfg_scale = number("cfg");
        if (!out.sampler)
            if (auto v = inputs->find("sampler_name"); v != inputs->end() && v->is_string())
                out.sampler = v->get<std::string>();
    }
}

// Listed by priority for node_text_input. The two tables differ only in the last name, so a node
// that carries both prompts under "positive" and "negative" gives the right one to each side.
constexpr std::array<std::string_view, 6> kPositiveInputs = {"text",   "string", "prompt",
                                                             "clip_l", "clip_g", "positive"};
constexpr std::array<std::string_view, 6> kNegativeInputs = {"text",   "string", "prompt",
                                                             "clip_l", "clip_g", "negative"};

// The pointer leads into the map, so it is valid only while the map lives and the entry stays in
// place.
const std::string* find_chunk(const PngTextChunks& chunks, const char* keyword) {
    auto it = chunks.find(keyword);
    return it == chunks.end() ? nullptr : &it->second;
}

ExtractionResult read_a1111(const PngTextChunks& chunks) {
    const auto* text = find_chunk(chunks, "parameters");
    if (!text) return {"no_metadata", std::nullopt, std::nullopt};
    auto record = parse_a1111_parameters(*text);
    if (!record.prompt && !record.negative_prompt) return {"no_metadata", std::nullopt, std::nullopt};
    return {"success", std::move(record), std::nullopt};
}

ExtractionResult read_comfyui(const PngTextChunks& chunks, const std::vector<std::string>& prompt_ids,
                              const std::vector<std::string>& negative_ids) {
    const auto* text = find_chunk(chunks, "prompt");
    if (!text) return {"no_metadata", std::nullopt, std::nullopt};
    auto reading = parse_comfyui_workflow(*text, prompt_ids, negative_ids);
    // The error is looked at first, since a graph refused for its depth has no prompts either and
    // would otherwise be reported as a configuration mismatch.
    if (reading.error) return {"error", std::nullopt, std::move(reading.error)};
    if (reading.prompts_found) return {"success", std::move(reading.metadata), std::nullopt};
    // The graph is there but gave no prompt; the message separates having no ids configured from
    // having ids that match nothing usable.
    return {"config_mismatch", std::nullopt,
            prompt_ids.empty() && negative_ids.empty()
                ? "ComfyUI metadata found but no node mapping configured"
                : "ComfyUI metadata found but configured nodes yielded no prompts"};
}

}  // namespace

PngTextChunks parse_png_text_chunks(std::string_view bytes) {
    // The size is tested first so that memcmp never reads beyond a short input. Anything without
    // the signature yields an empty map, not an error.
    if (bytes.size() < kSignature.size() || std::memcmp(bytes.data(), kSignature.data(), kSignature.size()) != 0)
        return {};
    ChunkSource source(bytes.substr(kSignature.size()));
    return walk_chunks(source);
}

std::expected<PngTextChunks, std::string> read_png_text_chunks(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // Comes before the extension test, so a missing file is an error whatever its name, while an
    // existing file of another type just has no chunks.
    if (ec || !fs::exists(status)) return std::unexpected(fmt::format("File not found: {}", path));
    if (!is_png_name(path)) return PngTextChunks{};
    std::ifstream file;
    std::array<char, 8192> buffer;
    // Set before opening, since a file stream may ignore a buffer handed to it afterwards.
    file.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    file.open(path, std::ios::binary);
    if (!file) return std::unexpected(fmt::format("Failed to open file: {}", std::generic_category().message(errno)));
    char signature[8];
    file.read(signature, sizeof signature);
    // Fewer than 8 bytes is reported as an error, whereas 8 bytes that are not the signature give
    // an empty result.
    if (file.gcount() != sizeof signature)
        return std::unexpected(
            fmt::format("Failed to read PNG signature: {}",
                        file.bad() ? std::generic_category().message(errno) : "unexpected end of file"));
    if (std::memcmp(signature, kSignature.data(), kSignature.size()) != 0) return PngTextChunks{};
    ChunkSource source(&file);
    return walk_chunks(source);
}

bool has_comfyui_prompt(const PngTextChunks& chunks) {
    const auto* text = find_chunk(chunks, "prompt");
    // Checks only the syntax and builds no value. Any valid JSON passes, even a plain number, and
    // depth is left to parse_comfyui_workflow, which turns it into an error.
    return text && json::accept(*text);
}

// In "a cat\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a" the marker is at 6, so the
// prompt is "a cat". The settings start at offset 8 of the tail, which leaves "blurry" as the
// negative prompt, 20 steps and the sampler "Euler a".
GenerationMetadata parse_a1111_parameters(std::string_view text) {
    GenerationMetadata out;
    out.format = "a1111";
    constexpr std::string_view kMarker = "Negative prompt:";
    const auto marker = text.find(kMarker);
    // Without a marker the position is npos, and the head is then the whole text.
    const auto head = text.substr(0, marker);
    out.prompt = trim(head);
    std::optional<std::string_view> settings;
    if (marker == std::string_view::npos) {
        if (auto start = find_a1111_settings_start(head)) {
            out.prompt = trim(head.substr(0, *start));
            settings = head.substr(*start);
        }
    } else {
        // With a marker present, settings are looked for only behind it, so a line in the positive
        // prompt that resembles a setting stays in the prompt.
        const auto tail = text.substr(marker + kMarker.size());
        if (auto start = find_a1111_settings_start(tail)) {
            out.negative_prompt = trim(tail.substr(0, *start));
            settings = tail.substr(*start);
        } else {
            out.negative_prompt = trim(tail);
        }
    }
    if (settings) parse_a1111_settings(*settings, out);
    return out;
}

ComfyUiReading parse_comfyui_workflow(std::string_view text, const std::vector<std::string>& prompt_node_ids,
                                      const std::vector<std::string>& negative_node_ids) {
    ComfyUiReading reading;
    reading.metadata.format = "comfyui";
    // Checked apart from parsing so that excess depth carries a message, while text that is not a
    // JSON object returns without one.
    if (!nesting_within(text, kMaxGraphDepth)) {
        reading.error = too_deep_message();
        return reading;
    }
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return reading;
    reading.metadata.prompt = joined_texts(root, prompt_node_ids, kPositiveInputs);
    reading.metadata.negative_prompt = joined_texts(root, negative_node_ids, kNegativeInputs);
    read_sampler_settings(root, reading.metadata);
    reading.prompts_found = reading.metadata.prompt || reading.metadata.negative_prompt;
    return reading;
}

std::vector<std::string> split_node_id_list(std::string_view text) {
    std::vector<std::string> ids;
    while (true) {
        const auto comma = text.find(',');
        // The last piece has no comma, and substr with npos takes all that is left. "3, 7,,9"
        // gives 3, 7 and 9, since blank pieces are dropped.
        const auto piece = util::trim_unicode_white_space(text.substr(0, comma));
        if (!piece.empty()) ids.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return ids;
}

// Accepts a JSON array of strings or a comma-separated list. "[]" is a valid empty list; an array
// with any other kind of element, or broken JSON, falls through to the comma split. Ids from JSON
// are kept exactly as written, while split ones are trimmed.
std::vector<std::string> parse_comfyui_node_ids(const std::optional<std::string>& text) {
    std::vector<std::string> ids;
    if (!text) return ids;
    const std::string trimmed(util::trim_unicode_white_space(*text));
    if (trimmed.empty()) return ids;
    if (trimmed.front() == '[') {
        auto array = parse_graph(trimmed);
        if (!array.is_discarded() && array.is_array() &&
            std::all_of(array.begin(), array.end(), [](const auto& v) { return v.is_string(); })) {
            for (const auto& v : array)
                if (!v.template get_ref<const std::string&>().empty()) ids.push_back(v.template get<std::string>());
            return ids;
        }
    }
    return split_node_id_list(trimmed);
}

// Lists the graph's nodes in sorted key order. Nothing is returned when the text is not a JSON
// object or nests too deeply; an empty object gives an empty list.
std::optional<std::vector<ComfyUiNode>> comfyui_graph_nodes(std::string_view text) {
    static constexpr std::array<std::string_view, 7> kTextInputs = {"text",   "string",   "prompt",  "clip_l",
                                                                    "clip_g", "positive", "negative"};
    json root = parse_graph(text);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    std::vector<ComfyUiNode> nodes;
    nodes.reserve(root.size());
    for (const auto& [id, node] : root.items()) {
        // Set up so that an entry that is no object, or has no textual class_type, still appears
        // in the list under its id.
        ComfyUiNode out{id, "Unknown", std::nullopt, std::nullopt};
        if (node.is_object())
            if (auto type = node.find("class_type"); type != node.end() && type->is_string())
                out.node_type = type->get<std::string>();
        if (auto found = node_text_input(node, kTextInputs)) {
            out.field = std::string(found->input);
            out.text = std::move(found->text);
        }
        nodes.push_back(std::move(out));
    }
    return nodes;
}

ExtractionResult extract_generation_metadata(const std::string& path, std::string_view metadata_format,
                                             const std::vector<std::string>& prompt_node_ids,
                                             const std::vector<std::string>& negative_node_ids) {
    // The file is read before the format is considered, so a missing or unreadable one is an error
    // even for "none".
    auto chunks = read_png_text_chunks(path);
    if (!chunks) return {"error", std::nullopt, chunks.error()};
    if (chunks->empty() || metadata_format == "none") return {"no_metadata", std::nullopt, std::nullopt};
    if (metadata_format == "a1111") return read_a1111(*chunks);
    if (metadata_format == "comfyui") return read_comfyui(*chunks, prompt_node_ids, negative_node_ids);
    // `parameters` takes precedence, and once it is present the graph is not tried, even if that
    // text yields nothing. A `prompt` text must be valid JSON to be taken for a graph here, while
    // the explicit "comfyui" format skips that test.
    if (metadata_format == "auto") {
        if (find_chunk(*chunks, "parameters")) return read_a1111(*chunks);
        if (has_comfyui_prompt(*chunks)) return read_comfyui(*chunks, prompt_node_ids, negative_node_ids);
    }
    // Also the answer for a format name not handled above.
    return {"no_metadata", std::nullopt, std::nullopt};
}

}  // namespace mirrowdale::services::metadata
