// The control channel's lines: helper events read with their exact refusals, the line bound,
// the command writer's exact lines and the version rule.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "native_video/protocol.hpp"

namespace mirrowdale::native_video {
namespace {

// Checks the text protocol from both ends. Helper lines go through the parser, where refusals are
// compared by the start of their text and accepted events are written back as JSON, so that
// filled-in defaults become visible. The bounded reader and the command writer run over real
// pipes, which lets the tests cover partial writes, end of input and a closed peer. Expected
// strings are literal, so a changed word, key order or number format in the protocol code shows up
// here. The last test covers which peer versions are accepted.
struct BadLine {
    std::string line;
    std::string error_prefix;
};

TEST(HelperEventLines, RefusalsNameTheFault) {
    // Expected texts are only the start of each message. The spelling of the offending value
    // matters too: `1.0` is refused as a floating point number where an unsigned integer is
    // wanted, and 4294967296 is one more than a u32 can hold.
    const std::vector<BadLine> cases = {
        {R"({"generation":3})", "missing field `type`"},
        {R"({"type":"ready","type":"ready","protocol_version":1})", "duplicate field `type`"},
        {R"({"type":"paused"})",
         "unknown variant `paused`, expected one of `ready`, `capabilities_changed`, `media_opened`, "
         "`first_frame_ready`, `playback_state`, `playback_ended`, `track_list`, `subtitle_track_added`, "
         "`subtitle_text`, `navigate_previous`, `navigate_next`, `close_requested`, `hud_visibility_changed`, "
         "`diagnostics`, `recoverable_error`, `fatal_error`, `gpu_path_changed`"},
        {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"("ready")", "invalid type: string \"ready\", expected internally tagged enum NativeVideoEvent"},
        {R"({"type":"ready"})", "missing field `protocol_version`"},
        {R"({"type":"playback_state","generation":1,"duration":2})", "missing field `position`"},
        {R"({"type":"first_frame_ready","generation":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"type":"first_frame_ready","generation":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"ready","protocol_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"playback_state","generation":1,"position":0,"duration":1,"paused":false,"volume":null})",
         "invalid type: null, expected f64"},
        {R"({"type":"first_frame_ready","generation":1,"generation":2})", "duplicate field `generation`"},
        {R"(["first_frame_ready",7,8])", "invalid length 2, expected 1 element in sequence"},
        {R"(["playback_state",1])",
         "invalid length 1, expected struct variant NativeVideoEvent::PlaybackState with 13 elements"},
        {R"([])", "missing field `type`"},
        {R"({"type":"ready","protocol_version":1000}{"type":"ready","protocol_version":1000})", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {R"({"type":"track_list","generation":1,"audio":[{"id":"a","is_default":true}],"subtitles":[]})",
         "missing field `label`"},
        {R"({"type":"subtitle_track_added","generation":1,"track":{"id":"a","label":"A","is_default":1,"is_forced":false}})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"type":"subtitle_track_added","generation":1,"track":{"id":"a","id":"b","label":"A","is_default":true,"is_forced":false}})",
         "duplicate field `id`"},
        {R"({"type":"subtitle_track_added","generation":1,"track":{"id":"a","label":"A","is_default":true,"is_forced":false,"source_type":"Whisper"}})",
         "unknown variant `Whisper`, expected one of `embedded`, `sidecar`, `whisper`, `cast`"},
    };
    for (const auto& c : cases) {
        auto e = parse_helper_event_line(c.line);
        // Stops the test if the line was accepted, because the next line reads the error, which
        // exists only on a refusal.
        ASSERT_FALSE(e) << c.line;
        // Compares just as many characters as the prefix has, so whatever the parser appends after
        // it is left unchecked. The full message is printed on a mismatch.
        EXPECT_EQ(e.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.line << " → " << e.error();
    }
}

TEST(HelperEventLines, DefaultsTagPlacementAndArrayForm) {
    // The carriage return sits in a separate ordinary literal, since a raw string would keep the
    // backslash as text. It must be accepted after the closing brace, as the line reader does not
    // strip it.
    auto tag_last = parse_helper_event_line(R"({"generation":3,"type":"first_frame_ready"})"
                                            "\r");
    ASSERT_TRUE(tag_last) << tag_last.error();
    EXPECT_EQ(tag_last->kind, EventKind::FirstFrameReady);
    EXPECT_EQ(tag_last->generation(), 3u);

    // The unknown key `extra` appears twice with different shapes and is still ignored, while a
    // repeated known field is refused in the test above.
    auto state = parse_helper_event_line(
        R"({"type":"playback_state","generation":2,"position":0,"duration":9.5,"paused":true,"extra":[{"x":1}],"extra":1})");
    ASSERT_TRUE(state) << state.error();
    // Written back, the event shows the defaults for fields the line left out, such as volume 1.0,
    // speed 1.0 and a target of 60. The integer position 0 comes back as 0.0 because the field is
    // a double.
    EXPECT_EQ(
        native_video_event_json(*state),
        R"({"type":"playback_state","generation":2,"position":0.0,"duration":9.5,"paused":true,"volume":1.0,)"
        R"("muted":false,"speed":1.0,"selected_audio_track":null,"selected_subtitle_track":null,)"
        R"("subtitle_delay":0.0,"interpolation_engine":"off","interpolation_preset":null,"interpolation_target_fps":60})");

    // In the array form the tag comes first and the fields follow by position, so 7 is the
    // generation.
    auto array = parse_helper_event_line(R"(["first_frame_ready",7])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->generation(), 7u);

    // A null generation is valid for this event and must survive the round trip as null, not turn
    // into 0 or vanish.
    auto error = parse_helper_event_line(R"({"type":"recoverable_error","generation":null,"message":"m"})");
    ASSERT_TRUE(error);
    EXPECT_EQ(native_video_event_json(*error), R"({"type":"recoverable_error","generation":null,"message":"m"})");

    // Absent lists are written as empty arrays and absent optional values as null, so the reader
    // of the JSON finds both keys.
    auto caps = parse_helper_event_line(R"({"type":"capabilities_changed","zero_cpu_copy":false,"copy_mode":"shm"})");
    ASSERT_TRUE(caps);
    EXPECT_EQ(
        native_video_event_json(*caps),
        R"({"type":"capabilities_changed","zero_cpu_copy":false,"copy_mode":"shm","interpolation_engines":[],"svp_status":null})");

    auto diag = parse_helper_event_line(
        R"({"type":"diagnostics","generation":1,"produced_fps":60,"presented_fps":59.5,"dropped_frames":0,"zero_cpu_copy":true})");
    ASSERT_TRUE(diag);
    // Looks for one key only: an optional value missing from the input is still written, as null.
    EXPECT_NE(native_video_event_json(*diag).find(R"("source_fps":null)"), std::string::npos);
}

TEST(HelperEventLines, TracksAreWrittenWithEveryKey) {
    // The audio track uses the positional form and stops after five values, the subtitle track
    // uses the object form. Both must end up with the same full set of keys.
    auto e = parse_helper_event_line(
        R"({"type":"track_list","generation":1,"audio":[["a1",null,"English",true,false]],)"
        R"("subtitles":[{"id":"s","label":"S","is_default":false,"is_forced":true,"delay_seconds":2,"style":{}}]})");
    ASSERT_TRUE(e) << e.error();
    // An absent style stays null, but the empty style object of the subtitle track becomes an
    // object whose members are all null. The delay 2 is written as 2.0.
    EXPECT_EQ(
        native_video_event_json(*e),
        R"({"type":"track_list","generation":1,"audio":[{"id":"a1","language":null,"label":"English",)"
        R"("is_default":true,"is_forced":false,"source_type":"embedded","cue_format":null,"cue_path":null,)"
        R"("generation_status":"ready","delay_seconds":0.0,"style":null}],"subtitles":[{"id":"s","language":null,)"
        R"("label":"S","is_default":false,"is_forced":true,"source_type":"embedded","cue_format":null,)"
        R"("cue_path":null,"generation_status":"ready","delay_seconds":2.0,"style":{"font_family":null,)"
        R"("font_size":null,"text_color":null,"outline_color":null,"background_color":null,"safe_area_percent":null}}]})");
}

// Writes `bytes` into a pipe from another thread and reads lines back.
std::vector<std::string> read_lines(const std::string& bytes, std::string_view label, std::string* error) {
    std::signal(SIGPIPE, SIG_IGN);  // the writer meets a closed pipe after an early refusal
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // The writer needs its own thread: a pipe holds a limited number of bytes, so writing a long
    // input before reading any of it would block for good.
    std::thread writer([&] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            // A write to a pipe may take only part of the data, so the view is advanced by the
            // count really written and the loop goes on with the rest.
            ssize_t n = ::write(p[1], rest.data(), rest.size());
            // With SIGPIPE ignored, writing after the read end is closed returns -1 and ends the
            // loop instead of killing the process.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(p[1]);
    });
    BufferedReader reader(p[0]);
    std::vector<std::string> lines;
    for (;;) {
        // There are three outcomes: an error ends the loop and is handed to the caller, an empty
        // optional means end of input, and otherwise there is a line to keep. End of input is seen
        // once the writer has closed its end.
        auto line = read_bounded_line(reader, label);
        if (!line) {
            *error = line.error();
            break;
        }
        if (!*line) break;
        lines.push_back(**line);
    }
    // An early error leaves the writer blocked on a full pipe: closing our end releases it.
    ::close(p[0]);
    // The thread uses `bytes` and `p` by reference, so it has to finish before this function
    // returns.
    writer.join();
    return lines;
}

TEST(HelperLineReader, BoundIsSixtyFiveThousandFiveHundredThirtySixBytes) {
    std::string error;
    // Three lines test three rules: exactly 65536 bytes still pass, a carriage return before the
    // line feed is kept, and a last line without a line feed is still delivered.
    auto lines = read_lines(std::string(65536, 'a') + "\nx\r\nlast", "helper event", &error);
    // The helper function writes to `error` only on a refusal, so an empty string means the input
    // was read to its end.
    EXPECT_EQ(error, "");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 65536u);
    EXPECT_EQ(lines[1], "x\r");
    EXPECT_EQ(lines[2], "last");

