/*
 * Turns one line of JSON into a typed NativeVideoEvent and an event back into JSON, with a schema
 * table driving both directions. A line is parsed, its tag picks a schema row, and each value is
 * converted into the slot at the same index as its field in that row. The accessors, make_event
 * and the writer rely on that pairing, since the slots carry no names of their own. The table is
 * built on first use and is read-only from then on. Track and subtitle style records have their
 * own readers and writers, which the table-driven code calls. Failures travel as strings in
 * std::expected.
 */
#include "native_video/events.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

namespace mirrowdale::native_video {

namespace {

using P = FieldSchema::Presence;

// The empty fallback of a required field is not used: the reader reports the field as missing, and
// make_event picks a zero value by type.
FieldSchema req(std::string_view name, FieldType type) { return {name, type, P::Required, {}}; }
// The empty fallback is what make_event stores for an optional field, so it starts out as "no
// value".
FieldSchema opt(std::string_view name, FieldType type) { return {name, type, P::Optional, {}}; }
// The fallback must hold the alternative that write_value expects for `type`. A U32 or U64 field
// therefore needs a std::uint64_t and a String field a std::string, as in the rows below.
FieldSchema def(std::string_view name, FieldType type, FieldValue fallback) {
    return {name, type, P::Defaulted, std::move(fallback)};
}

// Rows must stand in the order of the EventKind enumerators, because schema_of uses the kind as an
// index. The order of the fields within a row matters too: it fixes the slot indexes, the key
// order of the output and the meaning of each element in the array form.
std::vector<EventSchema> build_schemas() {
    using T = FieldType;
    using K = EventKind;
    // Copied into the rows whose generation is mandatory, as their first field. The error kinds
    // and GpuPathChanged declare an optional one instead, so they can be read without it.
    const auto gen = req("generation", T::U64);
    return {
        {K::Ready, "ready", "Ready", {req("protocol_version", T::U32)}},
        {K::CapabilitiesChanged,
         "capabilities_changed",
         "CapabilitiesChanged",
         {req("zero_cpu_copy", T::Bool), req("copy_mode", T::String),
          def("interpolation_engines", T::StringList, std::vector<std::string>{}), opt("svp_status", T::String)}},
        {K::MediaOpened, "media_opened", "MediaOpened", {gen, req("duration", T::F64)}},
        {K::FirstFrameReady, "first_frame_ready", "FirstFrameReady", {gen}},
        {K::PlaybackState,
         "playback_state",
         "PlaybackState",
         {gen, req("position", T::F64), req("duration", T::F64), req("paused", T::Bool), def("volume", T::F64, 1.0),
          def("muted", T::Bool, false), def("speed", T::F64, 1.0), opt("selected_audio_track", T::String),
          opt("selected_subtitle_track", T::String), def("subtitle_delay", T::F64, 0.0),
          def("interpolation_engine", T::String, std::string("off")), opt("interpolation_preset", T::String),
          def("interpolation_target_fps", T::U32, std::uint64_t{60})}},
        {K::PlaybackEnded, "playback_ended", "PlaybackEnded", {gen, req("position", T::F64)}},
        {K::TrackList, "track_list", "TrackList", {gen, req("audio", T::TrackList), req("subtitles", T::TrackList)}},
        {K::SubtitleTrackAdded, "subtitle_track_added", "SubtitleTrackAdded", {gen, req("track", T::Track)}},
        {K::SubtitleText, "subtitle_text", "SubtitleText", {gen, req("lines", T::StringList)}},
        {K::NavigatePrevious, "navigate_previous", "NavigatePrevious", {gen}},
        {K::NavigateNext, "navigate_next", "NavigateNext", {gen}},
        {K::CloseRequested, "close_requested", "CloseRequested", {gen}},
        {K::HudVisibilityChanged, "hud_visibility_changed", "HudVisibilityChanged", {gen, req("visible", T::Bool)}},
        {K::Diagnostics,
         "diagnostics",
         "Diagnostics",
         {gen,
          req("produced_fps", T::F64),
          req("presented_fps", T::F64),
          req("dropped_frames", T::U64),
          req("zero_cpu_copy", T::Bool),
          opt("fallback_reason", T::String),
          opt("decoder", T::String),
          opt("hardware_device", T::String),
          opt("source_fps", T::F64),
          opt("queue_depth", T::U64),
          opt("queue_latency_ms", T::F64),
          opt("accepted_frames", T::U64),
          opt("draw_completed_frames", T::U64),
          opt("av_drift_ms", T::F64),
          opt("interpolation_engine", T::String),
          opt("surface_mode", T::String),
          opt("width", T::U32),
          opt("height", T::U32),
          opt("first_frame_latency_ms", T::F64),
          opt("seek_latency_ms", T::F64)}},
        {K::RecoverableError,
         "recoverable_error",
         "RecoverableError",
         {opt("generation", T::U64), req("message", T::String)}},
        {K::FatalError, "fatal_error", "FatalError", {opt("generation", T::U64), req("message", T::String)}},
        {K::GpuPathChanged,
         "gpu_path_changed",
         "GpuPathChanged",
         {opt("generation", T::U64), req("zero_cpu_copy", T::Bool), req("copy_mode", T::String),
          opt("fallback_reason", T::String)}},
    };
}

// Collects the tags in table order for the error text of an unknown tag. The list is built once,
// and its views refer to the string literals in the schema table.
const std::vector<std::string_view>& tag_words() {
    static const std::vector<std::string_view> words = [] {
        std::vector<std::string_view> w;
        for (const auto& s : event_schemas()) w.push_back(s.tag);
        return w;
    }();
    return words;
}

// The first item that is not a string fails the whole list; no partial list is returned. An empty
// array gives an empty list.
std::expected<std::vector<std::string>, std::string> read_string_list(const JValue& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : v.items) {
        TRY(s, read_string(item));
        out.push_back(std::move(s));
    }
    return out;
}

// Works like read_string_list, with a full track record per item: one bad track rejects the whole
// list.
std::expected<std::vector<TrackInfo>, std::string> read_track_list(const JValue& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<TrackInfo> out;
    for (const auto& item : v.items) {
        TRY(t, read_track_info(item));
        out.push_back(std::move(t));
    }
    return out;
}

// Picks the reader for a schema type and stores its result in the matching FieldValue alternative.
// write_value and make_event switch over the same types, so a new FieldType needs a case in all
// three.
std::expected<FieldValue, std::string> convert(const JValue& v, FieldType type) {
    // Generic because each reader returns a different value type. An error passes through
    // unchanged, and a value is moved into the variant.
    auto wrap = [](auto r) -> std::expected<FieldValue, std::string> {
        if (!r) return std::unexpected(r.error());
        return FieldValue(std::move(*r));
    };
    switch (type) {
        case FieldType::Bool:
            return wrap(read_bool(v));
        case FieldType::U32: {
            // Read as 32 bits, then widened, because uint64 is the only integer alternative of
            // FieldValue. That is also why u64() and write_value need no separate U32 path.
            TRY(r, read_u32(v));
            return FieldValue(std::uint64_t{r});
        }
        case FieldType::U64:
            return wrap(read_u64(v));
        case FieldType::F64:
            return wrap(read_f64(v));
        case FieldType::String:
            return wrap(read_string(v));
        case FieldType::StringList:
            return wrap(read_string_list(v));
        case FieldType::Track:
            return wrap(read_track_info(v));
        case FieldType::TrackList:
            return wrap(read_track_list(v));
    }
    // Reached only if `type` holds a value outside the enumerators, since each case above returns.
    return std::unexpected(std::string("unsupported field"));
}

std::string position_suffix(std::string_view line) {
    // Tag errors are found once the whole value is read: report the end of the value.
    auto end = line.find_last_not_of(" \t\r\n");
    // The index of the last character that is not whitespace, plus one, gives a column counted
    // from 1 in bytes. For `{"type":1}` followed by a newline, the last index is 9 and the column
    // is 10. A line of only whitespace gives 0.
    return fmt::format(" at line 1 column {}", end == std::string_view::npos ? 0 : end + 1);
}

// The returned pointer refers to a row of the static table, so it stays valid after the call. Tags
// match exactly, including case.
std::expected<const EventSchema*, std::string> find_tag(const JValue& tag) {
    if (tag.kind != JValue::Kind::String) return std::unexpected(invalid_type(tag, "variant identifier"));
    for (const auto& s : event_schemas())
        if (s.tag == tag.text) return &s;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", tag.text, one_of(tag_words())));
}

// Only 1 takes the singular, so zero gives "0 elements".
std::string elements(std::size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

// Appends one value as JSON. The variant must hold the alternative that belongs to `type`, or
// std::get throws std::bad_variant_access; code that changes a slot through field() has to keep to
// this.
void write_value(std::string& out, const FieldValue& value, FieldType type) {
    // Tested before the switch because an empty slot has no alternative for std::get to fetch.
    // This is how absent optional fields become null.
    if (std::holds_alternative<std::monostate>(value)) {
        out += "null";
        return;
    }
    switch (type) {
        case FieldType::Bool:
            out += std::get<bool>(value) ? "true" : "false";
            break;
        case FieldType::U32:
        case FieldType::U64:
            out += fmt::format("{}", std::get<std::uint64_t>(value));
            break;
        case FieldType::F64:
            out += json_double(std::get<double>(value));
            break;
        case FieldType::String:
            out += json_string(std::get<std::string>(value));
            break;
        case FieldType::StringList: {
            out += '[';
            const auto& list = std::get<std::vector<std::string>>(value);
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ',';
                out += json_string(list[i]);
            }
            out += ']';
            break;
        }
        case FieldType::Track:
            out += track_info_json(std::get<TrackInfo>(value));
            break;
        case FieldType::TrackList: {
            out += '[';
            const auto& list = std::get<std::vector<TrackInfo>>(value);
            for (std::size_t i = 0; i < list.size(); ++i) {
                if (i) out += ',';
                out += track_info_json(list[i]);
            }
            out += ']';
            break;
        }
    }
}

// Each list is both the set of accepted words and the source of the "expected" part of the error.
// The defaults used in read_track_info, "embedded" and "ready", are members of these lists.
const std::vector<std::string_view> kSourceTypes = {"embedded", "sidecar", "whisper", "cast"};
const std::vector<std::string_view> kGenerationStatuses = {"ready", "pending", "generating", "failed"};

// Accepts a string only if it equals one of `words` exactly, and returns it as text rather than as
// an enum value.
std::expected<std::string, std::string> read_unit_word(const JValue& v, const std::vector<std::string_view>& words) {
    if (v.kind != JValue::Kind::String) return std::unexpected(invalid_type(v, "a string"));
    for (auto w : words)
        if (w == v.text) return v.text;
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", v.text, one_of(words)));
}

}  // namespace

