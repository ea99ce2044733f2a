/*
 * Fetches model files from a hub on background threads and gives a file its final name only once
 * its digest has matched. start() enters a Downloading record and launches run(), which hands the
 * work to fetch_all() and writes the outcome back into the record. fetch_all() settles the commit
 * and digests first, then streams each missing file through a PartFile, verifies it, renames it
 * and records its digest. Callers and workers share records_, source_ and workers_ under mutex_,
 * which is released before network transfers and joins; cancel_ is an atomic that workers poll.
 */
#include "services/models/downloads.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "services/lada/download.hpp"
#include "services/lada/text.hpp"
#include "services/models/hub.hpp"
#include "util/errno_text.hpp"

namespace mirrowdale::services::models {

namespace fs = std::filesystem;

namespace {

// The same words hub_file_head() returns on cancellation, so a cancelled record reads alike
// whichever request was running.
constexpr std::string_view kCancelled = "Model download was cancelled";

using util::errno_text;

// One file being written under its partial name, with its running digest.
class PartFile {
public:
    // The digest starts here and finish() ends it, so one PartFile serves exactly one download
    // attempt.
    explicit PartFile(fs::path path) : path_(std::move(path)), ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    // Unless kept_ is set, the partial file goes away with the object, which is why the early
    // returns in fetch_all() need no cleanup. That holds even if open() was not reached, so a
    // leftover of the same name is removed too. The error code overload keeps a failed removal
    // from throwing out of a destructor.
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    bool opened() const { return fd_ >= 0; }
    std::uint64_t received() const { return received_; }

    std::optional<std::string> open() {
        // O_TRUNC drops the bytes of an earlier attempt, so file, digest and byte count all begin
        // at zero; there is no resuming. O_NOFOLLOW makes the open fail if the partial name is a
        // symbolic link.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            kept_ = true;  // nothing of ours to remove
            return fmt::format("Failed to create {}: {}", path_.string(), errno_text());
        }
        return std::nullopt;
    }
    // Hashes the chunk first and then writes it. After an error the digest covers more than the
    // file holds, so the object can't be written to further.
    std::optional<std::string> write(std::string_view chunk) {
        EVP_DigestUpdate(ctx_.get(), chunk.data(), chunk.size());
        // write() may take fewer bytes than asked: if 4 of 10 are taken, the next pass sends the
        // remaining 6 from offset 4. An interrupted call is repeated with the offset unchanged,
        // and an empty chunk skips the loop.
        for (std::size_t done = 0; done < chunk.size();) {
            const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero counts as a failure as well, since retrying it could loop forever; errno is not
            // set in that case, hence the fixed text.
            if (n <= 0)
                return fmt::format("Failed to write {}: {}", path_.string(), n < 0 ? errno_text() : "no bytes written");
            done += static_cast<std::size_t>(n);
        }
        received_ += chunk.size();
        return std::nullopt;
    }
    // Syncs and closes the file and answers its digest in lower-case hex.
    std::expected<std::string, std::string> finish() {
        // Syncing comes before the rename in fetch_all(), so the final name does not point at data
        // the disk has yet to receive. If it fails, fd_ stays open and the destructor closes and
        // removes the file.
        int result;
        do {
            result = ::fsync(fd_);
        } while (result != 0 && errno == EINTR);
        if (result != 0) return std::unexpected(fmt::format("Failed to sync {}: {}", path_.string(), errno_text()));
        ::close(fd_);
        // Stops the destructor from closing this number again, which by then may belong to a file
        // another thread opened. It also makes opened() false from here on.
        fd_ = -1;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(ctx_.get(), digest, &length);
        return lada::hex_lower(digest, length);
    }
    // After a failed rename the complete, verified file is left under its partial name.
    void keep() { kept_ = true; }

private:
    fs::path path_;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
    int fd_ = -1;
    std::uint64_t received_ = 0;
    bool kept_ = false;
};

// A rename is a change to the folder, so the folder needs its own sync to make the new name
// survive a power loss. This is best effort: errors are ignored because the file is already in
// place.
void sync_folder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Pickled weights run code as they load.
bool loads_as_code(std::string_view filename) {
    // Only the name is looked at, not the content. A match makes fetch_all() insist on a revision
    // and a digest from the pins instead of accepting what the hub declares.
    for (std::string_view suffix : {".pt", ".pth", ".pkl", ".pickle", ".ckpt", ".bin"})
        if (filename.ends_with(suffix)) return true;
    return false;
}

// The Git blob id of a file's bytes: SHA-1 of "blob {size}\0" and the bytes.
std::expected<std::string, std::string> git_blob_sha1(const fs::path& path) {
    std::error_code ec;
    // The size is hashed ahead of the bytes, so it must be known before reading begins. PartFile
    // has already closed the file by then, so its length is final.
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), ec.message()));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
    // A 5-byte file gives "blob 5", which is 6 characters, and 7 bytes are hashed with the NUL.
    const std::string header = fmt::format("blob {}", size);
    EVP_DigestUpdate(ctx.get(), header.data(), header.size() + 1);  // with its terminating NUL
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), errno_text()));
    // Reading in 64 KiB pieces keeps memory use flat whatever the size of the file.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), errno_text()));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // SHA-1 gives 20 bytes, hence 40 hex digits, the same form as the git_blob_sha1 it is compared
    // with.
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return lada::hex_lower(digest, length);
}

