#pragma once
// The set-up of a watched directory's database connections: the pragmas of every pooled
// connection, then a page cache sized for one directory.  A library may hold hundreds of
// directories, each with a pool of its own, so the page cache of the main database (64,000 KiB
// for each connection) would be multiplied by hundreds of connections; a directory's list reads
// walk one index and touch few pages, and its counts are kept between requests.

#include "db/pragma_customizer.hpp"

namespace mirrowdale::db {

inline constexpr int kDirectoryCacheKib = 512;

class DirectoryPragmaCustomizer final : public ConnectionCustomizer {
public:
    std::string debug() const override { return "DirectoryPragmaCustomizer"; }
    Result<void> on_acquire(Connection& connection) const override;
    void on_release(Connection connection) const override { pragma_customizer_on_release(std::move(connection)); }
};

}  // namespace mirrowdale::db