    // One byte over the bound. The label passed in becomes the start of the message, which tells a
    // failed handshake from a failed event.
    lines = read_lines(std::string(65537, 'a') + "\n", "helper handshake", &error);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(error, "helper handshake exceeds the 65536-byte limit");
    // Refused before the line feed arrives.
    error.clear();
    read_lines(std::string(200000, 'a'), "helper event", &error);
    EXPECT_EQ(error, "helper event exceeds the 65536-byte limit");
}

TEST(HelperCommandWriter, GoldenLines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // JSON has no NaN or infinity, so both are written as null. Whole doubles keep a fraction, as
    // in 1.0, while integers such as the button do not, and quotes and line feeds inside strings
    // are escaped so that a command stays on one line.
    const std::vector<std::pair<HelperCommand, std::string>> cases = {
        {HelperCommand::hello(), R"({"type":"hello","protocol_version":1000})"},
        {HelperCommand::open_media(4, -2, "/v/\"a\".mp4", 12.5, true),
         R"({"type":"open_media","generation":4,"item_id":-2,"path":"/v/\"a\".mp4","resume_position":12.5,"autoplay":true})"},
        {HelperCommand::select_subtitle_track(std::nullopt), R"({"type":"select_subtitle_track","track_id":null})"},
        {HelperCommand::seek(nan), R"({"type":"seek","position":null})"},
        {HelperCommand::set_volume(1.0), R"({"type":"set_volume","volume":1.0})"},
        {HelperCommand::set_speed(std::numeric_limits<double>::infinity()), R"({"type":"set_speed","speed":null})"},
        {HelperCommand::set_interpolation("svp", std::nullopt, 60),
         R"({"type":"set_interpolation","engine":"svp","preset":null,"target_fps":60})"},
        {HelperCommand::register_subtitle_track(9, "w1", "/s.vtt", "Whisper", std::nullopt, true),
         R"({"type":"register_subtitle_track","generation":9,"id":"w1","path":"/s.vtt","label":"Whisper","language":null,"select":true})"},
        {HelperCommand::pointer_down(1, 2.5, 3), R"({"type":"pointer_down","x":1.0,"y":2.5,"button":3})"},
        {HelperCommand::key("Tab\n", false), R"({"type":"key","key":"Tab\n","pressed":false})"},
    };
    for (const auto& [command, line] : cases) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        // Writing before reading on the same thread works only because these lines are short
        // enough for the pipe to hold them.
        ASSERT_TRUE(write_helper_command(p[1], command));
        ::close(p[1]);
        char buf[512];
        // One read is enough, as the whole line is already in the pipe and is shorter than the
        // buffer. The comparison includes the closing line feed, which the writer adds itself.
        ssize_t n = ::read(p[0], buf, sizeof(buf));
        ::close(p[0]);
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), line + "\n");
    }
}

