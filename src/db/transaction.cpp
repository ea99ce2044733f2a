#include "db/transaction.hpp"

#include <utility>

namespace mirrowdale::db {

Result<Transaction> Transaction::begin(Connection& connection) {
    if (auto begun = connection.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    return Transaction(connection);
}

Result<Transaction> Transaction::begin_read(Connection& connection) {
    if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_) (void)rollback();
}

Result<void> Transaction::commit() {
    if (!connection_) return std::unexpected(std::string("transaction already finished"));
    auto done = connection_->exec("COMMIT");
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
    return connection->exec("ROLLBACK");
}

}  // namespace mirrowdale::db
