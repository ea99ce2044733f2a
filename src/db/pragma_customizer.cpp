#include "db/pragma_customizer.hpp"

#include "db/memory_rows.hpp"
#include "db/text_functions.hpp"

namespace mirrowdale::db {

std::string pragma_customizer_debug() { return "PragmaCustomizer"; }

Result<void> pragma_customizer_on_acquire(Connection& connection) {
    if (auto functions = register_text_functions(connection); !functions) return functions;
    if (auto rows = register_memory_rows(connection); !rows) return rows;
    return connection.exec(kConnectionPragmas);
}

void pragma_customizer_on_release(Connection connection) {
    // Going out of scope closes it.
    (void)connection;
}

}  // namespace mirrowdale::db
