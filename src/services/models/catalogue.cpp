/*
 * Keeps the fixed table of downloadable models and works out where each one's files lie on disk
 * and on the hub. A caller finds a row by name, takes the model's pin from `effective_pins` and
 * passes both to `model_file_url`. `record_model_pin` writes the same `pins.json` that
 * `effective_pins` reads anew on each call, so a recorded pin counts from the next call on. What
 * may appear in that file is decided by `parse_pin`, which checks every entry before it is used.
 */
#include "services/models/catalogue.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/try.hpp"

namespace mirrowdale::services::models {

namespace fs = std::filesystem;

namespace {

// Built on the first call and never changed afterwards, so the span from `model_catalogue` and the
// pointers from `find_model` stay valid while the program runs.
const std::vector<ModelDefinition>& rows() {
    // Rows fill `ModelDefinition` by position; the flag after the repository chooses the
    // publisher's account in `model_file_url`. Changing a subdirectory makes files already
    // downloaded count as missing, because `model_files_on_disk` looks only in the new place.
    static const std::vector<ModelDefinition> catalogue{
        {"vit-v3",
         "ViT V3",
         "WD14 ViT V3 image tagger",
         "tagger/vit-v3",
         "wd-vit-tagger-v3",
         true,
         {{"model.onnx"}, {"selected_tags.csv"}}},
        {"eva02-large-v3",
         "EVA02 Large V3",
         "Higher-quality WD14 EVA02 Large V3 image tagger",
         "tagger/eva02-large-v3",
         "wd-eva02-large-tagger-v3",
         true,
         {{"model.onnx"}, {"selected_tags.csv"}}},
        {"swinv2-v3",
         "SwinV2 V3",
         "WD14 SwinV2 V3 image tagger",
         "tagger/swinv2-v3",
         "wd-swinv2-tagger-v3",
         true,
         {{"model.onnx"}, {"selected_tags.csv"}}},
        {"age-detector",
         "Age Detection Model",
         "Deep learning model for apparent age detection",
         "age-detector",
         "age-detection",
         false,
         {{"model.onnx"}}},
    };
    return catalogue;
}

// SHA-256 gives 32 bytes, hence 64 hex digits. Upper-case letters are refused here, so callers
// must lower the text first, as `parse_pin` does.
bool is_hex_digest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::expected<ModelPin, std::string> parse_pin(const std::string& model, const nlohmann::json& entry) {
    auto bad = [&](std::string_view what) {
        return std::unexpected(fmt::format("Model pins of '{}': {}", model, what));
    };
    if (!entry.is_object()) return bad("not an object");
    ModelPin pin;
    auto revision = entry.find("revision");
    if (revision == entry.end() || !revision->is_string() || revision->get<std::string>().empty())
        return bad("\"revision\" must be a non-empty string");
    pin.revision = revision->get<std::string>();
    // The revision goes into the download address unescaped. A slash, question mark, hash or
    // percent sign would change which path is asked for, so a value such as "refs/pr/1" is
    // refused.
    if (pin.revision.find_first_of("/?#%") != std::string::npos) return bad("\"revision\" is not a revision");
    if (auto account = entry.find("account"); account != entry.end()) {
        if (!account->is_string()) return bad("\"account\" must be a string");
        pin.account = account->get<std::string>();
        if (pin.account.find_first_of("/?#%") != std::string::npos) return bad("\"account\" is not an account");
    }
    // Unlike a wrong `account`, a `recorded_from` that is not a string is ignored, and the pin
    // then counts as written by hand.
    if (auto recorded = entry.find("recorded_from"); recorded != entry.end() && recorded->is_string())
        pin.recorded_from = recorded->get<std::string>();
    auto digests = entry.find("sha256");
    if (digests == entry.end() || !digests->is_object()) return bad("\"sha256\" must be an object");
    for (auto& [file, digest] : digests->items()) {
        // A digest that is not a string becomes empty text and fails the length check below, so
        // one message covers both mistakes. An empty "sha256" object passes and gives a pin
        // without digests.
        std::string hex = digest.is_string() ? digest.get<std::string>() : "";
        // The cast to unsigned char matters: `std::tolower` is undefined for negative values,
        // which a plain char can hold for non-ASCII bytes.
        for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!is_hex_digest(hex)) return bad(fmt::format("the digest of {} is not 64 hex digits", file));
        pin.sha256[file] = hex;
    }
    return pin;
}

}  // namespace

std::span<const ModelDefinition> model_catalogue() { return rows(); }

const ModelDefinition* find_model(std::string_view name) {
    for (auto& row : rows())
        if (row.name == name) return &row;
    return nullptr;
}