// A function-local static is built on the first call, with concurrent first calls waiting for it.
// References and pointers to its rows stay valid because the vector is not changed afterwards.
const std::vector<EventSchema>& event_schemas() {
    static const std::vector<EventSchema> schemas = build_schemas();
    return schemas;
}

// The kind's numeric value is the row index: MediaOpened is 2 and picks the third row. `kind` must
// be one of the enumerators, as the index is not checked.
const EventSchema& schema_of(EventKind kind) { return event_schemas()[static_cast<std::size_t>(kind)]; }

// Finds the name in the kind's schema and returns the slot with the same index. The second bound
// covers an event with fewer slots than its schema: a default-constructed event has kind Ready and
// no slots, so asking for "protocol_version" gives null.
const FieldValue* NativeVideoEvent::field(std::string_view name) const {
    const auto& fs = schema_of(kind).fields;
    for (std::size_t i = 0; i < fs.size() && i < fields.size(); ++i)
        if (fs[i].name == name) return &fields[i];
    return nullptr;
}
// Reuses the const lookup. The cast only takes away the const that this line added, since the
// event itself is not const here.
FieldValue* NativeVideoEvent::field(std::string_view name) {
    return const_cast<FieldValue*>(static_cast<const NativeVideoEvent*>(this)->field(name));
}
// Gives nullopt alike for an unknown name, an empty slot and a slot of another type, so callers
// can't tell these apart. U32 fields are answered here too, such as "interpolation_target_fps".
std::optional<std::uint64_t> NativeVideoEvent::u64(std::string_view name) const {
    const auto* f = field(name);
    if (f == nullptr || !std::holds_alternative<std::uint64_t>(*f)) return std::nullopt;
    return std::get<std::uint64_t>(*f);
}
// No conversion takes place: a field stored as an integer gives nullopt here, not its value as a
// double.
std::optional<double> NativeVideoEvent::f64(std::string_view name) const {
    const auto* f = field(name);
    if (f == nullptr || !std::holds_alternative<double>(*f)) return std::nullopt;
    return std::get<double>(*f);
}
std::optional<bool> NativeVideoEvent::boolean(std::string_view name) const {
    const auto* f = field(name);
    if (f == nullptr || !std::holds_alternative<bool>(*f)) return std::nullopt;
    return std::get<bool>(*f);
}
// Returns a copy, so the result does not depend on the event's lifetime.
std::optional<std::string> NativeVideoEvent::string(std::string_view name) const {
    const auto* f = field(name);
    if (f == nullptr || !std::holds_alternative<std::string>(*f)) return std::nullopt;
    return std::get<std::string>(*f);
}

