#pragma once
// The set-up every pooled connection gets before anyone sees it. All databases of a library run
// with the same busy wait, journal mode, cache size, durability, foreign-key enforcement and SQL
// functions, so a statement behaves the same whichever pooled connection runs it.

#include <string>
#include <string_view>

#include "db/connection.hpp"

namespace mirrowdale::db {

// The pool's hook into the life of each connection it opens and discards.
class ConnectionCustomizer {
public:
    virtual ~ConnectionCustomizer() = default;
    virtual std::string debug() const = 0;
    // Runs on a freshly opened connection; an error keeps the connection from ever being handed out.
    virtual Result<void> on_acquire(Connection& connection) const = 0;
    // Takes a connection the pool no longer wants.
    virtual void on_release(Connection connection) const = 0;
};

// The six pragmas, in the order they run.
inline constexpr std::string_view kConnectionPragmas =
    "PRAGMA busy_timeout = 60000;"
    "PRAGMA journal_mode = WAL;"
    "PRAGMA cache_size = -64000;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA mmap_size = 0;"
    "PRAGMA foreign_keys = ON;";

// The busy timeout the pragmas set, for code that lifts it for a moment and puts it back.
inline constexpr int kBusyTimeoutMs = 60'000;
static_assert(kConnectionPragmas.starts_with("PRAGMA busy_timeout = 60000;"));

std::string pragma_customizer_debug();
// Registers our SQL functions (db/text_functions) and the `memory_rows` table (db/memory_rows),
// and runs the pragmas as one batch; answers SQLite's error when one fails.
Result<void> pragma_customizer_on_acquire(Connection& connection);
// Closes the connection and does nothing more.
void pragma_customizer_on_release(Connection connection);

// Stateless: one instance serves every pool.
class PragmaCustomizer final : public ConnectionCustomizer {
public:
    std::string debug() const override { return pragma_customizer_debug(); }
    Result<void> on_acquire(Connection& connection) const override {
        return pragma_customizer_on_acquire(connection);
    }
    void on_release(Connection connection) const override {
        pragma_customizer_on_release(std::move(connection));
    }
};

}  // namespace mirrowdale::db