fs::path model_dir(const fs::path& data_dir, const ModelDefinition& model) {
    // A subdirectory may have several levels: "tagger/vit-v3" ends up as models/tagger/vit-v3
    // below the data directory.
    return data_dir / "models" / fs::path(std::string(model.subdirectory));
}

bool model_files_on_disk(const fs::path& data_dir, const ModelDefinition& model) {
    const fs::path dir = model_dir(data_dir, model);
    for (auto& file : model.files) {
        std::error_code ec;
        // The error-code overload makes a path that cannot be examined count as missing instead of
        // throwing. Only presence is checked here, not the digest.
        if (!fs::is_regular_file(dir / std::string(file.filename), ec)) return false;
    }
    return true;
}

std::map<std::string, ModelPin> builtin_model_pins() { return {}; }

ModelSource model_source_from_environment() {
    ModelSource source;
    auto text = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        // An empty variable counts as unset, so it leaves the default in place.
        if (!value || !*value) return std::nullopt;
        return std::string(value);
    };
    // Trailing slashes go because `model_file_url` puts its own slash after the hub.
    if (auto hub = text("MIRROWDALE_MODEL_HUB")) {
        while (hub->ends_with('/')) hub->pop_back();
        source.hub = *hub;
    }
    if (auto ca = text("MIRROWDALE_MODEL_HUB_CA")) source.ca_file = *ca;
    if (auto account = text("MIRROWDALE_MODEL_TAGGER_ACCOUNT")) source.tagger_account = *account;
    if (auto account = text("MIRROWDALE_MODEL_AGE_ACCOUNT")) source.age_account = *account;
    return source;
}

std::expected<void, std::string> record_model_pin(const fs::path& data_dir, std::string_view model,
                                                  const ModelPin& pin) {
    // One lock for all callers spans the read, the change and the write. Without it, two downloads
    // recording their pins together could both read the old file, and the later write would drop
    // the other's entry. It does not reach other processes.
    static std::mutex writing;
    std::lock_guard lock(writing);
    const fs::path file = data_dir / "models" / "pins.json";
    // The ordered type keeps the entries in the order they have in the file; plain
    // `nlohmann::json` would sort them by name.
    nlohmann::ordered_json pins = nlohmann::ordered_json::object();
    std::error_code ec;
    if (fs::exists(file, ec)) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Parsing without exceptions marks broken text as discarded. The function then answers an
        // error and leaves the file as it is, so a slip in a hand-edited file does not cost the
        // other pins.
        pins = nlohmann::ordered_json::parse(text.str(), nullptr, false);
        if (pins.is_discarded() || !pins.is_object())
            return std::unexpected(fmt::format("{} is not a JSON object", file.string()));
    }
    nlohmann::ordered_json entry{{"revision", pin.revision}};
    if (!pin.account.empty()) entry["account"] = pin.account;
    entry["sha256"] = pin.sha256;
    if (!pin.recorded_from.empty()) entry["recorded_from"] = pin.recorded_from;
    // The model's old entry is replaced whole, so a digest that is not in `pin` is gone after
    // this.
    pins[std::string(model)] = std::move(entry);
    return util::write_file_atomic(file, pins.dump(2) + "\n");
}

std::expected<std::map<std::string, ModelPin>, std::string> effective_pins(const ModelSource& source,
                                                                           const fs::path& data_dir) {
    auto pins = source.pins;
    const fs::path file = data_dir / "models" / "pins.json";
    std::error_code ec;
    // A failed existence check also reads as no file, and the source's own pins are used alone.
    if (!fs::exists(file, ec)) return pins;
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return std::unexpected(fmt::format("Failed to read {}", file.string()));
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::unexpected(fmt::format("{} is not a JSON object", file.string()));
    // One bad entry makes the whole file unusable, whichever model the caller wanted.
    for (auto& [model, entry] : parsed.items()) {
        TRY(pin, parse_pin(model, entry));
        // The file's pin replaces the source's pin entirely. The digests are not merged, since
        // those of one revision need not fit the files of another.
        pins[model] = std::move(pin);
    }
    return pins;
}

std::string model_file_url(const ModelSource& source, const ModelDefinition& model, const ModelPin& pin,
                           std::string_view filename) {
    // An empty account in the pin falls back to the source's account for that kind of model. For
    // vit-v3 with account "acct" and revision "abc", the part after the hub is
    // acct/wd-vit-tagger-v3/resolve/abc/model.onnx.
    const std::string& account =
        !pin.account.empty() ? pin.account : (model.tagger ? source.tagger_account : source.age_account);
    return fmt::format("{}/{}/{}/resolve/{}/{}", source.hub, account, model.repository, pin.revision, filename);
}

}  // namespace mirrowdale::services::models
