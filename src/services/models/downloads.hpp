#pragma once
// Model downloads and their progress.  One download per model at a time, each on a thread of its
// own; a file is written under "{name}.part", checked against its pinned SHA-256 digest (or, on a
// model's first download, the digest the hub declares at the commit its `main` names, which then
// becomes the pin) and only then renamed into place, so a failed, cut or cancelled download leaves
// no partial file behind.
// Progress is kept in memory only; after a restart a model's state comes from the disk.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/models/catalogue.hpp"

namespace mirrowdale::services::models {

enum class ModelDownloadStatus { NotDownloaded, Downloading, Downloaded, Failed };

std::string_view status_word(ModelDownloadStatus status);

struct ModelDownloadProgress {
    ModelDownloadStatus status = ModelDownloadStatus::Downloading;  // never NotDownloaded in a record
    double progress = 0.0;                                          // percent
    std::optional<std::string> error;                               // only when Failed
};

class ModelDownloads {
public:
    explicit ModelDownloads(std::filesystem::path data_dir, ModelSource source = {});
    ~ModelDownloads();
    ModelDownloads(const ModelDownloads&) = delete;
    ModelDownloads& operator=(const ModelDownloads&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    void set_source(ModelSource source);

    // Downloaded when the files are already on disk (no request is made), else Downloading: a
    // download is started unless one already runs.  Touches the disk: call it off the async threads.
    ModelDownloadStatus start(const ModelDefinition& model);

    std::optional<ModelDownloadProgress> record(std::string_view name) const;
    // {"name", "display_name", "description", "status", "progress", "on_disk", "model_dir", "files", "error",
    //  "pinned_revision"}.
    nlohmann::ordered_json status_json(const ModelDefinition& model) const;

    // Cancels the running downloads (each removes its partial file) and waits for them.
    void stop_all();

private:
    void run(const ModelDefinition& model);
    std::optional<std::string> fetch_all(const ModelDefinition& model);
    void update(std::string_view name, const ModelDownloadProgress& record);
    void set_progress(std::string_view name, double progress);
    void mark_failed(std::string_view name, std::string error);

    std::filesystem::path data_dir_;
    mutable std::mutex mutex_;
    ModelSource source_;
    std::map<std::string, ModelDownloadProgress, std::less<>> records_;
    std::vector<std::thread> workers_;
    std::atomic<bool> cancel_{false};
};

}  // namespace mirrowdale::services::models
