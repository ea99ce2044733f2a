/*
 * Gathers the files of a scan into batches, has the pool read each batch in chunks, and imports
 * the batches on the caller's thread, oldest first. A full batch is submitted from `add`, and a
 * queue grown past `kAhead` makes that same call write the oldest one. `finish` submits the partly
 * filled batch and drains the queue, so it has to come last. Chunks share ownership of their
 * batch, so one still running keeps its files alive.
 */
#include "services/task_queue/scan_imports.hpp"

#include <sched.h>

#include <algorithm>

namespace mirrowdale::services::task_queue {

namespace {
constexpr std::size_t kMostReaders = 7;
}  // namespace

std::size_t scan_reader_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const auto processors = static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    // On a single processor this gives 0, and the writer then does each read itself inside `wait`.
    return std::min(processors - 1, kMostReaders);
}

// `files` no longer grows once the batch is submitted, so chunks on different threads can work on
// their own ranges without a lock.
struct ScanImports::Batch {
    std::vector<FileReading> files;
    std::vector<std::shared_ptr<ReadAhead::Task>> reads;
};

// Reads files [first, last) of a batch, which it keeps alive for as long as it may run.
class ScanImports::Chunk final : public ReadAhead::Task {
public:
    Chunk(const ImportContext& context, bool fast, std::shared_ptr<Batch> batch, std::size_t first, std::size_t last)
        : context_(context), fast_(fast), batch_(std::move(batch)), first_(first), last_(last) {}

private:
    void work() override {
        for (std::size_t i = first_; i < last_; ++i) batch_->files[i].read_ahead(context_.tools, context_.clock, fast_);
    }

    const ImportContext& context_;
    bool fast_;
    std::shared_ptr<Batch> batch_;
    std::size_t first_, last_;
};

ScanImports::ScanImports(const ImportContext& context, const db::Library& library, std::int64_t directory_id, bool fast,
                         ReadAhead& readers, OnAnswer on_answer)
    : context_(context),
      library_(library),
      directory_id_(directory_id),
      fast_(fast),
      readers_(readers),
      on_answer_(std::move(on_answer)),
      filling_(std::make_shared<Batch>()) {}

ScanImports::~ScanImports() {
    // A batch and the reads of its files hold one another.
    for (auto& batch : submitted_) batch->reads.clear();
}

void ScanImports::add(FileReading file) {
    filling_->files.push_back(std::move(file));
    if (filling_->files.size() == kBatch) submit();
}

void ScanImports::finish() {
    submit();
    while (!submitted_.empty()) write_oldest();
    if (written_) fold_directory_log(library_, directory_id_);
}

void ScanImports::submit() {
    auto& batch = filling_;
    if (batch->files.empty()) return;
    // With 40 files the ranges are [0, 16), [16, 32) and [32, 40).
    for (std::size_t first = 0; first < batch->files.size(); first += kChunk) {
        auto chunk =
            std::make_shared<Chunk>(context_, fast_, batch, first, std::min(first + kChunk, batch->files.size()));
        batch->reads.push_back(chunk);
        readers_.post(std::move(chunk));
    }
    submitted_.push_back(std::exchange(filling_, std::make_shared<Batch>()));
    // With `kAhead` at 2, submitting a third batch writes the first, leaving two queued.
    if (submitted_.size() > kAhead) write_oldest();
}

void ScanImports::write_oldest() {
    auto batch = std::move(submitted_.front());
    submitted_.pop_front();
    // The import takes the same `files` the chunks write into, so all of them must be done first.
    for (auto& read : batch->reads) readers_.wait(*read);
    // Breaks the ownership cycle between batch and chunks; otherwise neither would be freed.
    batch->reads.clear();
    auto answers = import_files(context_, library_, std::span<FileReading>(batch->files), directory_id_, fast_);
    written_ = true;
    for (std::size_t i = 0; i < batch->files.size(); ++i) on_answer_(batch->files[i].path(), answers[i]);
}

}  // namespace mirrowdale::services::task_queue
