#pragma once
// The editing and curation routes under /api/images: adjusting an image file, adjustment
// previews, discarding, restoring and favouriting single images, and the batch routes.

#include <functional>
#include <string_view>

#include "server/route_table.hpp"

namespace mirrowdale::routes::images::editing {

void register_adjustment_routes(server::Router& router);
void register_preview_routes(server::Router& router);
void register_curation_routes(server::Router& router);
void register_batch_routes(server::Router& router);

// Asked at each step of an adjustment ("decode", "save", "update", "thumbnail", "backup",
// "publish", "commit"); answering true makes that step fail as if the system had failed there.
// Only the fault-injection tests set it; none is set in the product.
using AdjustmentFaultHook = std::function<bool(std::string_view step)>;
void set_adjustment_fault_hook(AdjustmentFaultHook hook);

}  // namespace mirrowdale::routes::images::editing
