#pragma once
// A write transaction on one connection: `begin` takes the write lock at once (BEGIN IMMEDIATE),
// so a writer waits for other writers up front instead of failing half-way through; `commit` makes
// the work durable. A transaction that is neither committed nor rolled back when it goes out of
// scope is rolled back, so an early return leaves nothing half-applied. `begin_read` opens a
// deferred one instead, for reads that must all see the same content.

#include "db/connection.hpp"

namespace mirrowdale::db {

class Transaction {
public:
    static Result<Transaction> begin(Connection& connection);
    // BEGIN DEFERRED: no lock until the first read, which then fixes what every later statement
    // of the transaction sees.
    static Result<Transaction> begin_read(Connection& connection);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_;
};

}  // namespace mirrowdale::db
