// The helper thread with the test helper as its child: the confined launch, the handshake and
// its failures, the loop's failures and the stop sequence.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "helper_harness.hpp"

namespace mirrowdale::native_video {
namespace {

using namespace helper_testing;

// A sanitized helper can take more than the real two seconds to exit on a loaded machine, so
// the cases that expect an exit allow it longer; the one that checks the kill uses the real limit.
HelperLaunch launch(std::chrono::milliseconds handshake = std::chrono::seconds(10),
                    std::chrono::milliseconds stop = std::chrono::seconds(20)) {
    return HelperLaunch{test_helper_path(), false, handshake, stop};
}

// Launches the helper in both modes and compares what it saw from the inside, through its report
// file, with what the launch promises.
TEST(HelperLaunchSetup, DescriptorThreeAndVariablesReachTheHelper) {
    mirrowdale::testing::TempDir dir;
    const std::string report = (dir.path() / "report.json").string();
    // A descriptor of this process left inheritable, as a library may leave one (a server's
    // accepted connection): the helper must not get it.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // F_DUPFD takes the lowest free number from 20 up and leaves close-on-exec off, so this
    // descriptor would pass through exec unless the launch closes it.
    const int stray = ::fcntl(null_fd, F_DUPFD, 20);  // above 3, and without close-on-exec
    ::close(null_fd);
    ASSERT_GE(stray, 20);
    for (bool force_copy : {false, true}) {
        HelperEnv env{{"MIRROWDALE_TEST_HELPER_REPORT", report}};
        auto l = launch();
        l.force_copy = force_copy;
        auto helper = start_helper(l);
        ASSERT_TRUE(helper->start) << helper->start.error();
        ASSERT_TRUE(helper->control.send(Shutdown{}));
        // Wait for the end before reading, as the report also records that the helper saw its
        // input end.
        auto end = helper->end();
        ASSERT_TRUE(end && std::holds_alternative<HelperExited>(*end));
        EXPECT_TRUE(std::get<HelperExited>(*end).clean);
        auto r = read_report(report);
        EXPECT_EQ(r["fd3_open"], true);
        // Close-on-exec has to be off on descriptor 3, or exec would have closed the surface
        // socket before the helper could use it.
        EXPECT_EQ(r["fd3_cloexec"], false);
        EXPECT_EQ(r["fd3_seqpacket"], true);
        EXPECT_EQ(r["surface_fd_env"], "3");
        EXPECT_EQ(r["dmabuf_env"], force_copy ? "0" : "1");
        EXPECT_EQ(r["hello"], R"({"type":"hello","protocol_version":1000})");
        EXPECT_EQ(r["ended"], true);
        // The exact list is what catches the stray descriptor: it would appear as a number of 20
        // or more.
        EXPECT_EQ(r["open_fds"], nlohmann::json::array({0, 1, 2, 3}));
    }
    ::close(stray);
}

// The set-up in a child of this process, as the launch runs it; its answer comes back over a pipe.
int setup_answer_in_child(pid_t launcher) {
    // The value -100 marks a failure of this function itself, so it is not mistaken for an answer
    // from the set-up.
    int answer_pipe[2], pair[2];
    if (::pipe2(answer_pipe, O_CLOEXEC) != 0 || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return -100;
    // The child does the set-up, one write and _exit. It must not return from here, or a second
    // copy of the test runner would carry on, and a plain exit would flush output buffers copied
    // from the parent.
    const pid_t child = ::fork();
    if (child == 0) {
        const int answer = prepare_helper_child(pair[1], launcher);
        ssize_t ignored = ::write(answer_pipe[1], &answer, sizeof answer);
        (void)ignored;
        ::_exit(0);
    }
    ::close(answer_pipe[1]);
    // The parent has closed its copy of the write end, so a child that dies without answering
    // gives end of file here instead of a read that blocks for ever.
    int answer = -100;
    if (::read(answer_pipe[0], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) answer = -100;
    ::waitpid(child, nullptr, 0);
    ::close(answer_pipe[0]), ::close(pair[0]), ::close(pair[1]);
    return answer;
}

TEST(HelperLaunchSetup, AChildWhoseLauncherIsGoneStopsWithItsOwnText) {
    // This process really is the parent of the forked child, so the launcher check passes and the
    // set-up answers 0.
    EXPECT_EQ(setup_answer_in_child(::getpid()), 0);
    // The child's parent is not the launcher it was started for: the launcher exited and the
    // child was adopted.
    const int answer = setup_answer_in_child(::getpid() + 100000);
    EXPECT_EQ(answer, kLauncherExited);
    // The vanished launcher has its own code and text, while other answers are errno values and
    // use the system's wording.
    EXPECT_EQ(helper_setup_error_text(answer), "native video parent exited during helper launch");
    EXPECT_EQ(helper_setup_error_text(EPERM), "Operation not permitted");
}

// Each script breaks the handshake in its own way, and the failure must arrive as the start reply
// rather than later as a runtime message.
TEST(HelperLaunchSetup, HandshakeFailuresAreStartErrors) {
    struct Case {
        std::string script;
        std::string error;  // prefix; empty: the start succeeds
    };
    // The version cases sit on both edges: with a local 1000, peers 999 and 2000 are refused and
    // 1999 is still accepted.
    const std::vector<Case> cases = {
        {"eof_before_ready", "native video helper exited before handshake"},
        {"not_ready", "unexpected helper handshake event: FirstFrameReady"},
        {"version:2000", "incompatible native-video protocol: local 1000, peer 2000"},
        {"version:999", "incompatible native-video protocol: local 1000, peer 999"},
        {"version:1999", ""},
        {"silent", "native video helper did not answer the handshake within 300 ms"},
    };
    for (const auto& c : cases) {
        HelperEnv env{{"MIRROWDALE_TEST_HELPER_SCRIPT", c.script}};
        // Only the silent helper runs into its limit, so it gets a short one. The rest get 10
        // seconds, so that a slow machine does not turn their errors into timeouts.
        auto helper = start_helper(launch(std::chrono::milliseconds(c.script == "silent" ? 300 : 10000)));
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed text only when the check fails, so error() is not
            // called on a successful start.
            EXPECT_TRUE(helper->start) << c.script << ": " << helper->start.error();
        } else {
            ASSERT_FALSE(helper->start) << c.script;
            EXPECT_EQ(helper->start.error().substr(0, c.error.size()), c.error) << helper->start.error();
        }
    }
    // A program that does not exist fails at the spawn, before any handshake, and the system's
    // reason must be passed on.
    auto missing = start_helper(HelperLaunch{"/nonexistent/mirrowdale-native-video"});
    ASSERT_FALSE(missing->start);
    EXPECT_EQ(missing->start.error(), "failed to spawn native video helper: No such file or directory");
}

// Three ways to stop: a helper that ignores the end of its input, one that exits with a non-zero
// status, and one stopped by dropping the sender.
TEST(HelperStop, EndOfInputThenKillAfterTwoSeconds) {
    {
        HelperEnv env{{"MIRROWDALE_TEST_HELPER_SCRIPT", "ignore_eof"}};
        auto helper = start_helper(launch(std::chrono::seconds(10), std::chrono::milliseconds(2000)));
        ASSERT_TRUE(helper->start);
        // Taken before the request, so the measured time includes the whole grace period.
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(helper->control.send(Shutdown{}));
        auto end = helper->end();
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(end && std::holds_alternative<HelperFailed>(*end));
        EXPECT_EQ(std::get<HelperFailed>(*end).message, "native video helper did not stop within 2 seconds");
        // The lower bound shows that the helper was given its time and not killed at once; 100 ms
        // below the limit allows for imprecise timing.
        EXPECT_GE(took, std::chrono::milliseconds(1900));
    }
    {
        // A requested stop that ends with a non-zero status counts as a failure, and the message
        // carries that status.
        HelperEnv env{{"MIRROWDALE_TEST_HELPER_SCRIPT", "exit:3"}};
        auto helper = start_helper(launch());
        ASSERT_TRUE(helper->control.send(Shutdown{}));
        auto end = helper->end();
        ASSERT_TRUE(end && std::holds_alternative<HelperFailed>(*end));
        EXPECT_EQ(std::get<HelperFailed>(*end).message, "native video helper exited with exit status: 3");
    }
    {
        // Every sender gone stops the helper as Shutdown does.
        auto helper = start_helper(launch());
        helper->control.reset();
        auto end = helper->end();
        ASSERT_TRUE(end && std::holds_alternative<HelperExited>(*end));
        EXPECT_TRUE(std::get<HelperExited>(*end).clean);
    }
}

// No Shutdown is sent in these cases: the thread has to notice the fault, stop and report it
// without being asked.
TEST(HelperLoop, FailuresEndTheThreadWithTheirText) {
    struct Case {
        std::string script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"bad_line", "invalid helper event: unknown variant `paused`"},
        {"long_line", "helper event exceeds the 65536-byte limit"},
        {"close_socket", "failed to read helper surface message: surface channel closed; helper still running"},
    };
    for (const auto& c : cases) {
        HelperEnv env{{"MIRROWDALE_TEST_HELPER_SCRIPT", c.script}};
        auto helper = start_helper(launch());
        ASSERT_TRUE(helper->start) << c.script;
        auto end = helper->end();
        ASSERT_TRUE(end && std::holds_alternative<HelperFailed>(*end)) << c.script;
        const auto& m = std::get<HelperFailed>(*end).message;
        // Compares the beginning only, so a message may carry further detail after the expected
        // text.
        EXPECT_EQ(m.substr(0, c.message.size()), c.message) << m;
    }
}

// The helper crashes after two frames although ten were asked for, so the test sees normal
// playback traffic first and then an unrequested end.
TEST(HelperLoop, PlaybackEventsPacketsAndACrash) {
    HelperEnv env{{"MIRROWDALE_TEST_HELPER_SCRIPT", "crash_after:2"}, {"MIRROWDALE_TEST_HELPER_FRAMES", "10"}};
    auto helper = start_helper(launch());
    ASSERT_TRUE(helper->start);
    ASSERT_TRUE(helper->control.send(HelperCommand::open_media(1, 5, "/clip.mp4", 0, true)));
    int surfaces = 0, frames = 0, events = 0;
    std::optional<RuntimeMessage> end;
    // Also ends when next() gives nothing, by timeout or closed channel. In that case `end` stays
    // empty and the check after the loop fails.
    while (auto m = helper->next()) {
        if (auto* p = std::get_if<SurfacePacket>(&*m)) {
            if (std::holds_alternative<SurfaceCreated>(p->message)) {
                ++surfaces;
                EXPECT_EQ(p->fds.size(), 1u);
            } else if (auto* f = std::get_if<FrameReady>(&p->message)) {
                // Hands the frame's buffer back by its generation, id and sequence. The result of
                // the send is ignored because the helper may already have crashed.
                ++frames;
                (void)helper->control.send(
                    ReleaseSurface{{f->frame.generation, f->frame.buffer_id, f->frame.sequence}});
            }
        } else if (std::holds_alternative<HelperEventMessage>(*m)) {
            ++events;
        } else {
            end = std::move(m);
            break;
        }
    }
    EXPECT_EQ(surfaces, 3);
    EXPECT_EQ(frames, 2);
    EXPECT_GE(events, 3);  // media_opened, first_frame_ready, playback_state
    ASSERT_TRUE(end);
    // A crash during playback is reported as an exit that was not clean, unlike the faults in the
    // test above, which arrive as HelperFailed.
    ASSERT_TRUE(std::holds_alternative<HelperExited>(*end))
        << (std::holds_alternative<HelperFailed>(*end) ? std::get<HelperFailed>(*end).message : "?");
    EXPECT_FALSE(std::get<HelperExited>(*end).clean);
}

TEST(RuntimeChannels, SendsFailOnceTheReceiverIsGoneAndRepliesTimeOut) {
    auto [tx, rx] = Channel<HelperControl>::make();
    rx.close();
    auto back = tx.send(HelperCommand::hello());
    ASSERT_FALSE(back);
    // A failed send gives the message back inside the error, so the caller can still see what was
    // not delivered.
    EXPECT_EQ(std::get<HelperCommand>(back.error()).type, "hello");

    auto [reply_tx, reply_rx] = Channel<Reply>::make();
    // The sender is still held here, so the wait can end only by its 50 ms limit.
    auto timed_out = recv_reply_timeout_2s(reply_rx, std::chrono::milliseconds(50));
    EXPECT_FALSE(timed_out.replied);
    EXPECT_EQ(timed_out.no_reply, "timed out waiting on channel");
    // Dropping the last sender without a reply must give a different text from the timeout, so
    // that a dead helper thread can be told from a slow one.
    reply_tx.reset();
    auto closed = recv_reply_timeout_2s(reply_rx);
    EXPECT_EQ(closed.no_reply, "channel is empty and sending half is closed");
}

}  // namespace
}  // namespace mirrowdale::native_video
