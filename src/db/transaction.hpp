#pragma once
// A transaction on one connection, or a savepoint inside one.  `begin` takes the write lock at
// once (BEGIN IMMEDIATE), so a writer waits for other writers up front instead of failing half-way
// through; `begin_read` (or the deferred mode) takes no lock until the first read, which then
// fixes what every later statement of the transaction sees.  `savepoint` marks a part of the
// transaction already open that can be undone alone; outside a transaction SQLite opens a
// deferred one for it.  `commit` makes the work durable (a savepoint's: part of the outer
// transaction).  One that is neither committed nor rolled back when it goes out of scope is rolled
// back, so an early return leaves nothing half-applied: a savepoint undoes its own part only and
// leaves the outer transaction open.

#include <string>

#include "db/connection.hpp"

namespace mirrowdale::db {

enum class TransactionMode { Deferred, Immediate };

class Transaction {
public:
    static Result<Transaction> begin(Connection& connection, TransactionMode mode = TransactionMode::Immediate);
    static Result<Transaction> begin_read(Connection& connection) {
        return begin(connection, TransactionMode::Deferred);
    }
    // SAVEPOINT `name`; the statements of a savepoint are kept with the connection, for a
    // savepoint taken again and again (one per imported file).
    static Result<Transaction> savepoint(Connection& connection, std::string name);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    Transaction(Connection& connection, std::string savepoint)
        : connection_(&connection), savepoint_(std::move(savepoint)) {}
    Connection* connection_;
    std::string savepoint_;  // empty for a transaction of its own
};

}  // namespace mirrowdale::db
