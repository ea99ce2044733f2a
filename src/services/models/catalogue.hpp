#pragma once
// The downloadable models: three WD14 image taggers used by the automatic tagger and one age
// detection model.  Each file is fetched from the model hub at a fixed commit and must match its
// SHA-256 digest before it takes its final name.  The first download of a model pins the commit the
// hub's `main` names and the digests the hub declares, in `models/pins.json`; every later download
// uses that pin only.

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
    // The hub the pin was learnt from, for a pin the program recorded; empty for one written by
    // hand.  A recorded pin may learn a missing file's digest from the hub at its own commit.
    std::string recorded_from;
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

// The program's pins: none are built in; they come from `models/pins.json`.
std::map<std::string, ModelPin> builtin_model_pins();

// The real hub unless $MIRROWDALE_MODEL_HUB names another (an HTTPS address), with
// $MIRROWDALE_MODEL_HUB_CA an added trust root and $MIRROWDALE_MODEL_TAGGER_ACCOUNT and
// $MIRROWDALE_MODEL_AGE_ACCOUNT the publishers' accounts.
ModelSource model_source_from_environment();

// Sets the model's entry of `{data}/models/pins.json` to `pin`, keeping the other entries; the file
// is replaced atomically.
std::expected<void, std::string> record_model_pin(const std::filesystem::path& data_dir, std::string_view model,
                                                  const ModelPin& pin);

// The source's pins with those of `{data}/models/pins.json` laid over them, or why that file
// cannot be used.  A missing file adds nothing.
std::expected<std::map<std::string, ModelPin>, std::string> effective_pins(const ModelSource& source,
                                                                           const std::filesystem::path& data_dir);

// {hub}/{account}/{repository}/resolve/{revision}/{filename}, the pin's account before the source's.
std::string model_file_url(const ModelSource& source, const ModelDefinition& model, const ModelPin& pin,
                           std::string_view filename);

}  // namespace mirrowdale::services::models