// Fills one slot per schema field, in order, so that field() and the writer find each of them. A
// PlaybackState starts with generation 0, volume 1.0, speed 1.0 and a target rate of 60, while its
// optional tracks are empty.
NativeVideoEvent make_event(EventKind kind) {
    NativeVideoEvent e;
    e.kind = kind;
    for (const auto& f : schema_of(kind).fields) {
        // Covers both optional and defaulted fields: the fallback is empty for the first and the
        // declared default for the second.
        if (f.presence != P::Required) {
            e.fields.push_back(f.fallback);
            continue;
        }
        switch (f.type) {
            case FieldType::Bool:
                e.fields.emplace_back(false);
                break;
            case FieldType::U32:
            case FieldType::U64:
                // The explicit type selects the uint64 alternative, which the writer expects for
                // both integer types.
                e.fields.emplace_back(std::uint64_t{0});
                break;
            case FieldType::F64:
                e.fields.emplace_back(0.0);
                break;
            case FieldType::String:
                e.fields.emplace_back(std::string());
                break;
            case FieldType::StringList:
                e.fields.emplace_back(std::vector<std::string>{});
                break;
            case FieldType::Track:
                e.fields.emplace_back(TrackInfo{});
                break;
            case FieldType::TrackList:
                e.fields.emplace_back(std::vector<TrackInfo>{});
                break;
        }
    }
    return e;
}

