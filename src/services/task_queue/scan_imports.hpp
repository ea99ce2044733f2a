#pragma once
// The files a scan imports (those the directory does not record, and recorded ones that changed),
// recorded in the order the walk found them by the scan's own thread, the one writer the scan
// has on the directory's database, in batches of up to `kBatch` files, each in one transaction.
//
// The files of the batches after the one being written are read meanwhile (metadata, content
// hash, the size in the header, and in full mode the probe and sample hash) on the scan's read-
// ahead threads. The writer reads files too while it waits for a batch, in the same order, so it
// never waits for a read that no thread has begun; with no read-ahead threads it reads every file
// itself, one after the other. What the database decides (a known path, a content another file
// holds, the comparison of two files with one content hash) is decided by the writer alone, in
// walk order, exactly as a file-by-file import decides it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/library.hpp"
#include "services/events/events.hpp"
#include "services/import/importer.hpp"
#include "services/task_queue/read_ahead.hpp"

namespace mirrowdale::services::task_queue {

// Read-ahead threads for a scan on this machine: one fewer than the processors the process may
// run on (the writer is the other), at most seven.
std::size_t scan_reader_count();

class ScanImports {
public:
    // Files recorded in one transaction. The events of a batch go out together after its commit,
    // and the event channel holds no more than this for a listener that is busy meanwhile.
    static constexpr std::size_t kBatch = 256;
    static_assert(kBatch <= EventBus::kChannelCapacity);
    // Batches read ahead of the one being written.
    static constexpr std::size_t kAhead = 2;
    // Files read by one piece of read-ahead work.
    static constexpr std::size_t kChunk = 16;

    using Answer = std::expected<ImportOutcome, std::string>;
    // Called on the writer's thread for every file, in the order the files were added, once its
    // batch is committed.
    using OnAnswer = std::function<void(const std::string& path, const Answer& answer)>;

    // `readers` must outlive the imports.
    ScanImports(const ImportContext& context, const db::Library& library, std::int64_t directory_id, bool fast,
                ReadAhead& readers, OnAnswer on_answer);
    ~ScanImports();
    ScanImports(const ScanImports&) = delete;
    ScanImports& operator=(const ScanImports&) = delete;

    // Files added and not written by `finish` are not imported.
    void add(FileReading file);
    // Writes every file added so far, and then folds the database's log into the database (see
    // fold_directory_log).
    void finish();

private:
    struct Batch;
    class Chunk;

    void submit();
    void write_oldest();

    const ImportContext& context_;
    const db::Library& library_;
    std::int64_t directory_id_;
    bool fast_;
    ReadAhead& readers_;
    OnAnswer on_answer_;
    std::shared_ptr<Batch> filling_;
    std::deque<std::shared_ptr<Batch>> submitted_;  // oldest first
    bool written_ = false;
};

}  // namespace mirrowdale::services::task_queue
