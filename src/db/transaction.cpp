#include "db/transaction.hpp"

#include <utility>

namespace mirrowdale::db {

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
    const char* sql = mode == TransactionMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    if (auto begun = connection.exec(sql); !begun) return std::unexpected(begun.error());
    return Transaction(connection, {});
}

Result<Transaction> Transaction::savepoint(Connection& connection, std::string name) {
    if (auto begun = execute_bound(kept, connection, "SAVEPOINT " + name); !begun)
        return std::unexpected(begun.error());
    return Transaction(connection, std::move(name));
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), savepoint_(std::move(other.savepoint_)) {}

Transaction::~Transaction() {
    if (connection_) (void)rollback();
}

Result<void> Transaction::commit() {
    if (!connection_) return std::unexpected(std::string("transaction already finished"));
    auto done =
        savepoint_.empty() ? connection_->exec("COMMIT") : execute_bound(kept, *connection_, "RELEASE " + savepoint_);
    // A failed COMMIT (say, a busy database) leaves the transaction open; the destructor or the
    // caller rolls it back.
    if (done) connection_ = nullptr;
    return done;
}

Result<void> Transaction::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (!connection) return {};
    // SQLite may have rolled back already on its own (after some I/O errors); nothing is left then.
    if (connection->autocommit()) return {};
    if (savepoint_.empty()) return connection->exec("ROLLBACK");
    return connection->exec("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
}

}  // namespace mirrowdale::db
