#pragma once
// The downloadable models: three WD14 image taggers used by the automatic tagger and one age
// detection model.  Each file is fetched from the model hub at a pinned revision and must match
// its pinned SHA-256 digest before it takes its final name; a file without a pin is not fetched.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirrowdale::services::models {

struct ModelFile {
    std::string_view filename;
};

struct ModelDefinition {
    std::string_view name;
    std::string_view display_name;
    std::string_view description;
    std::string_view subdirectory;  // below the data directory's `models` folder
    std::string_view repository;    // the hub repository
    bool tagger;                    // published by the tagger account, else by the age-model account
    std::vector<ModelFile> files;   // in download order
};

std::span<const ModelDefinition> model_catalogue();
// Exact, case-sensitive.
const ModelDefinition* find_model(std::string_view name);

std::filesystem::path model_dir(const std::filesystem::path& data_dir, const ModelDefinition& model);
// True when every file of the model exists as a regular file (following links).
bool model_files_on_disk(const std::filesystem::path& data_dir, const ModelDefinition& model);

// The pinned revision of a model and the digest of each of its files.
struct ModelPin {
    std::string revision;
    std::string account;                        // replaces the source's publisher account when not empty
    std::map<std::string, std::string> sha256;  // file name -> lower-case hex digest
};

// Where model files come from.  The hub's address and the publishers' accounts are settings;
// `pins` starts with the program's own and is extended by `models/pins.json` of the data
// directory ({"<model>": {"revision": "...", "sha256": {"<file>": "<hex>"}}}).
struct ModelSource {
    std::string hub = "https://huggingface.co";
    std::string tagger_account = "SmilingWolf";
    std::string age_account = "";
    // An added trust root for the hub's certificate (a local mirror's own CA); the system's roots otherwise.
    std::optional<std::filesystem::path> ca_file;
    std::map<std::string, ModelPin> pins;
};

// The program's pins: none are known yet, so every model needs its entry in `models/pins.json`.
std::map<std::string, ModelPin> builtin_model_pins();

// The source's pins with those of `{data}/models/pins.json` laid over them, or why that file
// cannot be used.  A missing file adds nothing.
std::expected<std::map<std::string, ModelPin>, std::string> effective_pins(const ModelSource& source,
                                                                           const std::filesystem::path& data_dir);

// {hub}/{account}/{repository}/resolve/{revision}/{filename}, the pin's account before the source's.
std::string model_file_url(const ModelSource& source, const ModelDefinition& model, const ModelPin& pin,
                           std::string_view filename);

}  // namespace mirrowdale::services::models
