#pragma once
// The routes under /api/settings/models: the model catalogue with each model's state, starting a
// model's download, and one model's download progress.

#include "server/route_table.hpp"

namespace mirrowdale::routes::models {

void register_models_routes(server::Router& router);

}  // namespace mirrowdale::routes::models
