#pragma once
// Values derived from a database's content (counts, current hashes), kept with one connection beside the
// data version they were read at, so that a caller can skip a query whose answer cannot have
// changed since it last ran on that connection.
//
// The data version is SQLite's own: it moves on with every commit to the main database, by this
// connection or by any other (another pool, another process), and never comes back to an earlier
// value while the connection lives.  Versions of different connections are unrelated, which is why
// a memo belongs to one connection and dies with its handle.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "db/connection.hpp"

namespace mirrowdale::db {

// The version of the main database's content as of this call: a short read of its own brings the
// connection up to date with commits of other connections first. On a WAL database whose
// connection keeps a memo, that read is skipped while the WAL index shows no commit since the
// last one.
Result<std::uint32_t> data_version(Connection& connection);
// The version as of the connection's last read, reading nothing.
std::uint32_t last_data_version(const Connection& connection);

// The content epoch of the connection's database file: one number for every connection of this
// process to the file, for values kept beyond one connection (the image list's kept orders).
// Each connection that asks brings itself up to date (`data_version`) and moves the epoch on
// when the version differs from the one it saw when it last asked; so every commit, by any
// connection or process, moves the epoch on no later than the next time any connection asks
// after it. The epoch never goes back.
//
// A connection asking for the first time has no version of its own to compare: it moves the epoch
// on too, unless the WAL index of the same file shows the very header that the last connection to
// ask saw there, while one of the connections that asked has stayed open all along (so the index
// is the same one, and no commit came in between). Pools that open connections as the load grows
// then keep what they kept.
//
// A value read after taking the epoch E is as new as E at least: kept under E, it may be used by
// whoever finds E or an earlier epoch, never by one who finds a later one. An error when the
// connection keeps no memo or its database is no file (a temporary or in-memory one).
Result<std::uint64_t> content_epoch(Connection& connection);

namespace detail {
struct FileEpoch;
// A file as the system knows it: device and inode.
using FileIdentity = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
// Called as a connection's handle is about to close: it no longer vouches for the WAL index of
// its file (see content_epoch).
void content_memo_closing(sqlite3* handle);
}  // namespace detail

class ContentMemo {
public:
    ContentMemo() = default;
    ~ContentMemo();
    ContentMemo(const ContentMemo&) = delete;
    ContentMemo& operator=(const ContentMemo&) = delete;

    // The memo of the connection, made on first use and dropped when its handle closes; nothing
    // when SQLite would not take the hook that tells of the close (such a connection keeps none).
    // Used by the connection's one holder at a time, like the connection itself.
    static ContentMemo* of(Connection& connection);

    // At most this many values are kept; a full memo starts again empty.
    static constexpr std::size_t kCapacity = 256;
    // Text values are short and asked for one per row (a page of thumbnails is hundreds), so more
    // of them are kept, in a memo of their own.
    static constexpr std::size_t kTextCapacity = 4096;

    // The value kept under `key`, when it was read at `version`.
    std::optional<std::int64_t> find(const std::string& key, std::uint32_t version) const;
    void remember(std::string key, std::uint32_t version, std::int64_t value);
    std::optional<std::string> find_text(const std::string& key, std::uint32_t version) const;
    void remember_text(std::string key, std::uint32_t version, std::string value);

private:
    friend Result<std::uint32_t> data_version(Connection& connection);
    friend Result<std::uint64_t> content_epoch(Connection& connection);
    friend void detail::content_memo_closing(sqlite3* handle);
    void stop_watching();

    // The file's epoch, the data version this connection saw when it last asked for it, and
    // whether it is counted among the file's connections that asked.
    std::shared_ptr<detail::FileEpoch> file_;
    detail::FileIdentity file_identity_;
    std::optional<std::uint32_t> epoch_seen_;
    bool watching_ = false;

    // What the WAL index's header held just before the last read of the data version; the read
    // is needed again only once the header differs. Empty until the database is known to be in
    // WAL mode with its index shared in memory.
    using WalIndexHeader = std::array<unsigned char, 48>;
    std::optional<WalIndexHeader> read_wal_header(Connection& connection);
    bool wal_checked_ = false;
    const volatile unsigned char* wal_index_ = nullptr;
    std::optional<WalIndexHeader> settled_header_;

    template <class T>
    struct Entry {
        std::uint32_t version = 0;
        T value{};
    };
    std::unordered_map<std::string, Entry<std::int64_t>> entries_;
    std::unordered_map<std::string, Entry<std::string>> texts_;
};

}  // namespace mirrowdale::db
