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
#include <optional>
#include <string>
#include <unordered_map>

#include "db/connection.hpp"

namespace mirrowdale::db {

// The version of the main database's content as of this call: a short read of its own brings the
// connection up to date with commits of other connections first. On a WAL database whose
// connection keeps a memo, that read is skipped while the WAL index shows no commit since the
// last one.
Result<std::uint32_t> data_version(Connection& connection);
// The version as of the connection's last read, reading nothing.
std::uint32_t last_data_version(const Connection& connection);

class ContentMemo {
public:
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