// Gives the number and its standard phrase, such as "404 Not Found". The phrase is rebuilt as a
// std::string_view because Beast returns its own string type.
std::string http_status_text(long status) {
    const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

std::string_view status_word(ModelDownloadStatus status) {
    switch (status) {
        case ModelDownloadStatus::NotDownloaded:
            return "not_downloaded";
        case ModelDownloadStatus::Downloading:
            return "downloading";
        case ModelDownloadStatus::Downloaded:
            return "downloaded";
        case ModelDownloadStatus::Failed:
            return "failed";
    }
    // Reached only by a value outside the enumerators. With no default case above, compilers can
    // warn when a new status is added without a word.
    return "failed";
}

ModelDownloads::ModelDownloads(fs::path data_dir, ModelSource source)
    : data_dir_(std::move(data_dir)), source_(std::move(source)) {
    // Pins given by the caller replace the built-in ones as a whole; the two sets are not merged
    // here.
    if (source_.pins.empty()) source_.pins = builtin_model_pins();
}

// Workers use this object through a captured pointer, and destroying a joinable std::thread ends
// the process, so they have to be joined first.
ModelDownloads::~ModelDownloads() { stop_all(); }

// A worker copies the source once at the start of fetch_all(), so a change made after that affects
// later downloads but not the running one.
void ModelDownloads::set_source(ModelSource source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

ModelDownloadStatus ModelDownloads::start(const ModelDefinition& model) {
    // Looked up before taking the lock, so slow disk access does not hold up workers reporting
    // progress.
    const bool on_disk = model_files_on_disk(data_dir_, model);
    std::lock_guard lock(mutex_);
    // Files on disk win over whatever the record says, so an earlier Failed entry is replaced
    // here.
    if (on_disk) {
        records_.insert_or_assign(std::string(model.name),
                                  ModelDownloadProgress{ModelDownloadStatus::Downloaded, 100.0, {}});
        return ModelDownloadStatus::Downloaded;
    }
    auto found = records_.find(model.name);
    // Checking and inserting happen under one lock, so two simultaneous calls can't both launch a
    // worker for the same model.
    if (found != records_.end() && found->second.status == ModelDownloadStatus::Downloading)
        return ModelDownloadStatus::Downloading;
    // A fresh record clears an earlier error and percentage. It has to exist for the worker,
    // because set_progress() and mark_failed() ignore a name without a record.
    records_.insert_or_assign(std::string(model.name), ModelDownloadProgress{});
    // The thread holds the model by reference, so the definition must outlive the download.
    workers_.emplace_back([this, &model] { run(model); });
    return ModelDownloadStatus::Downloading;
}

std::optional<ModelDownloadProgress> ModelDownloads::record(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto found = records_.find(name);
    if (found == records_.end()) return std::nullopt;
    // Returns a copy, so the caller can read it after the lock is gone.
    return found->second;
}

nlohmann::ordered_json ModelDownloads::status_json(const ModelDefinition& model) const {
    const bool on_disk = model_files_on_disk(data_dir_, model);
    // record() locks mutex_ itself and std::mutex is not recursive, so this must not be called
    // with the lock held.
    const auto held = record(model.name);
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (auto& file : model.files) files.push_back(file.filename);
    // Stays null when a held percentage is not finite, since JSON has no form for NaN or infinity.
    nlohmann::ordered_json progress = nullptr;
    if (!held)
        progress = on_disk ? 100.0 : 0.0;
    else if (std::isfinite(held->progress))
        progress = held->progress;
    // The commit the model is pinned to, once a download recorded it or a hand pin names it.
    std::optional<std::string> pinned;
    {
        ModelSource source;
        {
            std::lock_guard lock(mutex_);
            // The copy lets effective_pins() run without the lock. If it reports an error, the
            // status is still answered, with a null pinned_revision.
            source = source_;
        }
        if (auto pins = effective_pins(source, data_dir_); pins)
            if (auto found = pins->find(std::string(model.name)); found != pins->end()) pinned = found->second.revision;
    }
    // A held record outranks the disk here, so "failed" can appear together with "on_disk": true.
    // Without a record, as after a restart, the disk decides.
    const ModelDownloadStatus status =
        held ? held->status : (on_disk ? ModelDownloadStatus::Downloaded : ModelDownloadStatus::NotDownloaded);
    return nlohmann::ordered_json{
        {"name", model.name},
        {"display_name", model.display_name},
        {"description", model.description},
        {"status", status_word(status)},
        {"progress", progress},
        {"on_disk", on_disk},
        {"model_dir", model_dir(data_dir_, model).string()},
        {"files", files},
        {"error", held && held->error ? nlohmann::ordered_json(*held->error) : nlohmann::ordered_json(nullptr)},
        {"pinned_revision", pinned ? nlohmann::ordered_json(*pinned) : nlohmann::ordered_json(nullptr)},
    };
}

void ModelDownloads::stop_all() {
    // Raised before the joins so that running transfers stop early instead of being waited out.
    cancel_.store(true);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // The threads are moved out so that joining happens without the lock. Workers need mutex_
        // to store their outcome, and joining while holding it would deadlock.
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        if (worker.joinable()) worker.join();
    // Lowered only after the joins, so the stopped workers can't miss it, and a later start() is
    // not cancelled at once.
    cancel_.store(false);
}

void ModelDownloads::update(std::string_view name, const ModelDownloadProgress& record) {
    std::lock_guard lock(mutex_);
    records_.insert_or_assign(std::string(name), record);
}

void ModelDownloads::set_progress(std::string_view name, double progress) {
    std::lock_guard lock(mutex_);
    // A missing name is ignored; progress alone never creates a record.
    if (auto found = records_.find(name); found != records_.end()) found->second.progress = progress;
}

void ModelDownloads::mark_failed(std::string_view name, std::string error) {
    std::lock_guard lock(mutex_);
    auto found = records_.find(name);
    if (found == records_.end()) return;
    // The percentage is left as it was, so a failed record shows how far the download got.
    found->second.status = ModelDownloadStatus::Failed;
    found->second.error = std::move(error);
}

void ModelDownloads::run(const ModelDefinition& model) {
    // A cancelled download also ends here, as Failed with the cancellation text as its error.
    if (auto error = fetch_all(model)) return mark_failed(model.name, std::move(*error));
    update(model.name, ModelDownloadProgress{ModelDownloadStatus::Downloaded, 100.0, {}});
}

// Answers nothing on success, else the message for the record. What can be refused from the pins
// alone is refused before the first file is fetched.
std::optional<std::string> ModelDownloads::fetch_all(const ModelDefinition& model) {
    const fs::path dir = model_dir(data_dir_, model);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fmt::format("Failed to create {}: {}", dir.string(), ec.message());
    // One copy serves the whole download, so its files can't come from two different sources.
    ModelSource source;
    {
        std::lock_guard lock(mutex_);
        source = source_;
    }
    if (!source.hub.starts_with("https://")) return fmt::format("The model hub {} is not an HTTPS address", source.hub);
    auto pins = effective_pins(source, data_dir_);
    if (!pins) return pins.error();
    const fs::path pins_file = data_dir_ / "models" / "pins.json";
    // Stays empty if the model has no pin; an empty revision then leads into the first-download
    // branch below.
    ModelPin pin;
    if (auto found = pins->find(std::string(model.name)); found != pins->end()) {
        pin = found->second;
    }
    // An account named by the pin is enough; the source's account for this kind of model is needed
    // only without one.
    if (pin.account.empty() && (model.tagger ? source.tagger_account : source.age_account).empty())
        return fmt::format("No hub account is set for the publisher of '{}'; set {}", model.name,
                           model.tagger ? "MIRROWDALE_MODEL_TAGGER_ACCOUNT" : "MIRROWDALE_MODEL_AGE_ACCOUNT");
    if (pin.revision.empty()) {
        // A file that runs code as it loads is only ever fetched at a pin written by hand.
        for (auto& file : model.files)
            if (loads_as_code(file.filename))
                return fmt::format(
                    "Model '{}' has no pinned revision; add it with the SHA-256 digests of its files to {}", model.name,
                    pins_file.string());
        // First download: the commit `main` names now becomes the model's pin.
        ModelPin main{"main", "", "", {}};
        // The first file's answer names the commit for the whole model, so the rest stay on it
        // even if `main` moves meanwhile. This needs at least one entry in model.files.
        auto head = hub_file_head(source, model_file_url(source, model, main, model.files.front().filename),
                                  model.files.front().filename, cancel_);
        if (!head) return head.error();
        pin.revision = head->commit;
        // A non-empty recorded_from marks a pin learned from the hub, in contrast to one written
        // by hand; the digest check below depends on it.
        pin.recorded_from = source.hub;
    }
    // A hand-written pin must carry a digest for each file. A recorded one may lack some, for
    // instance after an interrupted first download, but not for a file that loads as code.
    for (auto& file : model.files)
        if ((pin.recorded_from.empty() || loads_as_code(file.filename)) &&
            !pin.sha256.contains(std::string(file.filename)))
            return fmt::format("Model '{}' has no pinned SHA-256 digest for {}; add it to {}", model.name,
                               file.filename, pins_file.string());

    lada::LadaDownloadClient client;
    client.ca_file = source.ca_file;
    client.total_limit = std::chrono::seconds(3600);
    // At least 1, so the percentage below never divides by zero.
    const double slots = static_cast<double>(std::max<std::size_t>(model.files.size(), 1));
    for (std::size_t i = 0; i < model.files.size(); ++i) {
        const std::string filename(model.files[i].filename);
        const fs::path target = dir / filename;
        // A file under its final name counts as done and is not hashed again, so a repeated
        // download carries on with the missing ones.
        if (fs::is_regular_file(target, ec)) continue;
        const std::string url = model_file_url(source, model, pin, filename);
        // The digest to meet: the pinned one, else the one the hub declares at the pinned commit.
        std::optional<std::string> expected_sha256;
        std::optional<std::string> expected_blob;
        if (auto pinned = pin.sha256.find(filename); pinned != pin.sha256.end()) {
            expected_sha256 = pinned->second;
        } else {
            auto head = hub_file_head(source, url, filename, cancel_);
            if (!head) return head.error();
            // The declared digest belongs to the commit that answered, so it says nothing about
            // the pinned one if the two differ.
            if (head->commit != pin.revision)
                return fmt::format("The model hub answered {} of '{}' from commit {}, not the pinned {}", filename,
                                   model.name, head->commit, pin.revision);
            expected_sha256 = head->sha256;
            expected_blob = head->git_blob_sha1;
            if (!expected_sha256 && !expected_blob)
                return fmt::format("The model hub declared no digest for {} of '{}', so it cannot be verified",
                                   filename, model.name);
        }
        // Created anew in each pass, so its destructor settles one partial file before the next
        // begins.
        PartFile part(dir / (filename + ".part"));
        std::optional<std::uint64_t> declared;
        lada::DownloadHooks hooks;
        // The hooks refer to locals of this pass and must not be used after it. The file is
        // created once the length is reported, not before the request.
        hooks.on_head = [&](std::optional<std::uint64_t> length) {
            declared = length;
            return part.open();
        };
        hooks.on_chunk = [&](std::string_view chunk) -> std::optional<std::string> {
            if (cancel_.load()) return std::string(kCancelled);
            if (auto error = part.write(chunk)) return error;
            const double f = declared && *declared > 0 ? static_cast<double>(part.received()) / *declared : 0.0;
            // Each file has an equal share whatever its size: with 4 files, half of the second
            // gives (1 + 0.5) / 4 * 100 = 37.5. The cap of 99 leaves 100 to run(), after
            // verification and renaming.
            set_progress(model.name, std::min(99.0, (static_cast<double>(i) + std::min(f, 1.0)) / slots * 100.0));
            return std::nullopt;
        };
        hooks.read_error = [&](std::string_view error) {
            return fmt::format("Failed to read {}: {}", filename, error);
        };
        hooks.http_error = [&](long status) {
            return fmt::format("HTTP {} downloading {}", http_status_text(status), filename);
        };
        auto fetched = lada::lada_download(client, url, filename, cancel_, hooks);
        // Tested before the result, so cancellation is reported as such whatever error the
        // transfer gave. A transfer that completed just as the flag rose is dropped too.
        if (cancel_.load()) return std::string(kCancelled);
        if (!fetched) return fetched.error();
        if (!part.opened()) return fmt::format("Download of {} gave no file", filename);
        // Catches both short and overlong bodies. Without a declared length the digest alone
        // decides.
        if (declared && part.received() != *declared)
            return fmt::format("Download of {} ended after {} of {} bytes", filename, part.received(), *declared);
        // Must come before the blob check and the rename, which need the file synced and closed.
        auto digest = part.finish();
        if (!digest) return digest.error();
        if (expected_sha256 && *digest != *expected_sha256)
            return pin.sha256.contains(filename)
                       ? fmt::format("{} does not match its pinned SHA-256 digest", filename)
                       : fmt::format("{} does not match the SHA-256 digest the model hub declared", filename);
        // The running digest is SHA-256, so a Git blob id needs a second pass over the file on
        // disk.
        if (!expected_sha256 && expected_blob) {
            auto blob = git_blob_sha1(dir / (filename + ".part"));
            if (!blob) return blob.error();
            if (*blob != *expected_blob)
                return fmt::format("{} does not match the digest the model hub declared", filename);
        }
        // Both names are in one folder, so the rename is a single step and readers don't see a
        // half-written file under the final name.
        fs::rename(dir / (filename + ".part"), target, ec);
        if (ec) {
            part.keep();
            return fmt::format("Failed to rename {}: {}", filename, ec.message());
        }
        // The partial name no longer belongs to this object, so the destructor must leave it
        // alone.
        part.keep();
        sync_folder(dir);
        // Stores the computed SHA-256 even when the hub offered only a Git blob id. Recording
        // after each file keeps the commit fixed if a later file fails. If recording itself fails,
        // the model is marked failed though this file stays in place.
        if (!pin.sha256.contains(filename)) {
            pin.sha256[filename] = *digest;
            if (auto recorded = record_model_pin(data_dir_, model.name, pin); !recorded)
                return fmt::format("Failed to record the pin of '{}': {}", model.name, recorded.error());
        }
    }
    return std::nullopt;
}

}  // namespace mirrowdale::services::models
