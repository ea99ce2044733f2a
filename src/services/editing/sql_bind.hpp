#pragma once
// Binding of ?1, ?2, ... in order, where a value may be an optional (none binds NULL).

#include <optional>
#include <type_traits>

#include "db/connection.hpp"

namespace mirrowdale::services::editing {

template <class T>
db::Result<void> bind_one(db::Statement& st, int index, const T& value) {
    return st.bind(index, value);
}
template <class T>
db::Result<void> bind_one(db::Statement& st, int index, const std::optional<T>& value) {
    return value ? st.bind(index, *value) : st.bind_null(index);
}

template <class... V>
db::Result<void> bind_all(db::Statement& st, const V&... values) {
    int index = 0;
    db::Result<void> bound;
    ((bound = bound ? bind_one(st, ++index, values) : bound), ...);
    return bound;
}

// Prepares, binds and runs; answers the number of changed rows.
template <class... V>
db::Result<int> execute_counted(db::Connection& connection, std::string_view sql, const V&... values) {
    auto st = connection.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto bound = bind_all(*st, values...); !bound) return std::unexpected(bound.error());
    if (auto ran = st->run(); !ran) return std::unexpected(ran.error());
    return connection.changes();
}

}  // namespace mirrowdale::services::editing
