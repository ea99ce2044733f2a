#include "routes/tags/mod.hpp"

#include "routes/tags/handlers.hpp"

namespace mirrowdale::routes::tags {

// The fixed paths come before `{tag_name}` in matching, so a tag named "autocomplete" cannot be
// read through the detail route.
void register_tags_routes(server::Router& router) {
    router.get("/api/tags", list_tags);
    router.get("/api/tags/autocomplete", autocomplete_tags);
    router.get("/api/tags/stats/overview", get_tag_stats);
    router.get("/api/tags/{tag_name}", get_tag);
    router.patch("/api/tags/{tag_name}/category", set_tag_category);
}

}  // namespace mirrowdale::routes::tags