TEST(HelperCommandWriter, ClosedPipeIsAnEncodeFailure) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ::close(p[0]);
    // Without this the write into a pipe with no reader would end the test process by signal. The
    // previous handling is put back right after the call, so other tests keep theirs.
    auto old = std::signal(SIGPIPE, SIG_IGN);
    auto r = write_helper_command(p[1], HelperCommand::hello());
    std::signal(SIGPIPE, old);
    ::close(p[1]);
    ASSERT_FALSE(r);
    // The tail is the system's text for EPIPE, so the cause reported by the operating system
    // reaches the caller.
    EXPECT_EQ(r.error(), "failed to encode helper command: Broken pipe");
}

TEST(ProtocolVersion, SameThousandOnly) {
    // Versions match when their thousands agree: 1000 and 1999 both give 1, while 999 gives 0 and
    // 2000 gives 2. The two refused values lie directly outside the accepted range.
    EXPECT_TRUE(check_protocol_version(1000));
    EXPECT_TRUE(check_protocol_version(1999));
    EXPECT_EQ(check_protocol_version(999).error(), "incompatible native-video protocol: local 1000, peer 999");
    EXPECT_EQ(check_protocol_version(2000).error(), "incompatible native-video protocol: local 1000, peer 2000");
}

}  // namespace
}  // namespace mirrowdale::native_video
