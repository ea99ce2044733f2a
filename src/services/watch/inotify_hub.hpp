#pragma once
// One inotify instance and one event thread for every directory watch of the process. The kernel
// grants a user only 128 inotify instances, so a watch per instance would stop at the 128th
// directory; here a watched directory costs kernel watches (one per folder of its tree) and
// nothing more.
//
// A `HubWatch` is one watched tree (flat: the root's own entries; recursive: every folder below
// it, symbolic links to folders followed, folders that appear later included). The hub keeps a
// map from each kernel watch descriptor to the folder it stands for, per watch, since one folder
// may belong to several watched trees (nested watched directories) and then has one descriptor.
//
// What it promises:
// - A rename is told as one event: the two halves the kernel reports (moved-from and moved-to
//   with the same cookie) are paired, also across folders of one tree. Only a half whose partner
//   does not arrive within the pairing window becomes a departure (moved away) or an arrival
//   (moved in) — also when the other half lies in another watched tree.
// - A folder that appears in a recursive tree is watched, and the files already in it are told as
//   found, so a folder moved in with its contents is not missed.
// - A file's content is told when its writer closes it (`Written`), never at each write: a copy
//   of a large file costs two events, its creation and its close.
// - The disappearance of a watched root (deleted, moved away, its drive unmounted) is one
//   `RootGone` event; the watch is then dead and reports nothing more.
// - Sinks are called on the event thread, one event at a time, with no lock of the hub held, so a
//   sink may take its own locks; a sink must not block on the database or on timers.
// - `sync` lets a caller that changed watched folders itself wait until the sinks have seen it.
// - Dropping a `HubWatch` removes its kernel watches and never waits for the event thread; one
//   event already on its way may still reach the sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mirrowdale::services {

enum class FsEventKind {
    Created,             // a file was created: its writer may still be writing it
    Found,               // a file was found in a folder that appeared (moved in, or made meanwhile)
    Written,             // a writer that had the file open for writing closed it
    Changed,             // a file's metadata changed (times, mode, links)
    Removed,             // a file was deleted
    MovedAway,           // a file left the tree by a rename
    MovedIn,             // a file entered the tree by a rename
    Renamed,             // a file moved within the tree: `path` to `new_path`
    DirectoryRenamed,    // a folder moved within the tree: `path` to `new_path`
    DirectoryMovedAway,  // a folder left the tree with everything below it
    RootGone,            // the watched root itself is gone or unmounted
    Overflow,            // the kernel dropped events: the tree must be looked at again
};

// Paths are the bytes the file system gave, joined to the watched root's own text.
struct FsEvent {
    FsEventKind kind = FsEventKind::Created;
    std::string path;
    std::string new_path;
};

using FsEventSink = std::function<void(const FsEvent&)>;

struct HubOptions {
    // How long a moved-from half waits for its moved-to partner before it counts as a departure.
    std::chrono::milliseconds move_pairing{200};
};

class InotifyHub;

// One watched tree; dropping it ends the watch.
class HubWatch {
public:
    ~HubWatch();
    HubWatch(const HubWatch&) = delete;
    HubWatch& operator=(const HubWatch&) = delete;

    // False once the root is gone or the hub has stopped.
    bool alive() const;

private:
    friend class InotifyHub;
    HubWatch(std::weak_ptr<InotifyHub> hub, std::uint64_t id) : hub_(std::move(hub)), id_(id) {}
    std::weak_ptr<InotifyHub> hub_;
    std::uint64_t id_;
};

class InotifyHub : public std::enable_shared_from_this<InotifyHub> {
public:
    // Opens the inotify instance and starts the event thread; the error is the system's text.
    static std::expected<std::shared_ptr<InotifyHub>, std::string> create(HubOptions options = {});
    ~InotifyHub();
    InotifyHub(const InotifyHub&) = delete;
    InotifyHub& operator=(const InotifyHub&) = delete;

    // Starts watching `root`. The error is the system's text for the root's own watch; a folder
    // below it that cannot be watched is logged at Warn and passed over.
    std::expected<std::unique_ptr<HubWatch>, std::string> watch(const std::string& root, bool recursive,
                                                                FsEventSink sink);

    // Ends the event thread and every watch; sinks are not called afterwards. Idempotent.
    void stop();

    // Waits until the event thread has handled every event the kernel queued before the call,
    // with the rename halves still waiting for a partner told too; false when `limit` passed
    // first or the hub has stopped. Must not be called from a sink.
    bool sync(std::chrono::milliseconds limit);

    // Kernel watch descriptors held right now (one per distinct watched folder).
    std::size_t descriptor_count() const;

private:
    friend class HubWatch;
    struct State;
    explicit InotifyHub(std::unique_ptr<State> state);
    void remove(std::uint64_t id);
    bool alive(std::uint64_t id) const;
    void run();

    std::unique_ptr<State> state_;
};

}  // namespace mirrowdale::services