// Accepts two shapes: an object with a "type" member, or an array whose first element is the tag.
// `{"type":"first_frame_ready","generation":3}` and `["first_frame_ready",3]` give the same event.
// Tag errors carry a position suffix; the errors built here for fields do not.
std::expected<NativeVideoEvent, std::string> deserialize_native_video_event(std::string_view line) {
    TRY(parsed, parse_json_value(line));
    const JValue& root = parsed;
    const EventSchema* schema = nullptr;
    // The values after the tag: named members, or the array's elements in field order.
    std::vector<std::pair<std::string_view, const JValue*>> named;
    // Both lists refer to data inside `parsed`, which must therefore stay alive and unchanged
    // until the fields are converted.
    std::vector<const JValue*> positional;
    if (root.is_object()) {
        const JValue* tag = nullptr;
        for (const auto& [key, value] : root.members) {
            // The tag may come after other members, so these are set aside until the schema that
            // gives them meaning is known.
            if (key == "type") {
                if (tag != nullptr) return std::unexpected("duplicate field `type`" + position_suffix(line));
                tag = &value;
            } else {
                named.emplace_back(key, &value);
            }
        }
        if (tag == nullptr) return std::unexpected("missing field `type`" + position_suffix(line));
        auto found = find_tag(*tag);
        if (!found) return std::unexpected(found.error() + position_suffix(line));
        schema = *found;
    } else if (root.is_array()) {
        if (root.items.empty()) return std::unexpected("missing field `type`" + position_suffix(line));
        auto found = find_tag(root.items.front());
        if (!found) return std::unexpected(found.error() + position_suffix(line));
        schema = *found;
        // Starts at 1 to skip the tag, so positional[i] lines up with fields[i] of the schema.
        for (std::size_t i = 1; i < root.items.size(); ++i) positional.push_back(&root.items[i]);
    } else {
        return std::unexpected(invalid_type(root, "internally tagged enum NativeVideoEvent") + position_suffix(line));
    }

    const auto& fields = schema->fields;
    NativeVideoEvent event;
    event.kind = schema->kind;
    // Each slot starts empty, so an optional field that never comes needs no further step.
    event.fields.assign(fields.size(), FieldValue{});
    // Kept apart from the slots because an explicit null leaves the slot empty yet still counts as
    // given.
    std::vector<bool> seen(fields.size(), false);
    if (root.is_object()) {
        for (const auto& [key, value] : named) {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                // A member whose name matches no schema field runs through this loop without
                // effect, so unknown keys are ignored.
                if (fields[i].name != key) continue;
                if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
                seen[i] = true;
                // Null means absent only for optional fields. For a required or defaulted field it
                // goes on to convert like any other value, and the default is not put in its
                // place.
                if (fields[i].presence == P::Optional && value->is_null()) break;
                TRY(converted, convert(*value, fields[i].type));
                event.fields[i] = std::move(converted);
            }
        }
    } else {
        // Must come before the loop, which indexes `fields` by element. `["media_opened",1,2.5,7]`
        // has three values for two fields and gives "invalid length 3, expected 2 elements in
        // sequence".
        if (positional.size() > fields.size())
            return std::unexpected(
                fmt::format("invalid length {}, expected {} in sequence", positional.size(), elements(fields.size())));
        for (std::size_t i = 0; i < positional.size(); ++i) {
            seen[i] = true;
            if (fields[i].presence == P::Optional && positional[i]->is_null()) continue;
            TRY(converted, convert(*positional[i], fields[i].type));
            event.fields[i] = std::move(converted);
        }
    }
    // Settles the fields that were not given, in schema order, so the first missing required field
    // is the one reported. In the array form these are the trailing fields:
    // `["capabilities_changed",true,"x"]` is complete, because the last two are defaulted and
    // optional.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (seen[i]) continue;
        if (fields[i].presence == P::Defaulted) {
            event.fields[i] = fields[i].fallback;
        } else if (fields[i].presence == P::Required) {
            // An array has no names to report, so the error gives the count. `["media_opened",4]`
            // yields "invalid length 1, expected struct variant NativeVideoEvent::MediaOpened with
            // 2 elements".
            if (root.is_array())
                return std::unexpected(
                    fmt::format("invalid length {}, expected struct variant NativeVideoEvent::{} with {}",
                                positional.size(), schema->variant, elements(fields.size())));
            // The object form can name the field: `{"type":"media_opened","generation":4}` reports
            // `duration`.
            return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return event;
}

