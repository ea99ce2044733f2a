#pragma once
// Resets a statement when the scope ends.  A kept statement that was stepped to a row holds its
// read (and so a snapshot of the database) open until it is reset; on a connection that stays on
// loan, that snapshot would outlast the read that wanted it.

#include "db/connection.hpp"

namespace mirrowdale::db {

class ResetOnExit {
public:
    explicit ResetOnExit(Statement& statement) : statement_(statement) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit() { statement_.reset(); }

private:
    Statement& statement_;
};

}  // namespace mirrowdale::db
