#pragma once
// What the helper reports on its standard output: one event per line, tagged by "type". The
// seventeen kinds and their fields are one table (kEventSchemas), which both the reader and the
// writer walk, so the field order the webview sees is the order the helper is read in.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "native_video/json_value.hpp"

namespace mirrowdale::native_video {

struct SubtitleStyle {
    std::optional<std::string> font_family;
    std::optional<double> font_size;
    std::optional<std::string> text_color;
    std::optional<std::string> outline_color;
    std::optional<std::string> background_color;
    std::optional<double> safe_area_percent;
};

// One audio or subtitle track of the opened medium.
struct TrackInfo {
    std::string id;
    std::optional<std::string> language;
    std::string label;
    bool is_default = false;
    bool is_forced = false;
    std::string source_type = "embedded";  // embedded, sidecar, whisper, cast
    std::optional<std::string> cue_format;
    std::optional<std::string> cue_path;
    std::string generation_status = "ready";  // ready, pending, generating, failed
    double delay_seconds = 0;
    std::optional<SubtitleStyle> style;
};

std::expected<TrackInfo, std::string> read_track_info(const JValue& value);
std::expected<SubtitleStyle, std::string> read_subtitle_style(const JValue& value);
// Compact JSON objects with every key present, in declared order.
std::string track_info_json(const TrackInfo& track);
std::string subtitle_style_json(const SubtitleStyle& style);

enum class EventKind : std::uint8_t {
    Ready,
    CapabilitiesChanged,
    MediaOpened,
    FirstFrameReady,
    PlaybackState,
    PlaybackEnded,
    TrackList,
    SubtitleTrackAdded,
    SubtitleText,
    NavigatePrevious,
    NavigateNext,
    CloseRequested,
    HudVisibilityChanged,
    Diagnostics,
    RecoverableError,
    FatalError,
    GpuPathChanged,
};

enum class FieldType : std::uint8_t { Bool, U32, U64, F64, String, StringList, Track, TrackList };

// No value (an absent optional), or the field's value; u32 and u64 both travel as uint64.
using FieldValue = std::variant<std::monostate, bool, std::uint64_t, double, std::string, std::vector<std::string>,
                                TrackInfo, std::vector<TrackInfo>>;

struct FieldSchema {
    std::string_view name;
    FieldType type;
    enum Presence : std::uint8_t { Required, Optional, Defaulted } presence = Required;
    FieldValue fallback{};
};

struct EventSchema {
    EventKind kind;
    std::string_view tag;      // "playback_state"
    std::string_view variant;  // "PlaybackState"
    std::vector<FieldSchema> fields;
};

const std::vector<EventSchema>& event_schemas();
const EventSchema& schema_of(EventKind kind);

// One helper event: its kind and its field values in declared order.
struct NativeVideoEvent {
    EventKind kind = EventKind::Ready;
    std::vector<FieldValue> fields;

    std::string_view tag() const { return schema_of(kind).tag; }
    // The field's slot, or null when the kind has no such field.
    const FieldValue* field(std::string_view name) const;
    FieldValue* field(std::string_view name);
    std::optional<std::uint64_t> u64(std::string_view name) const;
    std::optional<double> f64(std::string_view name) const;
    std::optional<bool> boolean(std::string_view name) const;
    std::optional<std::string> string(std::string_view name) const;
    // The generation the event belongs to; none for kinds without one or an absent optional one.
    std::optional<std::uint64_t> generation() const { return u64("generation"); }
    // Whether the kind carries a generation at all (ready and capabilities_changed do not).
    bool has_generation_field() const {
        return schema_of(kind).fields.empty() ? false : field("generation") != nullptr;
    }
};

// Reads one line's bytes (whitespace around the value allowed).
std::expected<NativeVideoEvent, std::string> deserialize_native_video_event(std::string_view line);
// "type" first, then every field in declared order; absent values and non-finite floats as null.
std::string native_video_event_json(const NativeVideoEvent& event);
// The variant's name and its fields, for log lines: `PlaybackState {"generation":3,...}`.
std::string debug_form(const NativeVideoEvent& event);

// Builds an event of `kind` with every field at its default (required ones zero or empty).
NativeVideoEvent make_event(EventKind kind);

}  // namespace mirrowdale::native_video