// Walks the schema rather than the event's slots, so the set and order of keys depend on the kind
// alone.
std::string native_video_event_json(const NativeVideoEvent& event) {
    const auto& schema = schema_of(event.kind);
    std::string out = "{\"type\":" + json_string(schema.tag);
    for (std::size_t i = 0; i < schema.fields.size(); ++i) {
        out += ',' + json_string(schema.fields[i].name) + ':';
        // Slots the event lacks are written as null. A default-constructed event gives
        // `{"type":"ready","protocol_version":null}`.
        write_value(out, i < event.fields.size() ? event.fields[i] : FieldValue{}, schema.fields[i].type);
    }
    out += '}';
    return out;
}

// The JSON part is the full output of native_video_event_json, so the "type" member appears after
// the variant name as well.
std::string debug_form(const NativeVideoEvent& event) {
    return fmt::format("{} {}", schema_of(event.kind).variant, native_video_event_json(event));
}

// Each member is optional, so a record without a given key is still accepted and leaves that value
// unset.
std::expected<SubtitleStyle, std::string> read_subtitle_style(const JValue& value) {
    TRY(m,
        RecordMembers::from(
            value, "struct SubtitleStyle",
            {"font_family", "font_size", "text_color", "outline_color", "background_color", "safe_area_percent"}, 6));
    SubtitleStyle s;
    // Reads one member into the struct through `out` and keeps only success or error, so that text
    // and number members can share the list below.
    auto str = [&](std::string_view f, std::optional<std::string>& out) -> std::expected<void, std::string> {
        TRY(r, optional(m, f, read_string));
        out = std::move(r);
        return {};
    };
    auto num = [&](std::string_view f, std::optional<double>& out) -> std::expected<void, std::string> {
        TRY(r, optional(m, f, read_f64));
        out = r;
        return {};
    };
    // The whole list is evaluated, left to right, before the loop looks at the first result. With
    // several bad values, the error returned is the first in this order.
    for (auto r : {str("font_family", s.font_family), num("font_size", s.font_size), str("text_color", s.text_color),
                   str("outline_color", s.outline_color), str("background_color", s.background_color),
                   num("safe_area_percent", s.safe_area_percent)})
        if (!r) return std::unexpected(r.error());
    return s;
}

