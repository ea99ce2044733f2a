/*
 * Builds the tree of default settings, one helper for each larger section and the small ones
 * inline. The settings store lays stored values over this tree key by key, so a key's place and
 * nesting here decide which stored value replaces it.
 */
#include "db/settings_defaults.hpp"

namespace mirrowdale::db::settings {

using nlohmann::json;

namespace {

// nlohmann::json makes an object of a braced list only while every element is a pair starting with
// a string; one entry of another shape would turn the whole section into an array. The `u` suffix
// stores a number as unsigned.
json network_defaults() {
    return {
        {"local_network_enabled", false},
        {"public_network_enabled", false},
        {"local_port", 8790u},
        {"public_port", 8791u},
        {"auth_required_level", "local_network"},
        {"upnp_enabled", false},
        {"allow_settings_local_network", false},
    };
}

json video_playback_defaults() {
    return {
        {"auto_advance_enabled", false},
        {"auto_advance_delay", 5u},
        {"desktop_player_mode", "react"},
        {"native_video_force_copy", false},
        {"native_video_diagnostics", false},
    };
}

json svp_defaults() {
    return {
        {"enabled", false},
        {"target_fps", 60u},
        {"preset", "balanced"},
        {"use_nvof", true},
        {"shader", 23u},
        {"artifact_masking", 100u},
        {"frame_interpolation", 2u},
        {"custom_super", nullptr},
        {"custom_analyse", nullptr},
        {"custom_smooth", nullptr},
    };
}

// Sections merge key by key: a stored {"beam_size": 4} changes that value and leaves the other
// keys as they are here.
json whisper_defaults() {
    return {
        {"enabled", false},
        {"auto_generate", false},
        {"model_size", "medium"},
        {"language", "ja"},
        {"task", "translate"},
        {"chunk_duration", 30u},
        {"beam_size", 8u},
        {"device", "auto"},
        {"compute_type", "auto"},
        {"vad_filter", true},
        {"suppress_nst", true},
        {"cache_subtitles", true},
        {"subtitle_font", "Trebuchet MS"},
        {"subtitle_font_size", 1.3},
        {"subtitle_style", "outline"},
        {"subtitle_color", "#ffffff"},
        {"subtitle_outline_color", "#000000"},
        {"subtitle_bg_opacity", 0.75},
    };
}

json auto_tagger_defaults() {
    return {
        {"model", "vit-v3"},
        {"general_threshold", 0.35},
        {"character_threshold", 0.75},
        {"device", "auto"},
    };
}

// The null keeps `pin_hash` present in the merged section although no value is set; a stored hash
// replaces it.
json family_mode_defaults() {
    return {
        {"enabled", false},
        {"pin_hash", nullptr},
        {"auto_lock_on_start", true},
    };
}

}  // namespace

json default_settings() {
    json tree = json::object();
    tree["network"] = network_defaults();
    tree["video_playback"] = video_playback_defaults();
    // An array is not merged by element: a stored list replaces this empty one whole.
    tree["saved_searches"] = json::array();
    tree["svp"] = svp_defaults();
    tree["whisper"] = whisper_defaults();
    tree["cast"] = json{{"enabled", true}};
    tree["auto_tagger"] = auto_tagger_defaults();
    tree["age_detection"] = json{{"enabled", false}};
    tree["family_mode"] = family_mode_defaults();
    return tree;
}

}  // namespace mirrowdale::db::settings
