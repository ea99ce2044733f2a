#include "db/pragma_customizer.hpp"

namespace mirrowdale::db {

std::string pragma_customizer_debug() { return "PragmaCustomizer"; }

Result<void> pragma_customizer_on_acquire(Connection& connection) {
    return connection.exec(kConnectionPragmas);
}

void pragma_customizer_on_release(Connection connection) {
    // Going out of scope closes it.
    (void)connection;
}

}  // namespace mirrowdale::db