std::expected<TrackInfo, std::string> read_track_info(const JValue& value) {
    auto m = RecordMembers::from(value, "struct TrackInfo",
                                 {"id", "language", "label", "is_default", "is_forced", "source_type", "cue_format",
                                  "cue_path", "generation_status", "delay_seconds", "style"},
                                 5);
    if (!m) return std::unexpected(m.error());
    TrackInfo t;
    // Values are checked in the order the keys came; a missing required key is named afterwards.
    auto check = [](auto r, auto& out) -> std::expected<void, std::string> {
        // `out` is written only on success. One lambda serves plain and optional members because
        // both parameters are generic.
        if (!r) return std::unexpected(r.error());
        out = std::move(*r);
        return {};
    };
    // Guards the dereference of get() in the steps below, which gives null for a key that was not
    // supplied.
    auto present = [&](std::string_view f) { return m->get(f) != nullptr; };
    // The steps run from top to bottom, and all of them run even after one fails. An absent
    // required key counts as success here, so a bad value anywhere in the record is reported ahead
    // of a missing key.
    std::expected<void, std::string> steps[] = {
        present("id") ? check(read_string(*m->get("id")), t.id) : std::expected<void, std::string>{},
        check(optional(*m, "language", read_string), t.language),
        present("label") ? check(read_string(*m->get("label")), t.label) : std::expected<void, std::string>{},
        present("is_default") ? check(read_bool(*m->get("is_default")), t.is_default)
                              : std::expected<void, std::string>{},
        present("is_forced") ? check(read_bool(*m->get("is_forced")), t.is_forced) : std::expected<void, std::string>{},
        check(defaulted(
                  *m, "source_type", [](const JValue& v) { return read_unit_word(v, kSourceTypes); },
                  std::string("embedded")),
              t.source_type),
        check(optional(*m, "cue_format", read_string), t.cue_format),
        check(optional(*m, "cue_path", read_string), t.cue_path),
        check(defaulted(
                  *m, "generation_status", [](const JValue& v) { return read_unit_word(v, kGenerationStatuses); },
                  std::string("ready")),
              t.generation_status),
        check(defaulted(*m, "delay_seconds", read_f64, 0.0), t.delay_seconds),
        check(optional(*m, "style", read_subtitle_style), t.style),
    };
    // Returns the first error in the order of the array above.
    for (auto& s : steps)
        if (!s) return std::unexpected(s.error());
    // Only these four keys are mandatory; the others are optional or have a default. With several
    // missing, the first in this order is named.
    for (auto f : {"id", "label", "is_default", "is_forced"})
        if (!present(f)) return std::unexpected(fmt::format("missing field `{}`", f));
    return t;
}

// Keys and arguments are paired by position, so both lists must change together: two swapped
// arguments of the same type would still compile. The doubled braces are fmt's escape for a
// literal brace.
std::string subtitle_style_json(const SubtitleStyle& s) {
    return fmt::format(
        "{{\"font_family\":{},\"font_size\":{},\"text_color\":{},\"outline_color\":{},\"background_color\":{},"
        "\"safe_area_percent\":{}}}",
        json_optional_string(s.font_family), json_optional_double(s.font_size), json_optional_string(s.text_color),
        json_optional_string(s.outline_color), json_optional_string(s.background_color),
        json_optional_double(s.safe_area_percent));
}

// The same positional pairing applies here. The two bools need no helper, since fmt prints them as
// true and false, which are also the JSON literals. A track without a style gets null, otherwise
// the style is nested as an object.
std::string track_info_json(const TrackInfo& t) {
    return fmt::format(
        "{{\"id\":{},\"language\":{},\"label\":{},\"is_default\":{},\"is_forced\":{},\"source_type\":{},"
        "\"cue_format\":{},\"cue_path\":{},\"generation_status\":{},\"delay_seconds\":{},\"style\":{}}}",
        json_string(t.id), json_optional_string(t.language), json_string(t.label), t.is_default, t.is_forced,
        json_string(t.source_type), json_optional_string(t.cue_format), json_optional_string(t.cue_path),
        json_string(t.generation_status), json_double(t.delay_seconds),
        t.style ? subtitle_style_json(*t.style) : std::string("null"));
}

}  // namespace mirrowdale::native_video
