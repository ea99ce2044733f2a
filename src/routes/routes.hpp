#pragma once
// The HTTP API's route families.  Each family is one folder, routes/<family>/, whose mod.hpp
// declares one `register_<family>_routes`; `register_routes` below calls them all in the order of
// the API's table, and the server gets them through its `add_routes` hook, so the HTTP core names
// no family.  Adding a family is its folder and one line of routes.cpp.
//
// What a handler may touch:
//   - the request it is given (server/http.hpp) and the answer writers of server/api_error.hpp;
//   - the application state it is given (state/app_state.hpp) and the state's own helpers in
//     state/ (task-queue access, directory visibility, the library a client names);
//   - shared look-ups and work in services/ and db/, and util/;
//   - its own family's files.
// Never another family's files: what two families share moves down to services/ or db/.
// Handlers do their blocking work (SQL, files) through `co_await blocking(...)`, never on the
// connection's thread; Beast and nghttp2 stay inside server/.

#include "server/router.hpp"

namespace mirrowdale::routes {

// Every family, in the order of the API's table.
void register_routes(server::Router& router);

// `options` with every family registered ahead of the routes it adds itself.
server::RouterOptions with_routes(server::RouterOptions options = {});

}  // namespace mirrowdale::routes
