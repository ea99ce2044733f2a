/*
 * Connects the paths and methods under /api/share to their handlers; the {token} segment is what
 * share_token later reads.
 */
#include "routes/share/mod.hpp"

#include "routes/share/handlers.hpp"

namespace mirrowdale::routes::share {

void register_share_routes(server::Router& router) {
    // Limits bodies to 16 × 1024 bytes on the two POST routes, whose handlers are the ones that
    // read a JSON body.
    const server::RouteOptions body{.body_limit = 16'384};
    router.post("/api/share/create", create_share_session, body);
    router.get("/api/share/network-info", get_share_network_info);
    router.get("/api/share/{token}/info", get_share_info);
    router.del("/api/share/{token}", delete_share_session);
    router.post("/api/share/{token}/sync", sync_share_playback, body);
    router.get("/api/share/{token}/events", stream_share_events);
    router.get("/api/share/{token}/hls/playlist.m3u8", share_hls_playlist);
    router.get("/api/share/{token}/hls/media", share_hls_media);
    router.get("/api/share/{token}/hls/stream.m4s", share_hls_segments);
}

}  // namespace mirrowdale::routes::share
