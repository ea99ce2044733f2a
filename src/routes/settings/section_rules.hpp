#pragma once
// The checks of the sections that have rules of their own, shared by each section's route and by
// the whole-settings route, so no way of writing a section skips them. Each answers the body as
// it is to be stored (numbers clamped, legacy keys renamed) or the section route's own refusal.

#include "routes/settings/route_support.hpp"

namespace mirrowdale::routes::settings {

ApiResult<json> check_auto_tagger_update(json body);
ApiResult<json> check_whisper_update(json body);
ApiResult<json> check_svp_update(json body);
ApiResult<json> check_video_playback_update(json body);

// Every checked section member of a whole-settings update run through its check; the first
// refusal stops it, before anything is written.
ApiResult<json> check_section_updates(json body);

}  // namespace mirrowdale::routes::settings
